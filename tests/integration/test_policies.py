"""Per-check time limits, confirmation before a change, retries and reminders,
end to end: one daemon runs every scenario side by side, so the whole file
takes as long as its longest scenario (reminders, about half a minute)."""
import http.client
import json
import re

import pytest

from conftest import Daemon, free_port, wait_until

FIELDS = ["Name", "Plugin", "Argument", "Interval", "Description", "Notify", "Output", "Counter",
          "Status", "CurrentStatus", "WarningThreshold", "CriticalThreshold", "FlowOperator", "Hostname"]

# A plugin that counts its runs in a file beside itself and exits with the
# code listed for that run (the last code for every later run), printing
# "<name> <run>" and the time of its start.
COUNTING = """n=$(( $(cat "$0.count" 2>/dev/null || echo 0) + 1 )); echo $n > "$0.count"
date +%s.%N >> "$0.times"
echo "$PLUGIN_NAME $n"
set -- {codes}; shift $(( n <= $# ? n - 1 : $# - 1 )); exit $1
"""

# Every notifier run leaves one line: check, status, REMINDER and message.
RECORD = 'printf "%s %s [%s] %s\\n" "$NAME" "$STATUS" "$REMINDER" "$MESSAGE" >> "$0.log"\n'


@pytest.fixture(scope="module")
def scene(tmp_path_factory):
    d = Daemon(tmp_path_factory.mktemp("policies"))
    port = free_port()
    d.write_config(port=port, execTimeoutSec="3")
    d.add_script(d.notifiers, "record", RECORD)

    def check(name, codes, keys, interval="1m"):
        d.add_script(d.plugins, name, COUNTING.format(codes=" ".join(str(c) for c in codes)))
        d.add_check(f"{name}.ini", f"[config]\nname = {name}\nplugin = {name}\ninterval = {interval}\n"
                          f"notify = record\n{keys}")

    check("flaky", [2, 2, 0], "confirm = 3\nretryInterval = 5s\n")
    check("down", [2], "confirm = 3\nretryInterval = 5s\n")
    # 7.5 s lies halfway between one run and two runs of 5 s, the widest margin
    # for runs that start late on a busy machine.
    check("nag", [2, 2, 2, 2, 2, 0], "renotify = 7.5s\n", interval="5s")
    check("plain", [2, 2, 0], "", interval="5s")
    for name, body, keys in [("quick", "sleep 2; exit 1", "timeout = 1s\n"),
                             ("patient", "sleep 4; exit 1", "timeout = 6s\n"),
                             ("fallback", "sleep 4; exit 1", "timeout = 0\n")]:
        d.add_script(d.plugins, name, body + "\n")
        d.add_check(f"{name}.ini", f"[config]\nname = {name}\nplugin = {name}\ninterval = 1m\n"
                          f"notify = record\n{keys}")
    # Every check runs in the first pass.
    d.state.write_text(json.dumps([{"Name": n, "Counter": 1000} for n in
                                   ("flaky", "down", "nag", "plain", "quick", "patient", "fallback")]))
    d.start(http=True)
    yield d
    d.stop()


def status_of(d, name):
    conn = http.client.HTTPConnection("127.0.0.1", d.port, timeout=10)
    try:
        conn.request("GET", f"/?check={name}")
        return json.loads(conn.getresponse().read())
    finally:
        conn.close()


def notified(d, name):
    path = d.notifiers / "record.log"
    lines = path.read_text().splitlines() if path.exists() else []
    return [line for line in lines if line.split(" ", 1)[0] == name]


def lines_about(d, name):
    """Log messages that concern check `name`."""
    rx = re.compile(rf"(\bcheck:? {name}\b|^Check {name}\b|/{name}$)")
    return [m for m in d.messages() if rx.search(m)]


def runs_decided(d, name):
    """How many runs of `name` the daemon has finished judging: the run's
    output and its decision are taken in the same step."""
    m = re.fullmatch(rf"{name} (\d+)\n", status_of(d, name)["Output"])
    return int(m.group(1)) if m else 0


def assert_lines_then_runs(d, name, want):
    """The log lines about `name` begin with `want`; later runs log nothing else."""
    got = lines_about(d, name)
    assert got[:len(want)] == want
    assert set(got[len(want):]) <= {f"Running check: {name}"}, got


