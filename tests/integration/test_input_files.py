"""What the daemon finds at its input paths never loses the saved state nor holds it up: a full
disk under the state file, a FIFO, a directory or a zero device where a file should be, check
files that are no files or far too large, and a parent that left SIGCHLD ignored."""
import json
import os
import signal
import subprocess
import time
import urllib.request

import pytest

from conftest import Daemon, free_port, wait_until

# Flips between CRITICAL and OK on every run, so every run is a status change.
FLIP = 'f="$0.flag"; if [ -e "$f" ]; then rm -f "$f"; echo ok; exit 0; else : > "$f"; echo critical; exit 2; fi\n'
CHECK = "[config]\nname = {name}\nplugin = flip\ninterval = 5s\n"
TMP_NAME = r"\.state\.json\.tmp-\d+-\d+-\d+"


def table(daemon):
    with urllib.request.urlopen(f"http://127.0.0.1:{daemon.port}/", timeout=5) as reply:
        return json.loads(reply.read())


def make_daemon(root, state=None):
    root.mkdir()
    d = Daemon(root)
    d.add_script(d.plugins, "flip", FLIP)
    d.add_check("x", CHECK.format(name="x"))
    if state is not None:
        d.state = state
    d.write_config(port=free_port(), stateFile=str(d.state))
    return d


def run_stamps(daemon):
    return [t for t, m in daemon.stamped() if m == "Running check: x"]


@pytest.fixture
def small_tmpfs(tmp_path):
    if os.geteuid() != 0:
        pytest.skip("mounting a small tmpfs needs root")
    mnt = tmp_path / "disk"
    mnt.mkdir()
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", str(mnt)],
                          capture_output=True, text=True)
    if done.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {done.stderr.strip()}")
    yield mnt
    subprocess.run(["umount", "-l", str(mnt)], check=False)


def test_full_disk_keeps_the_last_good_state_file_and_saves_once_space_returns(tmp_path, small_tmpfs):
    state = small_tmpfs / "state.json"
    previous = [{"Name": "x", "Counter": 4, "Status": 0, "CurrentStatus": 0, "Output": "previous\n"}]
    state.write_text(json.dumps(previous))
    good = state.read_bytes()
    # Fill the disk to the last byte.
    filler = small_tmpfs / "filler"
    fd = os.open(filler, os.O_WRONLY | os.O_CREAT)
    try:
        while os.write(fd, b"\0" * 4096):
            pass
    except OSError:
        pass
    os.close(fd)
    d = make_daemon(tmp_path / "d", state)
    try:
        d.start(http=True)
        # The first run (CRITICAL) is a status change; its save finds no room.
        d.wait_for_log(r"^Unable to write data to state file: write " + str(small_tmpfs) + "/" + TMP_NAME
                       + ": no space left on device$")
        assert state.read_bytes() == good
        assert json.loads(state.read_text()) == previous
        assert sorted(p.name for p in small_tmpfs.iterdir()) == ["filler", "state.json"]
        # Room again: the next change (back to OK) is saved whole.
        filler.unlink()
        wait_until(lambda: state.read_bytes() != good, timeout=15, what="a save after space returned")
        saved = json.loads(state.read_text())
        assert (saved[0]["Status"], saved[0]["CurrentStatus"], saved[0]["Output"]) == (2, 0, "ok\n")
        assert sorted(p.name for p in small_tmpfs.iterdir()) == ["state.json"]
        d.signal(signal.SIGTERM)
        assert d.wait() == 0
    finally:
        d.stop()


def _make_fifo(p):
    os.mkfifo(p)


def _make_dir(p):
    p.mkdir()


def _make_zero(p):
    p.symlink_to("/dev/zero")


KINDS = {
    "fifo": (_make_fifo, "open {p}: not a regular file", "open {p}: not a regular file"),
    "directory": (_make_dir, "read {p}: is a directory", "open {p}: is a directory"),
    "zero device": (_make_zero, "open {p}: not a regular file", "open {p}: not a regular file"),
}


