"""Reload on SIGHUP: check files added, removed, changed and renamed; runs
under way across a reload; broken configurations; many reloads under load."""
import http.client
import json
import os
import signal
import time

import pytest

from conftest import EMULATOR, Daemon, free_port, wait_until

# Prints the check's name and exits with the code in the file CODE_<name>
# beside the plugin (0 without one).
ECHO = 'echo "$PLUGIN_NAME"; exit $(cat "$(dirname "$0")/CODE_$PLUGIN_NAME" 2>/dev/null || echo 0)\n'


def table(d):
    conn = http.client.HTTPConnection("127.0.0.1", d.port, timeout=10)
    try:
        conn.request("GET", "/")
        body = conn.getresponse().read()
    finally:
        conn.close()
    return json.loads(body) or []


def check_file(name, plugin="echo", interval="1m", extra=""):
    return f"[config]\nname = {name}\nplugin = {plugin}\ninterval = {interval}\n{extra}"


def reload(d, count):
    """Sends SIGHUP and waits for the count-th reload to be logged."""
    d.signal(signal.SIGHUP)
    return d.wait_for_log(r"^Reload(ed configuration|ing configuration from .*| failed, )", count * 2)


def start(d, names, **keys):
    d.add_script(d.plugins, "echo", ECHO)
    d.write_config(port=free_port(), **keys)
    for n in names:
        d.add_check(f"{n}.ini", check_file(n))
    # Every check runs in the first pass.
    d.state.write_text(json.dumps([{"Name": n, "Counter": 1000, "Output": "Waiting for output"} for n in names]))
    d.start(http=True)


def test_added_removed_changed_and_renamed_checks(daemon):
    d = daemon
    (d.plugins / "CODE_a").write_text("2")
    start(d, ["a", "b", "c", "d"])
    # A run's output shows before its status is taken over, which waits for the
    # change's notifier.
    wait_until(lambda: all(r["Output"] == r["Name"] + "\n" and r["Status"] == (2 if r["Name"] == "a" else 0)
                           for r in table(d)), what="first runs")
    before = {r["Name"]: r for r in table(d)}

    (d.checks / "b.ini").unlink()
    d.add_check("c.ini", check_file("c", extra="description = now described\n"))
    (d.checks / "d.ini").rename(d.checks / "e.ini")
    d.add_check("e.ini", check_file("e"))
    d.add_check("f.ini", check_file("f"))
    d.signal(signal.SIGHUP)
    line = d.wait_for_log(r"^Reloaded configuration: ")[0]
    assert line == ("Reloaded configuration: 4 checks, added 2 (e, f), removed 2 (b, d), "
                    "changed 1 (c), unchanged 1")

    after = table(d)
    assert [r["Name"] for r in after] == ["a", "c", "e", "f"]
    rows = {r["Name"]: r for r in after}
    for kept in ("a", "c"):
        for field in ("Status", "CurrentStatus", "Output"):
            assert rows[kept][field] == before[kept][field], (kept, field)
        assert rows[kept]["Counter"] >= before[kept]["Counter"]
    assert rows["c"]["Description"] == "now described"
    for new in ("e", "f"):
        assert rows[new]["Output"] == "Waiting for output" and rows[new]["Status"] == 0
        assert rows[new]["Counter"] <= 2
    # The state file follows the new table at once.
    saved = wait_until(lambda: [r["Name"] for r in json.loads(d.state.read_text())] == ["a", "c", "e", "f"],
                       what="state file after the reload")
    assert saved
    # The kept counters keep counting: a check runs on its old schedule.
    d.signal(signal.SIGTERM)
    assert d.wait() == 0


def test_broken_configuration_keeps_the_running_one(daemon):
    d = daemon
    start(d, ["a", "b"])
    wait_until(lambda: len(table(d)) == 2, what="table")
    good = d.config.read_text()
    port = d.port

    d.config.write_text("[main\n")
    d.add_check("c.ini", check_file("c"))
    d.signal(signal.SIGHUP)
    # The reader's error text ends with the offending line's line feed.
    d.wait_for_log(r"^Reload failed, keeping the running configuration: Failed to load config file: "
                   r"unclosed section: \[main$")

    d.config.write_text(good.replace(f"configs = {d.checks}", "configs = /nonexistent/checks"))
    d.signal(signal.SIGHUP)
    d.wait_for_log(r"^Reload failed, keeping the running configuration: Failed to read directory contents: "
                   r"open /nonexistent/checks/: no such file or directory$")
    assert [r["Name"] for r in table(d)] == ["a", "b"]

    # Settings that need a restart are logged and keep their running values.
    other = free_port()
    d.config.write_text(good.replace(f"port = {port}", f"port = {other}") + "jsonStatusPath = /status\n"
                        "notifyRetryFor = 24h\n")
    d.signal(signal.SIGHUP)
    d.wait_for_log(rf'^Reload: port changed from "{port}" to "{other}"; it takes effect at the next start$')
    d.wait_for_log(r'^Reload: jsonStatusPath changed from "/" to "/status"; it takes effect at the next start$')
    d.wait_for_log(r'^Reload: notifyRetryFor changed from "" to "24h"; it takes effect at the next start$')
    d.wait_for_log(r"^Reloaded configuration: 3 checks, added 1 \(c\), removed 0, changed 0, unchanged 2$")
    assert [r["Name"] for r in table(d)] == ["a", "b", "c"]  # still on the old port and path