def start_times(d, name):
    path = d.plugins / f"{name}.times"
    return [float(t) for t in path.read_text().split()] if path.exists() else []


def test_a_failure_that_recovers_before_confirmation_is_no_change(scene):
    # Second run: the latest status shows, the confirmed one stays.
    seen = wait_until(lambda: (s := status_of(scene, "flaky"))["Output"] == "flaky 2\n" and s,
                      timeout=20, what="second run of flaky")
    assert (seen["Status"], seen["CurrentStatus"]) == (0, 2)
    wait_until(lambda: status_of(scene, "flaky")["Output"] == "flaky 3\n", timeout=20, what="third run")
    s = status_of(scene, "flaky")
    assert (s["Status"], s["CurrentStatus"]) == (0, 0)
    assert lines_about(scene, "flaky") == ["Running check: flaky"] * 3
    assert notified(scene, "flaky") == []


def test_a_check_time_limit_shorter_and_longer_than_exec_timeout(scene):
    plugins = scene.plugins
    scene.wait_for_log("^Status of check patient changed from 0 to 1$", timeout=20)
    scene.wait_for_log("^Status of check fallback changed from 0 to -1$", timeout=20)
    scene.wait_for_log("^Status of check quick changed from 0 to -1$", timeout=20)
    assert lines_about(scene, "quick") == [
        "Running check: quick", f"Timeout running check {plugins}/quick", "Status of check quick changed from 0 to -1"]
    assert lines_about(scene, "patient") == ["Running check: patient", "Status of check patient changed from 0 to 1"]
    assert lines_about(scene, "fallback") == [
        'Check fallback: timeout "0" is not a duration of at least 1s, using execTimeoutSec',
        "Running check: fallback", f"Timeout running check {plugins}/fallback",
        "Status of check fallback changed from 0 to -1"]


def test_a_lasting_failure_is_one_change_after_three_runs_at_the_retry_interval(scene):
    scene.wait_for_log("^Status of check down changed from 0 to 2$", timeout=25)
    wait_until(lambda: notified(scene, "down"), what="notifier of down")
    assert lines_about(scene, "down") == ["Running check: down"] * 3 + ["Status of check down changed from 0 to 2"]
    assert notified(scene, "down") == ["down 2 [] down 3"]
    t = start_times(scene, "down")
    assert len(t) == 3
    # Near 5 s apart (not the interval of a minute), with room for a busy machine.
    assert all(3 < b - a < 10 for a, b in zip(t, t[1:])), t
    # Once decided, the check is back on its interval of a minute: no run at
    # 15 s or 20 s (nag runs every 5 s beside it).
    wait_until(lambda: len(start_times(scene, "nag")) >= 5, timeout=30, what="fifth run of nag")
    assert len(start_times(scene, "down")) == 3


def test_without_the_keys_every_differing_run_is_a_change_as_before(scene):
    wait_until(lambda: runs_decided(scene, "plain") >= 4, timeout=30, what="fourth run of plain")
    assert_lines_then_runs(scene, "plain", [
        "Running check: plain", "Status of check plain changed from 0 to 2", "Running check: plain",
        "Running check: plain", "Status of check plain changed from 2 to 0"])
    assert notified(scene, "plain") == ["plain 2 [] plain 1", "plain 0 [] plain 3"]


def test_reminders_at_the_period_while_failing_and_none_after_recovery(scene):
    wait_until(lambda: runs_decided(scene, "nag") >= 7, timeout=45, what="seventh run of nag")
    # Runs every 5 s: the change, nothing at 5 s (< 7.5 s), a reminder at 10 s
    # and 20 s, the recovery at 25 s, then nothing.
    assert notified(scene, "nag") == ["nag 2 [] nag 1", "nag 2 [1] nag 3", "nag 2 [1] nag 5", "nag 0 [] nag 6"]
    assert_lines_then_runs(scene, "nag", [
        "Running check: nag", "Status of check nag changed from 0 to 2",
        "Running check: nag", "Running check: nag", "Running check: nag", "Running check: nag",
        "Running check: nag", "Status of check nag changed from 2 to 0"])


def test_the_json_form_stays_the_same(scene):
    for name in ("flaky", "down", "nag", "plain"):
        assert list(status_of(scene, name)) == FIELDS
    scene.signal()
    assert scene.wait() == 0
    saved = json.loads(scene.state.read_text())
    assert [list(r) for r in saved] == [FIELDS] * 7
