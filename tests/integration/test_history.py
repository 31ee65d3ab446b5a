"""Each check's history through the control API: the events of a check's life in order with
their reasons, since when it has had its status, the file beside the state file kept across a
restart and bounded, and nothing kept without the API."""
import json
import re
import signal
import time

import pytest

from conftest import free_port, wait_until
from test_silences import Site, call


def kinds(events):
    """What each event says, in a short form a test can compare whole."""
    out = []
    for e in events:
        k = e["kind"]
        if k == "status":
            out.append(f"status {e['from']}->{e['status']} {e['output']}")
        elif k in ("notified", "failed"):
            out.append(f"{k} {e['notifier']} {e['status']}" + (f" {e['error']}" if k == "failed" else ""))
        elif k == "suppressed":
            out.append(f"suppressed {e['reason']} {e['status']}")
        elif k in ("silence", "ack"):
            out.append(f"{k} {e['event']} {e['reason']}")
        else:
            out.append(f"action {e['outcome']}")
    return out


def history(port, name):
    status, body = call(port, "GET", f"/checks/{name}/history")
    assert status == 200, body
    return body


def wait_history(port, name, count):
    return wait_until(lambda: len(history(port, name)["events"]) >= count and history(port, name)["events"],
                      what=lambda: f"{count} events of {name}: {history(port, name)}")


def test_events_appear_in_order_with_their_reasons(daemon):
    daemon.add_script(daemon.notifiers, "broken", "exit 3\n")
    s = Site(daemon, ["disk"], extra="notify = broken\n")  # a second notifier, one that always fails

    s.run("disk", 0)  # 0 -> 2: told to both notifiers, one of which fails
    wait_history(daemon.port, "disk", 3)
    silence = call(daemon.port, "POST", "/silences", {"check": "disk", "duration": "1h", "reason": "reboot"})[1]
    s.code("disk", 1)
    s.run("disk", 1)  # 2 -> 1, held back by the silence
    daemon.wait_for_log("^Notification for check disk not sent: silenced")
    assert call(daemon.port, "DELETE", f"/silences/{silence['id']}")[0] == 200
    s.wait_notes(2)  # the end of the silence tells what was missed
    assert call(daemon.port, "POST", "/checks/disk/ack", {"reason": "on it"})[0] == 201
    s.code("disk", 0)
    s.run("disk", 2)  # 1 -> 0 ends the acknowledgement and is told
    s.wait_notes(3)
    events = wait_history(daemon.port, "disk", 14)
    assert kinds(events) == [
        "status 0->2 disk at 2",
        "notified note 2",
        "failed broken 2 exited with 3",
        "silence made reboot",
        "status 2->1 disk at 1",
        "suppressed silenced 1",
        "silence ended reboot",
        "notified note 1",
        "failed broken 1 exited with 3",
        "ack made on it",
        "status 1->0 disk at 0",
        "ack ended on it",
        "notified note 0",
        "failed broken 0 exited with 3",
    ]
    times = [e["at"] for e in events]
    assert times == sorted(times) and all(t.endswith("Z") for t in times)
    body = history(daemon.port, "disk")
    assert body["check"] == "disk" and body["file"] == "disk.ini"
    # Since when: the time of the latest change.
    listed = call(daemon.port, "GET", "/checks/disk")[1]["checks"][0]
    assert listed["since"] == events[10]["at"]


def test_acknowledgement_and_action_are_recorded(daemon):
    s = Site(daemon, ["svc"], extra="action = true\nactionGrace = 1s\nactionLimit = 1\nactionWindow = 1h\n"
                                     "renotify = 1ns\n")
    s.run("svc", 0)
    events = wait_history(daemon.port, "svc", 3)
    assert kinds(events)[:3] == ["status 0->2 svc at 2", "action succeeded", "notified note 2"]
    assert call(daemon.port, "POST", "/checks/svc/ack", {"reason": "known"})[0] == 201
    wait_history(daemon.port, "svc", 4)
    daemon.wait_for_log("^Running check: svc$", count=2, timeout=20)  # after the action's grace
    daemon.wait_for_log("^Notification for check svc not sent: acknowledged")
    tail = kinds(wait_history(daemon.port, "svc", 6))[3:]
    assert tail[0] == "ack made known" and "suppressed acknowledged 2" in tail
    assert "action given_up" in tail


def test_history_and_since_survive_a_restart(daemon):
    s = Site(daemon, ["disk", "load"])
    s.code("load", 0)
    s.run("disk", 0)
    s.run("load", 0)
    wait_history(daemon.port, "disk", 2)
    before = {c["name"]: c["since"] for c in call(daemon.port, "GET", "/checks")[1]["checks"]}
    assert all(before.values())
    events = history(daemon.port, "disk")
    daemon.signal(signal.SIGTERM)
    daemon.wait()
    saved = daemon.root / "state.json.history"
    assert saved.stat().st_mode & 0o777 == 0o600
    time.sleep(1.1)  # a clock a second on, so a "since" made afresh would differ
    s.start()
    daemon.wait_for_log(f"^Loaded history from {saved}$")
    assert history(daemon.port, "disk") == events
    s.run("disk", 0)  # the same status again: since stays
    s.run("load", 0)
    after = {c["name"]: c["since"] for c in call(daemon.port, "GET", "/checks")[1]["checks"]}
    assert after == before