def test_runs_under_way_finish_into_their_own_records(daemon):
    """A large pass of slow runs; the reload drops every other check and adds
    new ones in front, so every position moves while the runs are under way."""
    d = daemon
    names = [f"c{i:03}" for i in range(120)]
    d.add_script(d.plugins, "slow", 'sleep 2; echo "$PLUGIN_NAME"; exit 3\n')
    d.write_config(port=free_port(), execTimeoutSec="30")
    for n in names:
        d.add_check(f"{n}.ini", check_file(n, plugin="slow"))
    d.state.write_text(json.dumps([{"Name": n, "Counter": 1000, "Output": "Waiting for output"} for n in names]))
    d.start(http=True)
    d.wait_for_log(r"^Running check: c119$")

    for n in names[::2]:
        (d.checks / f"{n}.ini").unlink()
    for i in range(10):
        d.add_check(f"a{i:02}.ini", check_file(f"a{i:02}", plugin="slow", interval="10m"))
    d.signal(signal.SIGHUP)
    d.wait_for_log(r"^Reloaded configuration: 70 checks, added 10 ")

    kept = names[1::2]
    def settled():
        rows = table(d)
        # Status is taken over last, after the notifiers.
        return rows if all(r["Status"] != 0 for r in rows if r["Name"] in kept) else None
    rows = wait_until(settled, timeout=60, what="the runs under way")
    assert [r["Name"] for r in rows] == [f"a{i:02}" for i in range(10)] + kept
    for r in rows:
        if r["Name"].startswith("c"):
            assert (r["Output"], r["CurrentStatus"], r["Status"]) == (r["Name"] + "\n", 3, 3), r
        else:
            assert r["Output"] == "Waiting for output" and r["Status"] == 0, r
    changed = [m.split()[3] for m in d.messages() if m.startswith("Status of check ")]
    assert sorted(set(changed) & set(kept)) == kept and len(changed) == len(set(changed))
    assert d.proc.poll() is None


def _children(pid):
    out = 0
    for p in os.listdir("/proc"):
        if p.isdigit():
            try:
                with open(f"/proc/{p}/stat") as f:
                    if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                        out += 1
            except (OSError, IndexError, ValueError):
                pass
    return out


def _rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def test_fifty_reloads_under_load_leave_nothing_behind(daemon):
    d = daemon
    names = [f"k{i:02}" for i in range(40)]
    d.add_script(d.plugins, "echo", ECHO)
    d.write_config(port=free_port())
    for n in names:
        d.add_check(f"{n}.ini", check_file(n, interval="5s"))
    # Without the sanitizer's quarantine, freed memory is reused as in a plain build.
    asan = os.environ.get("ASAN_OPTIONS", "")
    d.start(http=True, env={"ASAN_OPTIONS": asan + ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0"}
            if asan else None)
    pid = d.proc.pid

    def quiet_fds():
        """The open descriptors at a moment when no command runs."""
        if _children(pid):
            return None
        n = len(os.listdir(f"/proc/{pid}/fd"))
        return n if _children(pid) == 0 else None

    rss = {}
    base_fds = None
    for i in range(1, 51):
        # Half of the checks come and go, so records are made and dropped each time.
        for n in names[::2]:
            path = d.checks / f"{n}.ini"
            if i % 2:
                path.unlink()
            else:
                d.add_check(f"{n}.ini", check_file(n, interval="5s"))
        reload(d, i)
        for _ in range(3):
            table(d)
        if i == 1:
            base_fds = wait_until(quiet_fds, what="a quiet moment")
        if i in (10, 50):
            # Read at a moment when no command runs: runs in flight, and under
            # load the runs waiting to start, hold memory a reload did not leave.
            rss[i] = wait_until(lambda: _rss_kib(pid) if _children(pid) == 0 else None, timeout=30,
                                what="a moment without a running command")
    wait_until(lambda: len(table(d)) == 40, what="all checks back")
    # Nothing is left running or unreaped once the runs of the moment end ...
    wait_until(lambda: _children(pid) == 0, timeout=20, what="no child processes")
    # ... and no descriptor stays open beyond the ones the daemon keeps.
    wait_until(lambda: (quiet_fds() or 10**6) <= base_fds, timeout=20,
               what=f"descriptors back to the {base_fds} of the first reload")
    # Memory: 40 more reloads may not grow the process by more than a few MiB
    # (under qemu-user the emulator's own code cache is counted too).
    if not EMULATOR:
        assert rss[50] - rss[10] < 8 * 1024, rss
    assert d.proc.poll() is None
