"""Silences and acknowledgements through the control API: notifiers held back, logged and
counted, run once after the quiet with AFTER_SILENCE=1 when the status moved on, and the store
kept beside the state file across a crash, a restart and a reload."""
import base64
import http.client
import json
import os
import random
import re
import shutil
import signal
import subprocess

import pytest

from conftest import free_port, wait_until

PLUGIN = 'code=$(cat "$PLUGINSDIR/../codes/$PLUGIN_NAME" 2>/dev/null || echo 2)\necho "$PLUGIN_NAME at $code"\nexit "$code"\n'
NOTIFIER = 'echo "$NAME $STATUS after=$AFTER_SILENCE reminder=$REMINDER" >> "$NOTES"\n'


def call(port, method, path, body=None, auth=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    headers = {"Host": "127.0.0.1"}
    if auth:
        headers["Authorization"] = "Basic " + base64.b64encode(auth.encode()).decode()
    data = None if body is None else json.dumps(body)
    try:
        conn.request(method, "/api" + path, body=data, headers=headers)
        resp = conn.getresponse()
        raw = resp.read()
        ctype = resp.getheader("Content-Type", "")
        return resp.status, (json.loads(raw) if ctype == "application/json" else raw)
    finally:
        conn.close()


def metrics(port):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        conn.request("GET", "/metrics", headers={"Host": "127.0.0.1"})
        return conn.getresponse().read().decode()
    finally:
        conn.close()


class Site:
    """A daemon with the API at /api and failing checks whose exit codes a test sets."""

    def __init__(self, daemon, names, extra="", **keys):
        self.d = daemon
        self.notes = daemon.root / "notes"
        self.codes = daemon.root / "codes"
        self.codes.mkdir(exist_ok=True)
        daemon.add_script(daemon.plugins, "p", PLUGIN)
        daemon.add_script(daemon.notifiers, "note", NOTIFIER)
        for name in names:
            daemon.add_check(f"{name}.ini", f"[config]\nname = {name}\nplugin = p\ninterval = 1h\nnotify = note\n{extra}")
        daemon.write_config(port=free_port(), apiPath="/api", metricsPath="/metrics", **keys)
        self.start()

    def start(self):
        self.d.port = None
        self.d.start(http=True, env={"NOTES": str(self.notes)})

    def code(self, name, code):
        (self.codes / name).write_text(str(code))

    def runs_done(self, name):
        found = re.search(r'^korvo_check_runs_total\{check="' + re.escape(name) + r'",[^}]*\} (\d+)$',
                          metrics(self.d.port), re.M)
        return int(found.group(1)) if found else 0

    def run(self, name, runs_before):
        """Runs the check now and waits for that run (its `runs_before`+1-th) to end, so that the
        plugin has read its exit code before the test sets the next one."""
        assert call(self.d.port, "POST", f"/checks/{name}/run")[0] == 200
        self.d.wait_for_log(f"^Running check: {name}$", count=runs_before + 1)
        wait_until(lambda: self.runs_done(name) >= runs_before + 1,
                   what=lambda: f"the end of run {runs_before + 1} of {name}\n{self.d.log_text()}")

    def notes_lines(self):
        return self.notes.read_text().splitlines() if self.notes.exists() else []

    def wait_notes(self, count):
        return wait_until(lambda: len(self.notes_lines()) >= count and self.notes_lines(),
                          what=lambda: f"{count} notifications, have {self.notes_lines()}\n{self.d.log_text()}")


def test_silenced_check_sends_nothing_then_once_with_after_silence(daemon):
    s = Site(daemon, ["disk"])
    status, silence = call(daemon.port, "POST", "/silences", {"check": "disk", "duration": "3s", "reason": "reboot"})
    assert status == 201 and silence["id"] == 1 and silence["by"] == "127.0.0.1"
    s.run("disk", 0)
    daemon.wait_for_log("^Notification for check disk not sent: silenced until "
                        + re.escape(silence["until"]) + " by 127.0.0.1: reboot$")
    assert s.notes_lines() == []
    exposition = metrics(daemon.port)
    assert 'korvo_notifications_suppressed_total{check="disk",file="disk.ini",reason="silenced"} 1\n' in exposition
    assert 'korvo_check_silenced{check="disk",file="disk.ini"} 1\n' in exposition
    check = subprocess.run([shutil.which("promtool"), "check", "metrics"], input=exposition.encode(),
                           capture_output=True)
    assert check.returncode == 0 and not check.stdout.strip(), check.stdout + check.stderr
    _, listed = call(daemon.port, "GET", "/checks/disk")
    assert listed["checks"][0]["suppressed"] == "silenced" and listed["checks"][0]["status"] == 2
    # The silence ends by itself: the notifiers hear of the status they missed, once.
    assert s.wait_notes(1) == ["disk 2 after=1 reminder="]
    assert 'korvo_check_silenced{check="disk",file="disk.ini"} 0\n' in metrics(daemon.port)
    s.run("disk", 1)  # no change: nothing more to tell
    assert call(daemon.port, "GET", "/silences") == (200, {"silences": []})
    assert s.notes_lines() == ["disk 2 after=1 reminder="]


def test_check_that_recovered_during_the_silence_sends_nothing_after_it(daemon):
    s = Site(daemon, ["disk"])
    s.code("disk", 0)
    s.run("disk", 0)
    s.code("disk", 2)
    status, silence = call(daemon.port, "POST", "/silences", {"check": "disk.ini", "duration": "1h"})
    assert status == 201
    s.run("disk", 1)  # 0 -> 2, held back
    s.code("disk", 0)
    s.run("disk", 2)  # 2 -> 0, held back: the notifiers last saw 0
    daemon.wait_for_log("^Notification for check disk not sent: silenced until", count=2)
    assert call(daemon.port, "DELETE", f"/silences/{silence['id']}")[0] == 200
    assert call(daemon.port, "DELETE", f"/silences/{silence['id']}")[0] == 404
    s.run("disk", 3)  # a pass after the end, which would have started the notifiers
    assert s.notes_lines() == []


def test_star_silences_every_check(daemon):
    s = Site(daemon, ["disk", "load"])
    status, silence = call(daemon.port, "POST", "/silences", {"check": "*", "duration": "1h", "reason": "upgrade"})
    assert status == 201 and silence["check"] == "*"
    s.run("disk", 0)
    s.run("load", 0)
    for name in ("disk", "load"):
        daemon.wait_for_log(f"^Notification for check {name} not sent: silenced until .* by 127.0.0.1: upgrade$")
    _, listed = call(daemon.port, "GET", "/checks")
    assert [c["suppressed"] for c in listed["checks"]] == ["silenced", "silenced"] and listed["control"] is True
    assert call(daemon.port, "DELETE", "/silences/1")[0] == 200
    assert sorted(s.wait_notes(2)) == ["disk 2 after=1 reminder=", "load 2 after=1 reminder="]


def test_acknowledgement_stops_reminders_and_clears_on_the_next_change(daemon):
    s = Site(daemon, ["disk"], extra="renotify = 1ns\n")
    s.run("disk", 0)
    assert s.wait_notes(1) == ["disk 2 after= reminder="]
    status, ack = call(daemon.port, "POST", "/checks/disk/ack", {"reason": "on it"})
    assert status == 201 and ack["status"] == 2 and ack["until"] is None
    for runs in (1, 2):  # reminders are due on every run now, and held back
        s.run("disk", runs)
        daemon.wait_for_log("^Notification for check disk not sent: acknowledged by 127.0.0.1: on it$", count=runs)
    assert 'reason="acknowledged"} 2\n' in metrics(daemon.port)
    s.code("disk", 0)
    s.run("disk", 3)  # the change ends the acknowledgement and is told as usual
    assert s.wait_notes(2)[1] == "disk 0 after= reminder="
    _, listed = call(daemon.port, "GET", "/checks/disk")
    assert listed["checks"][0]["acknowledgement"] is None
    assert call(daemon.port, "DELETE", "/checks/disk/ack")[0] == 404
    assert call(daemon.port, "POST", "/checks/disk/ack", {})[0] == 409


def test_silences_survive_sigkill_restart_and_reload(daemon):
    s = Site(daemon, ["disk", "gone"])
    s.run("disk", 0)
    s.run("gone", 0)
    silence = call(daemon.port, "POST", "/silences", {"check": "gone", "duration": "1h", "reason": "r"})[1]
    ack = call(daemon.port, "POST", "/checks/disk/ack", {"reason": "known", "duration": "2h"})[1]
    ack_gone = call(daemon.port, "POST", "/checks/gone/ack", {})[1]
    saved = daemon.root / "state.json.silences"
    assert saved.stat().st_mode & 0o777 == 0o600
    daemon.proc.send_signal(signal.SIGKILL)
    daemon.proc.wait()
    daemon.stderr_file.close()
    s.start()
    daemon.wait_for_log(f"^Loaded silences from {re.escape(str(saved))}$")
    assert call(daemon.port, "GET", "/silences")[1]["silences"] == [silence]
    checks = {c["name"]: c for c in call(daemon.port, "GET", "/checks")[1]["checks"]}
    assert checks["disk"]["acknowledgement"] == ack and checks["gone"]["acknowledgement"] == ack_gone
    # Ids go on where they were.
    assert call(daemon.port, "POST", "/silences", {"check": "disk", "duration": "1m"})[1]["id"] == silence["id"] + 1

    # A reload keeps both; a check it removes drops its acknowledgement, not the silence naming it.
    daemon.signal(signal.SIGHUP)
    daemon.wait_for_log("^Reloaded configuration", count=1)
    assert call(daemon.port, "GET", "/checks/disk")[1]["checks"][0]["acknowledgement"] == ack
    (daemon.checks / "gone.ini").unlink()
    daemon.signal(signal.SIGHUP)
    daemon.wait_for_log("^Reloaded configuration", count=2)
    assert call(daemon.port, "GET", "/checks/gone")[0] == 404
    assert [x["check"] for x in call(daemon.port, "GET", "/silences")[1]["silences"]] == ["gone", "disk"]
    wait_until(lambda: '"ack":"gone.ini"' not in saved.read_text(), what="the removed check's ack leaving the file")
    assert '"ack":"disk.ini"' in saved.read_text()


def test_a_crash_while_saving_leaves_the_old_file_readable(daemon):
    s = Site(daemon, ["disk"])
    saved = daemon.root / "state.json.silences"
    rng = random.Random(7)
    for k in range(6):
        # Saves as fast as a client can ask, killed at a moment of its own.
        writer = subprocess.Popen(
            ["sh", "-c", f'while :; do curl -s -o /dev/null -H "Host: 127.0.0.1" -d \'{{"check":"disk","duration":"1h"}}\' '
                         f'http://127.0.0.1:{daemon.port}/api/silences; done'], start_new_session=True)
        try:
            wait_until(lambda: saved.exists() and saved.stat().st_size > 200 * (k + 1), what="saves under way")
            wait_until(lambda: rng.random() < 0.3, interval=0.01)
            killed = daemon.proc.pid
            daemon.proc.send_signal(signal.SIGKILL)
            daemon.proc.wait()
            daemon.stderr_file.close()
        finally:
            # The whole group: a curl left running would save through the restarted daemon while
            # the folder is looked at.
            os.killpg(writer.pid, signal.SIGKILL)
            writer.wait()
        s.start()
        daemon.wait_for_log("^Loaded silences from ", count=k + 1)
        assert not [m for m in daemon.messages() if m.startswith("Unable to load silences")]
        # What the killed daemon's saves left is gone; the new daemon may be saving right now.
        assert not [p.name for p in daemon.root.iterdir() if p.name.startswith(f".state.json.silences.tmp-{killed}-")]
        ids = [x["id"] for x in call(daemon.port, "GET", "/silences")[1]["silences"]]
        assert ids == sorted(ids) and len(ids) == len(set(ids))


@pytest.fixture
def users(tmp_path):
    path = tmp_path / "users"
    subprocess.run(["htpasswd", "-cbB", "-C", "5", str(path), "admin", "s3cret"], check=True, capture_output=True)
    subprocess.run(["htpasswd", "-bB", "-C", "5", str(path), "reader", "read only"], check=True, capture_output=True)
    path.chmod(0o600)
    return path


def test_changing_routes_need_a_control_user(daemon, users):
    Site(daemon, ["disk"], usersFile=str(users), controlUsers="admin")
    changing = [("POST", "/checks/disk/run", None), ("POST", "/silences", {"check": "disk", "duration": "1m"}),
                ("DELETE", "/silences/1", None), ("POST", "/checks/disk/ack", {}), ("DELETE", "/checks/disk/ack", None)]
    assert call(daemon.port, "GET", "/checks") == (401, b"401 Unauthorized\n")
    for method, path, body in changing:
        assert call(daemon.port, method, path, body) == (401, b"401 Unauthorized\n"), (method, path)
        assert call(daemon.port, method, path, body, auth="reader:read only") == (403, b"403 Forbidden\n"), (method, path)
    status, listed = call(daemon.port, "GET", "/checks", auth="reader:read only")
    assert status == 200 and listed["control"] is False
    status, silence = call(daemon.port, "POST", "/silences", {"check": "disk", "duration": "1m"}, auth="admin:s3cret")
    assert status == 201 and silence["by"] == "admin"
    assert call(daemon.port, "GET", "/checks", auth="admin:s3cret")[1]["control"] is True
    assert call(daemon.port, "DELETE", "/silences/1", auth="admin:s3cret")[0] == 200


@pytest.mark.parametrize("keys,line", [
    ({"apiPath": "/version"}, "API path /version clashes with the /version endpoint; the control API is not served"),
    ({"apiPath": "/api", "jsonStatusPath": "/api/"}, "API path /api clashes with the status path; the control API is not served"),
    ({"apiPath": "/api/"}, "API path /api/ is not an exact clean path such as /api; the control API is not served"),
    ({"apiPath": "/x", "metricsPath": "/x/m"}, "API path /x clashes with the /x/m endpoint; the control API is not served"),
])
def test_a_colliding_api_path_is_refused_with_one_line(daemon, keys, line):
    daemon.write_config(port=free_port(), **keys)
    daemon.start(http=True)
    daemon.wait_for_log("^" + re.escape(line) + "$")
    assert not (daemon.root / "state.json.silences").exists()


def test_max_silence_bounds_every_silence_and_acknowledgement(daemon):
    Site(daemon, ["disk"], maxSilence="1h")
    assert call(daemon.port, "POST", "/silences", {"check": "disk", "duration": "61m"}) == (
        400, {"error": "duration 61m is longer than maxSilence 1h"})
    assert call(daemon.port, "POST", "/checks/disk/ack", {"duration": "2h"})[0] == 400
    assert call(daemon.port, "POST", "/silences", {"check": "disk", "duration": "1h"})[0] == 201
    assert call(daemon.port, "POST", "/silences", {"check": "disk"}) == (400, {"error": "duration is required"})
