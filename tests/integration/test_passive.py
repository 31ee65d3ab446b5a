"""Passive checks: results submitted through the control API and judged as a plugin's run,
the ttl that gives a status when none came, the clocks kept across a crash, and the per-check
tokens that may submit them."""
import base64
import http.client
import json
import os
import re
import signal
import subprocess
import time

import pytest

from conftest import free_port, wait_until

NOTIFIER = 'printf "%s %s %s\\n" "$NAME" "$STATUS" "$MESSAGE" >> "$NOTES"\n'


def call(port, method, path, body=None, headers=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    h = {"Host": "127.0.0.1"}
    h.update(headers or {})
    data = None if body is None else (body if isinstance(body, (bytes, str)) else json.dumps(body))
    try:
        conn.request(method, path, body=data, headers=h)
        resp = conn.getresponse()
        raw = resp.read()
        if resp.getheader("Content-Type", "") == "application/json":
            return resp.status, json.loads(raw)
        return resp.status, raw
    finally:
        conn.close()


class Site:
    """A daemon with the API at /api, the metrics, a notifier writing to a file, and passive checks."""

    def __init__(self, daemon, checks, **keys):
        self.d = daemon
        self.notes = daemon.root / "notes"
        daemon.add_script(daemon.notifiers, "note", NOTIFIER)
        for name, extra in checks.items():
            daemon.add_check(f"{name}.ini", f"[config]\nname = {name}\nnotify = note\n{extra}")
        daemon.write_config(port=free_port(), apiPath="/api", metricsPath="/metrics", **keys)
        self.start()

    def start(self):
        self.d.port = None
        self.d.start(http=True, env={"NOTES": str(self.notes)})

    def result(self, name, status, output="", headers=None):
        return call(self.d.port, "POST", f"/api/checks/{name}/result", {"status": status, "output": output}, headers)

    def check(self, name):
        status, body = call(self.d.port, "GET", f"/api/checks/{name}")
        assert status == 200, body
        return body["checks"][0]

    def notes_lines(self):
        return self.notes.read_text().splitlines() if self.notes.exists() else []

    def wait_notes(self, count):
        return wait_until(lambda: len(self.notes_lines()) >= count and self.notes_lines(),
                          what=lambda: f"{count} notifications, have {self.notes_lines()}\n{self.d.log_text()}")

    def state(self):
        return {r["Name"]: r for r in json.loads(self.d.state.read_text())}


def test_submitted_result_is_judged_as_a_run(daemon):
    s = Site(daemon, {"backup": "ttl = 26h\n", "sync": "ttl = 1h\n"})
    assert s.result("backup", 2, "BACKUP CRITICAL: disk full|used=90%;80;95")[0] == 202
    daemon.wait_for_log("^Status of check backup changed from 0 to 2$")
    assert s.wait_notes(1) == ["backup 2 BACKUP CRITICAL: disk full|used=90%;80;95"]
    wait_until(lambda: s.check("backup")["confirmed"] == 2, what="the confirmed status")
    check = s.check("backup")
    assert check["status"] == 2 and check["output"].startswith("BACKUP CRITICAL")
    assert check["ttl"] == 26 * 3600 and 26 * 3600 - 5 <= check["expiresIn"] <= 26 * 3600
    assert check["perfdata"][0]["label"] == "used"
    # The state file holds the old Status beside the new CurrentStatus, as after a run.
    rec = s.state()["backup"]
    assert rec["CurrentStatus"] == 2 and rec["Output"].startswith("BACKUP CRITICAL")
    # Back to OK: one more change, the message of the new result.
    assert s.result("backup.ini", 0, "ok again")[0] == 202
    assert s.wait_notes(2)[1] == "backup 0 ok again"
    _, text = call(daemon.port, "GET", "/metrics")
    text = text.decode()
    ages = re.findall(r'^korvo_check_result_age_seconds\{check="(\w+)",file="[\w.]+"\} ([\d.]+)$', text, re.M)
    assert {name for name, _ in ages} == {"backup", "sync"}
    assert all(float(age) < 60 for _, age in ages)
    assert not any("Running check" in m for m in daemon.messages())


@pytest.mark.parametrize("body,error", [
    ({"output": "x"}, "status is required"),
    ({"status": "2"}, 'field "status" must be a whole number from 0 to 255'),
    ({"status": 256}, 'field "status" must be a whole number from 0 to 255'),
    ({"status": 0, "output": 3}, 'field "output" must be a string'),
    ({"status": 0, "extra": 1}, 'unknown field "extra"'),
])
def test_bad_result_bodies_are_refused(daemon, body, error):
    Site(daemon, {"job": "ttl = 1h\n"})
    assert call(daemon.port, "POST", "/api/checks/job/result", body) == (400, {"error": error})


def test_results_go_to_passive_checks_only_and_are_cut_at_max_output(daemon):
    daemon.add_script(daemon.plugins, "p", "echo fine\n")
    s = Site(daemon, {"job": "ttl = 1h\n", "active": "plugin = p\ninterval = 1h\n"}, maxOutputBytes="100")
    status, body = s.result("active", 0, "x")
    assert status == 409 and "runs a plugin" in body["error"]
    assert call(daemon.port, "GET", "/api/checks/job/result")[0] == 405
    assert s.result("nothing", 0)[0] == 404
    assert s.result("job", 1, "y" * 5000)[0] == 202
    wait_until(lambda: s.check("job")["status"] == 1, what="the result")
    assert s.check("job")["output"] == "y" * 100
    assert "ttl" not in s.check("active")


@pytest.mark.parametrize("keys", ["", "confirm = 3\n"])
def test_missed_ttl_gives_one_change_with_its_text(daemon, keys):
    # A check that confirms its results still changes at once when none came: no later one would.
    s = Site(daemon, {"cron": "ttl = 2s\nttlStatus = 1\n" + keys})
    daemon.wait_for_log("^Status of check cron changed from 0 to 1$")
    # The time it has waited: the ttl, or a second more when the pass came late.
    late = r"No result for [23]s"
    [note] = s.wait_notes(1)
    assert re.fullmatch("cron 1 " + late, note), note
    assert re.fullmatch(late, s.check("cron")["output"])
    # The time running on gives no second change.
    t = time.monotonic()
    wait_until(lambda: time.monotonic() - t > 3 and "ok", what="three more seconds")
    assert len([m for m in daemon.messages() if "changed from" in m]) == 1
    # A result puts it right (confirmed as a run's would be), and its clock starts again.
    for _ in range(3 if keys else 1):
        assert s.result("cron", 0, "done")[0] == 202
    notes = s.wait_notes(3)
    assert notes[1] == "cron 0 done" and re.fullmatch("cron 1 " + late, notes[2]), notes


def test_start_without_result_runs_out(daemon):
    s = Site(daemon, {"long": "ttl = 3s\n"})
    assert call(daemon.port, "POST", "/api/checks/long/start")[0] == 202
    [note] = s.wait_notes(1)
    assert re.fullmatch(r"long 2 Started [34]s ago and did not finish", note), note


def test_restart_after_a_crash_keeps_the_deadline(daemon):
    s = Site(daemon, {"nightly": "ttl = 8s\n"})
    assert s.result("nightly", 0, "ran")[0] == 202
    submitted = time.time()
    clock = daemon.root / "state.json.passive"
    wait_until(lambda: clock.exists() and "nightly.ini" in clock.read_text(), what="the clock file")
    assert oct(clock.stat().st_mode & 0o777) == "0o600"
    daemon.proc.send_signal(signal.SIGKILL)
    daemon.wait()
    s.start()
    daemon.wait_for_log("^Loaded passive check times from ")
    # The ttl runs from the result before the crash, not from the restart.
    daemon.wait_for_log("^Status of check nightly changed from 0 to 2$", timeout=20)
    assert time.time() - submitted < 8 + 4
    [note] = s.wait_notes(1)
    assert re.fullmatch(r"nightly 2 No result for (8|9|10)s", note), note


def test_without_passive_checks_no_clock_file_is_written(daemon):
    daemon.add_script(daemon.plugins, "p", "echo bad\nexit 2\n")
    s = Site(daemon, {"active": "plugin = p\ninterval = 5s\n"})
    daemon.wait_for_log("^Status of check active changed from 0 to 2$")
    wait_until(lambda: daemon.state.exists(), what="the state file")
    assert not (daemon.root / "state.json.passive").exists()
    assert "ttl" not in s.check("active")
    _, text = call(daemon.port, "GET", "/metrics")
    assert b"korvo_check_result_age_seconds" not in text


@pytest.fixture
def users(tmp_path):
    path = tmp_path / "users"
    subprocess.run(["htpasswd", "-cbB", "-C", "5", str(path), "admin", "s3cret"], check=True, capture_output=True)
    return path


def bearer(token):
    return {"Authorization": "Bearer " + token}


def test_tokens_submit_to_their_own_check_only(daemon, users):
    s = Site(daemon, {"backup": "ttl = 1h\ntoken = backup-Secret-1\n", "sync": "ttl = 1h\ntoken = sync-Secret-2\n",
                      "plain": "ttl = 1h\n"},
             usersFile=str(users), controlUsers="admin")
    for name in ("backup.ini", "sync.ini", "plain.ini"):
        (daemon.checks / name).chmod(0o600)
    cases = [
        ("backup", bearer("backup-Secret-1"), 202),
        ("backup", bearer("sync-Secret-2"), 403),
        ("backup", bearer("backup-Secret-2"), 401),
        ("backup", bearer("backup-Secret-1x"), 401),
        ("backup", bearer(""), 401),
        ("plain", bearer("backup-Secret-1"), 403),
        ("nothing", bearer("backup-Secret-1"), 403),
        ("backup", {}, 401),
    ]
    for name, headers, expected in cases:
        assert s.result(name, 0, "x", headers)[0] == expected, (name, headers)
    # Start takes the token too; the other routes do not.
    assert call(daemon.port, "POST", "/api/checks/sync/start", headers=bearer("sync-Secret-2"))[0] == 202
    assert call(daemon.port, "POST", "/api/checks/sync/run", headers=bearer("sync-Secret-2"))[0] == 401
    assert call(daemon.port, "GET", "/api/checks", headers=bearer("sync-Secret-2"))[0] == 401
    admin = {"Authorization": "Basic " + base64.b64encode(b"admin:s3cret").decode()}
    assert s.result("plain", 1, "by admin", admin)[0] == 202
    daemon.wait_for_log("^Status of check plain changed from 0 to 1$")
    log = daemon.log_text()
    assert "Secret" not in log


def test_readable_token_file_is_a_warning(daemon):
    daemon.add_check("job.ini", "[config]\nname = job\nttl = 1h\ntoken = hunter22\n")
    (daemon.checks / "job.ini").chmod(0o644)
    daemon.add_check("private.ini", "[config]\nname = private\nttl = 1h\ntoken = hunter23\n")
    (daemon.checks / "private.ini").chmod(0o600)
    daemon.write_config(port=free_port(), apiPath="/api")
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "CONFIG_PATH": str(daemon.config)}
    checked = subprocess.run(daemon.command + ["--check-config"], env=env, capture_output=True, text=True)
    out = checked.stdout + checked.stderr
    assert re.search(r"job\.ini.*holds a token that others can read \(mode 0644\)", out), out
    assert "private.ini" not in out and "hunter2" not in out
    assert "no plugin" not in out
    daemon.start(http=True)
    daemon.wait_for_log(r"^Check job: .*job\.ini holds a token that others can read \(mode 0644\)")
    assert len([m for m in daemon.messages() if "holds a token" in m]) == 1
    assert "hunter2" not in daemon.log_text()


def test_a_reload_keeps_the_clock_and_a_new_passive_check_starts_its_own(daemon):
    s = Site(daemon, {"cron": "ttl = 6s\n"})
    assert s.result("cron", 0, "ran")[0] == 202
    submitted = time.time()
    daemon.add_check("late.ini", "[config]\nname = late\nnotify = note\nttl = 1h\n")
    daemon.signal(signal.SIGHUP)
    daemon.wait_for_log(r"^Reloaded configuration: 2 checks, added 1 \(late\)")
    assert s.check("late")["expiresIn"] > 3500
    [note] = s.wait_notes(1)
    assert re.fullmatch(r"cron 2 No result for [67]s", note), note
    assert time.time() - submitted < 6 + 4
