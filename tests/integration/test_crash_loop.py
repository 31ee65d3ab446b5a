"""Kills the daemon with SIGKILL at random moments while status changes keep
rewriting the state file, restarts it, and checks each time that the state file
still decodes and that the start removed what a save cut short left behind.
Run directly for a long run: python3 test_crash_loop.py KORVO_BIN KILLS"""
import json
import os
import random
import re
import shlex
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

TEMPORARY = re.compile(r"^\.state\.json\.tmp-\d+-\d+-\d+$")

FLIP = """#!/bin/sh
# Flips between OK and CRITICAL on every run, so every run is a status change.
f="$1/$PLUGIN_NAME.flag"
if [ -e "$f" ]; then rm -f "$f"; echo ok; exit 0; else : > "$f"; echo critical; exit 2; fi
"""


def crash_loop(korvo_bin, kills, checks=200, seed=1):
    rng = random.Random(seed)
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        for d in ("checks", "plugins", "flags"):
            (root / d).mkdir()
        (root / "plugins" / "flip").write_text(FLIP)
        (root / "plugins" / "flip").chmod(0o755)
        for i in range(checks):
            (root / "checks" / f"c{i:04d}").write_text(
                f"[config]\nname = c{i}\nplugin = flip\nargument = {root}/flags\ninterval = 5s\n")
        state = root / "state.json"
        # Spread the first runs over the interval so writes happen all the time.
        state.write_text(json.dumps([{"Name": f"c{i}", "Counter": i % 5} for i in range(checks)]))
        (root / "config.ini").write_text(
            f"[main]\nconfigs = {root}/checks\nplugins = {root}/plugins\nnotifiers = /bin/true #\n"
            f"stateFile = {state}\naddress = 127.0.0.1\nport = 0\n")
        env = {"PATH": "/usr/bin:/bin", "CONFIG_PATH": str(root / "config.ini")}
        # As conftest.PASSED_ON: the sanitizers' options and the libraries' paths switch.
        for k in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "KORVO_LIBRARY_PATHS"):
            if k in os.environ:
                env[k] = os.environ[k]
        # A cross-built daemon runs through its emulator (qemu-user).
        emulator = shlex.split(os.environ.get("KORVO_EMULATOR", ""))
        writes_seen = 0
        cut_short = 0   # kills that left a temporary file for the next start to remove

        left = []

        def temporaries():
            return [p.name for p in root.iterdir() if p.name.startswith(".state.json")]

        for k in range(kills):
            before = state.stat().st_mtime_ns
            with open(root / "stderr.log", "wb") as log:
                proc = subprocess.Popen([*emulator, korvo_bin], env=env, cwd=root, stdout=subprocess.DEVNULL, stderr=log)
            # Most kills fall while saves go on; some during the start itself. The start is
            # awaited first (with a deadline), so a slow machine does not turn every kill into
            # one during the start.
            if rng.random() < 0.8:
                deadline = time.monotonic() + 30
                while (b"Loaded state from " not in (root / "stderr.log").read_bytes()
                       and time.monotonic() < deadline and proc.poll() is None):
                    time.sleep(0.02)
            time.sleep(rng.uniform(0.3, 1.5))
            proc.send_signal(signal.SIGKILL)
            proc.wait()
            text = state.read_text()
            try:
                records = json.loads(text)
            except ValueError as e:
                raise AssertionError(f"kill {k + 1}: state file does not decode ({e}): {text[:200]!r}")
            assert isinstance(records, list) and len(records) == checks, f"kill {k + 1}: {len(records)} records"
            if state.stat().st_mtime_ns != before:
                writes_seen += 1
            # Once the start reached the state file, what the previous kill left is gone (names
            # carry the pid, so they never recur).
            now = temporaries()
            assert all(TEMPORARY.match(n) for n in now), f"kill {k + 1}: {now}"
            if b"Loaded state from " in (root / "stderr.log").read_bytes():
                assert not set(now) & set(left), f"kill {k + 1}: not removed at start: {set(now) & set(left)}"
                left = now
            else:
                left = sorted(set(left) | set(now))
            cut_short += bool(left)
        # One more start clears whatever the last kill left; a stop by SIGTERM finishes its save.
        proc = subprocess.Popen([*emulator, korvo_bin], env=env, cwd=root,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        for line in proc.stderr:
            if b"Running check: " in line:   # the first pass: the stop signals are watched by now
                break
        proc.send_signal(signal.SIGTERM)
        proc.stderr.close()
        assert proc.wait(timeout=30) == 0
        assert not temporaries(), f"temporary files left behind: {temporaries()}"
        return writes_seen, cut_short


def test_sigkill_never_leaves_a_damaged_state_file():
    writes, _ = crash_loop(os.environ["KORVO_BIN"], kills=15)
    assert writes > 0


if __name__ == "__main__":
    kills = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    t0 = time.monotonic()
    writes, cut_short = crash_loop(sys.argv[1], kills)
    print(f"{kills} SIGKILLs in {time.monotonic() - t0:.0f} s: the state file decoded every time; "
          f"it had been rewritten before {writes} of the kills; {cut_short} kills cut a save short "
          f"and left its temporary file, each removed by the next start; none left at the end")
