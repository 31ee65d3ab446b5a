"""Times the daemon's start-up over N check files and reads its RSS and RssAnon."""
import os
import subprocess
import sys
import tempfile
import time

from benchlib import free_port, wait_for_port

korvo, n, emulator = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
with tempfile.TemporaryDirectory() as tmp:
    checks = os.path.join(tmp, "checks")
    os.mkdir(checks)
    for i in range(n):
        with open(os.path.join(checks, f"check{i:05d}.ini"), "w") as f:
            f.write(f"[config]\nname = check{i}\ndescription = bench check {i}\nplugin = true\n"
                    f"argument = -w $WARNING_THRESHOLD\ninterval = 1h\nwarningThreshold = 80\n"
                    f"criticalThreshold = 90\nnotify = log\n")
    port = free_port()
    cfg = os.path.join(tmp, "config.ini")
    with open(cfg, "w") as f:
        f.write(f"[main]\nconfigs = {checks}\nplugins = /bin\nnotifiers = /bin\n"
                f"stateFile = {tmp}/state.json\naddress = 127.0.0.1\nport = {port}\n")
    t0 = time.monotonic()
    proc = subprocess.Popen([*emulator, korvo], env={"CONFIG_PATH": cfg, "PATH": "/usr/bin:/bin"},
                            stderr=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    try:
        wait_for_port(port, timeout=30, poll=0.002)
        t1 = time.monotonic()
        time.sleep(2)
        status = {l.split(":")[0]: l.split()[1] for l in open(f"/proc/{proc.pid}/status") if l.startswith(("VmRSS", "RssAnon"))}
        print(f"start-up with {n} check files: {(t1 - t0) * 1000:.0f} ms until the status service answers")
        print(f"RSS with the loop running: {int(status['VmRSS']) / 1024:.1f} MB")
        # The daemon's own memory, without the mapped binary and libraries: what each check adds.
        print(f"RssAnon with the loop running: {int(status['RssAnon'])} kB")
    finally:
        proc.terminate()
        proc.wait()
