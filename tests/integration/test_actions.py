"""Actions and hooks end to end. A real web server on loopback, watched by
Debian's check_http, is killed and brought back by the check's action; a
service that dies at once after each start uses up its window of actions,
across a SIGKILL and restart of the daemon; hooks hand their output to the
notifiers, and one that hangs is cut at its limit. Two daemons run side by
side, so the file lasts about as long as its window of actions."""
import http.client
import json
import re
import os
import signal
import socket
import subprocess
import sys
import time
import urllib.request
from pathlib import Path

import pytest

from conftest import Daemon, free_port, wait_until

CHECK_HTTP = "/usr/lib/nagios/plugins/check_http"
WINDOW = 15  # seconds: the dying service's window of actions

# Every notifier run leaves one JSON line: the check, its status and the
# action and hook variables it was given (absent ones left out).
RECORD = """#!/usr/bin/env python3
import json, os, sys
keys = ["NAME", "STATUS", "ACTION", "ACTION_STATUS", "ACTION_OUTPUT", "ACTION_GIVEN_UP", "HOOK_OUTPUT"]
with open(sys.argv[0] + ".log", "a") as f:
    f.write(json.dumps({k: os.environ[k] for k in keys if k in os.environ}) + "\\n")
"""

# Starts the web server in a session of its own, so it outlives the action,
# and returns once it answers, as `systemctl restart` does.
RESTART = """#!/bin/sh
cd "$(dirname "$0")"
setsid python3 -m http.server {port} --bind 127.0.0.1 >/dev/null 2>&1 < /dev/null &
echo $! > web.pid
for i in $(seq 100); do
  curl -s -o /dev/null http://127.0.0.1:{port}/ && echo "restarted" && exit 0
  sleep 0.1
done
exit 1
"""


def notified(d, name):
    path = d.notifiers / "record.log"
    if not path.exists():
        return []
    lines = [json.loads(x) for x in path.read_text().splitlines()]
    return [x for x in lines if x["NAME"] == name]