def test_no_file_at_the_state_path_never_holds_the_daemon_up(tmp_path):
    """Each kind at start-up and put there while the daemon runs; all daemons run side by side."""
    daemons = []
    try:
        for kind, (make, load_error, write_error) in KINDS.items():
            for when in ("start", "running"):
                d = make_daemon(tmp_path / f"{kind.replace(' ', '_')}-{when}")
                if when == "start":
                    make(d.state)
                else:
                    d.state.write_text("null")
                daemons.append((d, kind, when, make, load_error, write_error))
        for d, kind, when, make, *_ in daemons:
            d.start(http=True)
        for d, kind, when, make, load_error, _ in daemons:
            if when == "start":
                d.wait_for_log("^Unable to load state from file: " + load_error.format(p=d.state) + "$")
            else:
                d.wait_for_log("^Loaded state from ")
                d.state.unlink()
                make(d.state)

        # Every run is a status change and so a save; the service answers within a second all along
        # and the check keeps its five-second cadence.
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and not all(len(run_stamps(d)) >= 2 for d, *_ in daemons):
            for d, kind, when, *_ in daemons:
                t0 = time.monotonic()
                assert table(d)[0]["Name"] == "x"
                assert time.monotonic() - t0 < 1.0, (kind, when)
            time.sleep(0.2)
        for d, kind, when, make, load_error, write_error in daemons:
            stamps = run_stamps(d)
            assert len(stamps) >= 2, (kind, when, d.log_text())
            assert 4 <= stamps[1] - stamps[0] <= 6, (kind, when, stamps)
            d.wait_for_log("^Unable to write data to state file: " + write_error.format(p=d.state) + "$")

        for d, kind, when, *_ in daemons:
            t0 = time.monotonic()
            d.signal(signal.SIGTERM)
            assert d.wait(timeout=5) == 0, (kind, when)
            assert time.monotonic() - t0 < 1.0, (kind, when)
        for d, kind, when, make, *_ in daemons:
            if kind == "fifo":
                assert d.state.is_fifo()
            if kind == "directory":
                assert d.state.is_dir() and not any(d.state.iterdir())
    finally:
        for d, *_ in daemons:
            d.stop()


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")   # utime + stime


def peak_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError("no VmHWM")


def test_check_files_that_are_no_files_or_too_large_are_left_out_at_once(tmp_path):
    plain = make_daemon(tmp_path / "plain")
    d = make_daemon(tmp_path / "odd")
    os.mkfifo(d.checks / "a_fifo")
    (d.checks / "b_zero").symlink_to("/dev/zero")
    with open(d.checks / "c_big", "wb") as f:
        f.write(b"[config]\nname = big\n")
        f.truncate(50 * 1024 * 1024)
    for daemon in (plain, d):
        daemon.state.write_text('[{"Name": "x", "Counter": 4}]')   # x runs in the first pass
    try:
        for daemon in (plain, d):
            daemon.start()
            daemon.wait_for_log("^Loaded state from ", timeout=10)
            # Under a second of the daemon's own time (wall time on a quiet machine is about a
            # tenth of that; on a busy shared one it is the machine's, not the daemon's).
            assert cpu_seconds(daemon.proc.pid) < 1.0, daemon.log_text()
        msgs = d.messages()
        for name, error in (("a_fifo", "not a regular file"), ("b_zero", "not a regular file")):
            assert f"Failed to parse config file: open {d.checks}/{name}: {error}" in msgs
        assert f"Failed to parse config file: read {d.checks}/c_big: file too large" in msgs
        assert f"Loaded config file: {d.checks}/x" in msgs
        d.wait_for_log("^Running check: x$")
        # Against the same daemon with the normal check alone: nothing of the odd files was read.
        assert peak_kib(d.proc.pid) - peak_kib(plain.proc.pid) < 10 * 1024
    finally:
        plain.stop()
        d.stop()


def test_parent_that_ignores_sigchld_and_blocks_sigterm_changes_nothing(daemon):
    def careless_parent():
        signal.signal(signal.SIGCHLD, signal.SIG_IGN)
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM, signal.SIGCHLD})

    daemon.add_script(daemon.plugins, "critical", "echo down; exit 2\n")
    daemon.add_check("c", "[config]\nname = c\nplugin = critical\ninterval = 1h\n")
    daemon.state.write_text('[{"Name": "c", "Counter": 3599}]')
    daemon.write_config(port=free_port())
    daemon.start(http=True, preexec_fn=careless_parent)
    daemon.wait_for_log(r"^Running check: c$")
    wait_until(lambda: table(daemon)[0]["Status"] == 2, what="status 2")
    assert (table(daemon)[0]["CurrentStatus"], table(daemon)[0]["Output"]) == (2, "down\n")
    daemon.signal(signal.SIGTERM)
    assert daemon.wait(timeout=5) == 0
    assert json.loads(daemon.state.read_text())[0]["Status"] == 2