def test_events_reach_the_file_within_seconds_and_survive_sigkill(daemon):
    s = Site(daemon, ["disk"])
    s.run("disk", 0)
    events = wait_history(daemon.port, "disk", 2)
    saved = daemon.root / "state.json.history"
    wait_until(lambda: saved.exists() and '"kind":"notified"' in saved.read_text(), timeout=15,
               what="the history saved while the daemon runs")
    daemon.proc.send_signal(signal.SIGKILL)
    daemon.proc.wait()
    daemon.stderr_file.close()
    s.start()
    daemon.wait_for_log("^Loaded history from ")
    assert history(daemon.port, "disk")["events"] == events


def test_the_file_keeps_the_last_hundred_events_of_each_check(daemon):
    daemon.state.write_text(json.dumps([{"Name": "disk", "Status": 2, "CurrentStatus": 2}]))
    lines = [json.dumps({"file": "disk.ini", "at": 1_700_000_000 + k, "kind": "status", "from": 0, "status": 2,
                         "output": f"run {k}"}) for k in range(150)]
    lines.append(json.dumps({"file": "gone.ini", "at": 1, "kind": "status", "from": 0, "status": 2, "output": "x"}))
    (daemon.root / "state.json.history").write_text("\n".join(lines) + "\n")
    s = Site(daemon, ["disk"])
    events = history(daemon.port, "disk")["events"]
    assert len(events) == 100 and events[0]["output"] == "run 50" and events[-1]["output"] == "run 149"
    s.code("disk", 0)
    s.run("disk", 0)
    s.wait_notes(1)
    wait_until(lambda: history(daemon.port, "disk")["events"][-1]["kind"] == "notified", what="the notifier's event")
    saved = daemon.root / "state.json.history"
    daemon.signal(signal.SIGTERM)
    daemon.wait()
    kept = [json.loads(line) for line in saved.read_text().splitlines()]
    events = [e for e in kept if "kind" in e]
    assert len(events) == 100 and {e["file"] for e in events} == {"disk.ini"}
    assert events[-1]["kind"] == "notified" and events[0]["output"] == "run 52"


def test_a_broken_file_is_refused_whole_with_one_line(daemon):
    saved = daemon.root / "state.json.history"
    saved.write_text('{"file":"disk.ini","at":5,"kind":"status","from":0,"status":2,"output":"x"}\nnot json\n')
    Site(daemon, ["disk"])
    daemon.wait_for_log(f"^Unable to load history from {saved}: line 2: ")
    assert history(daemon.port, "disk")["events"] == []


def test_the_route_answers_as_the_others(daemon):
    Site(daemon, ["disk", "twin"])
    daemon.add_check("twin2.ini", "[config]\nname = twin\nplugin = p\ninterval = 1h\n")
    daemon.signal(signal.SIGHUP)
    daemon.wait_for_log("^Reloaded configuration")
    assert call(daemon.port, "GET", "/checks/nosuch/history") == (404, {"error": 'check "nosuch" not found'})
    status, body = call(daemon.port, "GET", "/checks/twin/history")
    assert status == 409 and body["files"] == ["twin.ini", "twin2.ini"]
    assert call(daemon.port, "GET", "/checks/twin2.ini/history")[1] == {"check": "twin", "file": "twin2.ini",
                                                                         "events": []}
    assert call(daemon.port, "POST", "/checks/disk/history")[0] == 405
    assert call(daemon.port, "GET", "/checks/disk/history/x")[0] == 404


def test_without_the_api_nothing_is_kept(daemon):
    daemon.add_script(daemon.plugins, "p", "exit 2\n")
    daemon.add_check("disk.ini", "[config]\nname = disk\nplugin = p\ninterval = 1s\n")
    daemon.write_config(port=free_port())
    daemon.start(http=True)
    daemon.wait_for_log("^Status of check disk changed from 0 to 2$")
    daemon.signal(signal.SIGTERM)
    daemon.wait()
    assert sorted(p.name for p in daemon.root.iterdir() if p.name.startswith("state.json")) == ["state.json"]
    assert not [m for m in daemon.messages() if "history" in m]


def test_the_page_says_since_when_and_shows_the_history_under_the_check(daemon, browser):
    s = Site(daemon, ["disk", "load"], dashboardPath="/ui")
    s.run("disk", 0)  # 0 -> 2
    s.code("disk", 0)
    s.run("disk", 1)  # 2 -> 0
    s.wait_notes(2)
    browser.get(f"http://127.0.0.1:{daemon.port}/ui")
    shown = "return performance.getEntriesByName('korvo-control-shown').length"
    wait_until(lambda: browser.execute_script(shown) >= 1, what="the API's state on the page")
    since = browser.execute_script(
        "return [...document.querySelectorAll('#checks tbody tr')].map(tr => tr.children[1].textContent + ': '"
        " + [...tr.children[0].querySelectorAll('.qtag')].map(t => t.textContent).join('|'))")
    assert since == ["disk: |OK for 0 min", "load: |"], since  # load has not run yet
    browser.execute_script("document.querySelector('#checks tbody details summary').click()")
    strip = "return [...document.querySelectorAll('#checks .hs i')].map(i => i.className)"
    wait_until(lambda: browser.execute_script(strip) == ["s-critical", "s-ok"],
               what=lambda: f"the strip of statuses: {browser.execute_script(strip)}")
    lines = browser.execute_script("return [...document.querySelectorAll('#checks details > div:not(.hs)')].map(li => li.textContent)")
    assert [re.sub(r"^\S+ ", "", line) for line in lines] == [
        "notified: note", "OK: disk at 0", "notified: note", "CRITICAL: disk at 2"], lines
    assert [e for e in browser.get_log("browser") if e["level"] == "SEVERE"] == []