def answers(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


def write_record(d):
    p = d.notifiers / "record"
    p.write_text(RECORD)
    p.chmod(0o755)


@pytest.fixture(scope="module")
def scene(tmp_path_factory):
    """The web server, the hooks and a check without the keys, in one daemon."""
    d = Daemon(tmp_path_factory.mktemp("actions"))
    d.write_config(port=free_port(), execTimeoutSec="5", metricsPath="/metrics")
    write_record(d)
    web_port = free_port()
    d.web_port = web_port
    d.web_dir = d.root / "web"
    d.web_dir.mkdir()
    restart = d.web_dir / "restart"
    restart.write_text(RESTART.format(port=web_port))
    restart.chmod(0o755)
    server = subprocess.Popen([sys.executable, "-m", "http.server", str(web_port), "--bind", "127.0.0.1"],
                              cwd=d.web_dir, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    (d.web_dir / "web.pid").write_text(f"{server.pid}\n")
    wait_until(lambda: answers(web_port), what="the web server")

    (d.plugins / "check_http").symlink_to(CHECK_HTTP)
    d.add_check("web.ini", "[config]\nname = web\nplugin = check_http\n"
                f"argument = -H 127.0.0.1 -p {web_port} -t 2\ninterval = 5s\nnotify = record\n"
                f"action = {restart}\nactionGrace = 1s\nactionLimit = 3\nactionWindow = 1h\n")
    d.add_script(d.plugins, "fail", "echo failing; exit 2\n")
    d.add_check("hooked.ini", "[config]\nname = hooked\nplugin = fail\ninterval = 1m\nnotify = record\n"
                "hook = printf 'hook of %s: %s\\n' \"$NAME\" \"$STATUS\"\n")
    d.add_check("hung.ini", "[config]\nname = hung\nplugin = fail\ninterval = 1m\nnotify = record\n"
                "timeout = 1s\nhook = sleep 30\n")
    d.add_check("plain.ini", "[config]\nname = plain\nplugin = fail\ninterval = 1m\nnotify = record\n")
    d.state.write_text(json.dumps([{"Name": n, "Counter": 1000} for n in ("web", "hooked", "hung", "plain")]))
    d.start(http=True)
    yield d
    d.stop()
    for pid in {server.pid, int((d.web_dir / "web.pid").read_text())}:
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    server.wait()


@pytest.fixture(scope="module")
def dying(tmp_path_factory):
    """A service that dies at once after each start: its check always fails."""
    d = Daemon(tmp_path_factory.mktemp("dying"))
    d.write_config()
    write_record(d)
    d.add_script(d.plugins, "down", "echo down; exit 2\n")
    start = d.add_script(d.root, "start", 'date +%s.%N >> "$0.times"; echo started\n')
    d.add_check("dying.ini", "[config]\nname = dying\nplugin = down\ninterval = 5s\nnotify = record\n"
                f"action = {start}\nactionGrace = 1s\nactionLimit = 3\nactionWindow = {WINDOW}s\n")
    d.state.write_text(json.dumps([{"Name": "dying", "Counter": 1000}]))
    d.start()
    yield d
    d.stop()


def action_times(d):
    path = d.root / "start.times"
    return [float(x) for x in path.read_text().split()] if path.exists() else []


def test_actions_within_the_window_survive_a_sigkill_and_then_give_up_once(dying):
    d = dying
    wait_until(lambda: len(action_times(d)) >= 2, timeout=20, what="two actions")
    d.signal(signal.SIGKILL)
    d.wait()
    account = Path(str(d.state) + ".actions")
    assert account.stat().st_mode & 0o777 == 0o600
    assert "dying" in account.read_text()
    d.start()
    d.wait_for_log(r"^Action for check dying not run: 3 actions within 15s already$")
    given_up_at = time.time()
    # Nothing more until the first action leaves the window; then it acts again.
    wait_until(lambda: len(action_times(d)) >= 4, timeout=WINDOW + 15, what="an action after the window")
    times = action_times(d)
    assert times[2] < given_up_at < times[3]
    assert times[3] - times[0] >= WINDOW
    assert d.messages().count("Running action for check dying: " + str(d.root / "start")) == 4
    gave_up = [x for x in notified(d, "dying") if "ACTION_GIVEN_UP" in x]
    assert len(gave_up) == 1
    assert gave_up[0]["STATUS"] == "2" and gave_up[0]["ACTION"] == str(d.root / "start")
    # The change from 0 to 2, and the same change once more after the restart (the state file
    # was written during it), each told of the action its run took.
    changes = [x for x in notified(d, "dying") if "ACTION_GIVEN_UP" not in x]
    assert [(x["STATUS"], x["ACTION_STATUS"], x["ACTION_OUTPUT"]) for x in changes] == [("2", "0", "started\n")] * 2


def test_a_killed_web_server_is_restarted_and_each_change_tells_of_the_action(scene):
    d = scene
    wait_until(lambda: "Running check: web" in d.messages(), what="the first run of web")
    assert not [m for m in d.messages() if "action for check web" in m.lower()]
    os.kill(int((d.web_dir / "web.pid").read_text()), signal.SIGTERM)
    wait_until(lambda: len(notified(d, "web")) >= 2, timeout=20, what=lambda: "two changes\n" + d.log_text())
    restart = str(d.web_dir / "restart")
    got = [(x["STATUS"], x["ACTION"], x["ACTION_STATUS"], x["ACTION_OUTPUT"]) for x in notified(d, "web")]
    assert got == [("2", restart, "0", "restarted\n"), ("0", restart, "0", "restarted\n")]
    assert answers(d.web_port)
    log = d.messages()
    assert log.count("Running action for check web: " + restart) == 1
    assert "Action for check web succeeded" in log
    # The run that judged the action came after the grace, not at the interval.
    stamped = [t for t, m in d.stamped() if m == "Running check: web"]
    acted = [t for t, m in d.stamped() if m == "Action for check web succeeded"][0]
    assert [t for t in stamped if t >= acted][0] - acted <= 3


def test_hooks_hand_their_output_to_the_notifiers_and_a_hung_one_is_cut(scene):
    d = scene
    wait_until(lambda: notified(d, "hooked") and notified(d, "hung"), what="the hooks' notifiers")
    assert notified(d, "hooked") == [{"NAME": "hooked", "STATUS": "2", "HOOK_OUTPUT": "hook of hooked: 2\n"}]
    assert notified(d, "hung") == [{"NAME": "hung", "STATUS": "2", "HOOK_OUTPUT": ""}]
    log = d.messages()
    assert "Hook for check hooked succeeded" in log
    assert "Hook for check hung failed: signal: killed (cut at its time limit of 1s)" in log


def test_without_the_keys_nothing_more_runs_or_is_told(scene):
    d = scene
    wait_until(lambda: notified(d, "plain"), what="the plain check's notifier")
    assert notified(d, "plain") == [{"NAME": "plain", "STATUS": "2"}]
    assert not [m for m in d.messages() if "for check plain" in m]
    body = urllib.request.urlopen(f"http://127.0.0.1:{d.port}/metrics").read().decode()
    series = [line for line in body.splitlines() if line.startswith("korvo_check_actions_total{")]
    assert series and all('check="web"' in line for line in series)


def start_failing_check_with_one_action(d, name):
    """A check that always fails, with an action allowed once an hour, behind the control API;
    returns the action's script."""
    d.write_config(port=free_port(), apiPath="/api")
    write_record(d)
    d.add_script(d.plugins, "down", "echo down; exit 2\n")
    start = d.add_script(d.root, "start", "echo started\n")
    d.add_check(f"{name}.ini", f"[config]\nname = {name}\nplugin = down\ninterval = 5s\nnotify = record\n"
                f"action = {start}\nactionGrace = 1s\nactionLimit = 1\nactionWindow = 1h\n")
    d.start(http=True)
    return start


def test_a_silence_holds_back_the_change_but_not_the_action_nor_the_window_given_up(daemon):
    d = daemon
    start = start_failing_check_with_one_action(d, "quiet")
    # Before the first run, four passes of the scheduler away.
    conn = http.client.HTTPConnection("127.0.0.1", d.port, timeout=10)
    conn.request("POST", "/api/silences", body=json.dumps({"check": "quiet", "duration": "1h"}),
                 headers={"Host": "127.0.0.1"})
    assert conn.getresponse().status == 201
    conn.close()
    d.wait_for_log(r"^Action for check quiet not run: 1 actions within 1h already$")
    wait_until(lambda: notified(d, "quiet"), what="the notifiers of the window given up")
    assert [x.get("ACTION_GIVEN_UP") for x in notified(d, "quiet")] == ["1"]
    log = d.messages()
    assert [m for m in log if m.startswith("Notification for check quiet not sent: silenced")]
    assert log.count(f"Running action for check quiet: {start}") == 1


def test_a_silence_with_actions_holds_back_the_action_and_leaves_the_window_alone(daemon):
    d = daemon
    start = start_failing_check_with_one_action(d, "held")
    conn = http.client.HTTPConnection("127.0.0.1", d.port, timeout=10)
    conn.request("POST", "/api/silences", headers={"Host": "127.0.0.1"},
                 body=json.dumps({"check": "held.ini", "duration": "1h", "reason": "upgrade", "actions": True}))
    reply = conn.getresponse()
    assert reply.status == 201 and json.loads(reply.read())["actions"] is True
    d.wait_for_log(r"^Action for check held not run: silenced until \S+Z by 127\.0\.0\.1: upgrade$")
    # Ending the silence gives the action back, with the window's one slot still free.
    conn.request("DELETE", "/api/silences/1", headers={"Host": "127.0.0.1"})
    assert conn.getresponse().status == 200
    conn.close()
    d.wait_for_log(rf"^Running action for check held: {re.escape(str(start))}$")
    assert not [m for m in d.messages() if m.startswith("Action for check held not run: 1 actions")]
