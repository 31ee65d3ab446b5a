"""RSS and CPU of the daemon with N passive checks receiving a result every 5 s, against N
active checks whose plugin runs every 5 s. The daemon's own CPU (user + system) and, for the
active case, its children's (the plugins) are read from /proc over the measured window, after
a warm-up of one round. Prints figures, never asserts them.

Usage: passive.py KORVO N SECONDS
"""
import http.client
import json
import os
import subprocess
import sys
import tempfile
import threading
import time

from benchlib import free_port, wait_for_port

PERIOD_S = 5
korvo, n, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
ticks = os.sysconf("SC_CLK_TCK")


def cpu(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return [int(x) / ticks for x in fields[11:15]]  # utime stime cutime cstime


def rss_kib(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def submitter(port, stop, sent):
    """One keep-alive connection, N results spread over each period, as cron jobs would send them."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    gap = PERIOD_S / n
    k = 0
    next_at = time.monotonic()
    while not stop.is_set():
        body = json.dumps({"status": 0, "output": f"job {k % n} ran|t={k}s"})
        conn.request("POST", f"/api/checks/p{k % n}/result", body=body,
                     headers={"Host": "127.0.0.1", "Content-Type": "application/json"})
        r = conn.getresponse()
        r.read()
        if r.status == 202:
            sent[0] += 1
        k += 1
        next_at += gap
        time.sleep(max(0.0, next_at - time.monotonic()))
    conn.close()


def run(case):
    with tempfile.TemporaryDirectory() as work:
        checks, plugins, notifiers = (os.path.join(work, d) for d in ("checks", "plugins", "notifiers"))
        for d in (checks, plugins, notifiers):
            os.mkdir(d)
        with open(os.path.join(plugins, "ok"), "w") as f:
            f.write("#!/bin/sh\necho OK\n")
        os.chmod(os.path.join(plugins, "ok"), 0o755)
        for i in range(n):
            with open(os.path.join(checks, f"c{i:03}.ini"), "w") as f:
                if case == "passive":
                    f.write(f"[config]\nname = p{i}\nttl = 1h\n")
                else:
                    f.write(f"[config]\nname = a{i}\nplugin = ok\ninterval = {PERIOD_S}s\n")
        port = free_port()
        config = os.path.join(work, "config.ini")
        with open(config, "w") as f:
            f.write(f"[main]\nconfigs = {checks}\nplugins = {plugins}\nnotifiers = {notifiers}\n"
                    f"stateFile = {work}/state.json\naddress = 127.0.0.1\nport = {port}\napiPath = /api\n")
        proc = subprocess.Popen([korvo], env={"CONFIG_PATH": config, "PATH": "/usr/bin:/bin"},
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_for_port(port)
            stop, sent = threading.Event(), [0]
            t = threading.Thread(target=submitter, args=(port, stop, sent)) if case == "passive" else None
            if t:
                t.start()
            time.sleep(PERIOD_S)  # one round of warm-up
            before, sent0, t0 = cpu(proc.pid), sent[0], time.monotonic()
            time.sleep(seconds)
            after, elapsed = cpu(proc.pid), time.monotonic() - t0
            rss = rss_kib(proc.pid)
            stop.set()
            if t:
                t.join()
            own = (after[0] + after[1] - before[0] - before[1]) / elapsed * 100
            children = (after[2] + after[3] - before[2] - before[3]) / elapsed * 100
            rate = (sent[0] - sent0) / elapsed
            return rss, own, children, rate
        finally:
            proc.terminate()
            proc.wait()


print(f"{n} checks, one result or run each every {PERIOD_S} s, measured over {seconds:.0f} s")
print(f"{'case':<28}{'RSS KiB':>10}{'daemon CPU %':>14}{'plugins CPU %':>15}{'results/s':>11}")
for case, label in (("active", "active (plugin every 5 s)"), ("passive", "passive (result every 5 s)")):
    rss, own, children, rate = run(case)
    print(f"{label:<28}{rss:>10}{own:>14.2f}{children:>15.2f}{rate:>11.1f}")
