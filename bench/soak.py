"""The soak run's driver (see bench/soak): lays out the checks, starts the
daemon and a modest HTTP load, and prints one line of figures a minute.

Usage: python3 bench/soak.py KORVO_BIN MINUTES CHECKS
"""
import http.client
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

from benchlib import free_port, wait_for_port

INTERVAL = 5  # seconds between two runs of a check
# Log lines every soak run writes; anything else is counted and shown.
ROUTINE = ("Running check: ", "Status of check ", "Loaded config file: ", "Unable to load state from file: ")


def lay_out(work: Path, checks: int, port: int):
    for d in ("checks", "plugins", "notifiers", "flip"):
        (work / d).mkdir()
    # Every run flips the check's status: 0, 1, 0, 1, ...; each run leaves
    # one line in runs.log (a short O_APPEND write is atomic). Shell
    # built-ins only, so the plugin costs the host no more than its shell.
    flip = work / "plugins" / "flip"
    flip.write_text(f"""#!/bin/sh
echo "$PLUGIN_NAME" >> {work}/runs.log
f={work}/flip/$PLUGIN_NAME
last=0
[ -e "$f" ] && read -r last < "$f"
if [ "$last" = 1 ]; then echo 0 > "$f"; echo "OK - all good | value=1"; exit 0; fi
echo 1 > "$f"; echo "WARNING - value high | value=9"; exit 1
""")
    flip.chmod(0o755)
    note = work / "notifiers" / "note"
    note.write_text(f"#!/bin/sh\necho \"$NAME $STATUS\" >> {work}/notes.log\n")
    note.chmod(0o755)
    for i in range(checks):
        (work / "checks" / f"check{i:04d}.ini").write_text(
            f"[config]\nname = check{i:04d}\nplugin = flip\nargument = -w 5 -c 10\n"
            f"interval = {INTERVAL}s\ndescription = Soak check {i}\nnotify = note\n")
    (work / "config.ini").write_text(
        f"[main]\nconfigs = {work}/checks\nplugins = {work}/plugins\nnotifiers = {work}/notifiers\n"
        f"stateFile = {work}/state.json\naddress = 127.0.0.1\nport = {port}\n")


class Load:
    """A few client threads: short-lived connections (one request each),
    keep-alive connections, idle connections that come and go, and requests
    the service refuses (an over-size head). About 20 requests a second."""

    def __init__(self, port, checks):
        self.port = port
        self.checks = checks
        self.stop = threading.Event()
        self.counts = {"ok": 0, "error": 0}
        self.lock = threading.Lock()

    def count(self, key):
        with self.lock:
            self.counts[key] += 1

    def churn(self):
        paths = ["/", "/version", "/?check=check0001", "/?check=nosuch"]
        while not self.stop.is_set():
            try:
                conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=5)
                if random.random() < 0.1:
                    # A counter for a name no check bears: 404, nothing changes.
                    conn.request("POST", "/?check=nosuch&counter=3")
                else:
                    conn.request("GET", random.choice(paths))
                conn.getresponse().read()
                conn.close()
                self.count("ok")
            except OSError:
                self.count("error")
            self.stop.wait(0.1)

    def keepalive(self):
        while not self.stop.is_set():
            try:
                conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=5)
                for _ in range(50):
                    if self.stop.is_set():
                        break
                    conn.request("GET", f"/?check=check{random.randrange(self.checks):04d}")
                    conn.getresponse().read()
                    self.count("ok")
                    self.stop.wait(0.2)
                conn.close()
            except OSError:
                self.count("error")
                self.stop.wait(0.5)

    def idlers(self):
        held = []
        while not self.stop.is_set():
            try:
                s = socket.create_connection(("127.0.0.1", self.port), timeout=5)
                if random.random() < 0.5:
                    s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n")  # a head that never ends
                held.append(s)
            except OSError:
                self.count("error")
            if len(held) > 30:
                held.pop(0).close()
            self.stop.wait(1.0)
        for s in held:
            s.close()

    def oversize(self):
        while not self.stop.is_set():
            try:
                s = socket.create_connection(("127.0.0.1", self.port), timeout=5)
                s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n" + b"X-Filler: " + b"a" * 70000 + b"\r\n\r\n")
                reply = s.recv(64)
                self.count("ok" if reply.startswith(b"HTTP/1.1 431") else "error")
                s.close()
            except OSError:
                self.count("error")
            self.stop.wait(5.0)

    def start(self):
        self.threads = [threading.Thread(target=f, daemon=True)
                        for f in (self.churn, self.keepalive, self.idlers, self.oversize)]
        for t in self.threads:
            t.start()

    def finish(self):
        self.stop.set()
        for t in self.threads:
            t.join(10)


def children_of(pid):
    """{child pid: state letter} of the daemon's children."""
    out = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        if int(fields[1]) == pid:
            out[int(entry)] = fields[0]
    return out


def proc_figures(pid):
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    rss = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    # A child that has just ended is a zombie until the loop reaps it, a
    # moment later; only one still a zombie two seconds on counts.
    first = children_of(pid)
    time.sleep(2)
    later = children_of(pid)
    zombies = sum(1 for c, st in later.items() if st == "Z" and first.get(c) == "Z")
    return fds, zombies, len(later), rss


def line_count(path: Path):
    try:
        with open(path, "rb") as f:
            return sum(chunk.count(b"\n") for chunk in iter(lambda: f.read(1 << 20), b""))
    except FileNotFoundError:
        return 0


def main():
    korvo, minutes, checks = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    work = Path(tempfile.mkdtemp(prefix="korvo-soak-"))
    port = free_port()
    lay_out(work, checks, port)
    log = open(work / "daemon.log", "wb")
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "CONFIG_PATH": str(work / "config.ini")}
    daemon = subprocess.Popen([korvo], env=env, stderr=log, stdout=subprocess.DEVNULL)
    started = time.monotonic()
    load = Load(port, checks)
    try:
        wait_for_port(port, timeout=20)
        load.start()
        print(f"soak: {checks} checks flipping every {INTERVAL} s, {minutes} min, "
              f"ulimit -n {os.sysconf('SC_OPEN_MAX')}, {os.cpu_count()} cores, work dir {work}")
        print("runs_due: runs the scheduler started (the 'Running check' lines); runs_done: plugins that ran; "
              "wall_due: checks x (seconds / interval + 1), which the scheduler's deliberate drift trails")
        print("min  fds  zombies  children  rss_kB  runs_done  runs_due  wall_due  notes  state_kB  http_ok  "
              "http_err  other_log_lines  host_load")
        sys.stdout.flush()
        for minute in range(1, minutes + 1):
            time.sleep(max(0.0, started + 60 * minute - time.monotonic()))
            elapsed = time.monotonic() - started
            fds, zombies, children, rss = proc_figures(daemon.pid)
            done = line_count(work / "runs.log")
            # The first pass runs at once, then one every INTERVAL passes of a
            # second each (a pass costs microseconds, so the drift is small);
            # runs under way at this moment count as due but not done.
            wall_due = checks * (int(elapsed // INTERVAL) + 1)
            notes = line_count(work / "notes.log")
            state_kb = (work / "state.json").stat().st_size // 1024 if (work / "state.json").exists() else 0
            text = (work / "daemon.log").read_bytes().decode("utf-8", "replace")
            due = text.count(" Running check: ")
            # The last line may be half written at this moment: only whole lines count.
            other = sum(1 for l in text[:text.rfind("\n") + 1].splitlines()[1:]
                        if l and not any(k in l for k in ROUTINE))
            with load.lock:
                ok, err = load.counts["ok"], load.counts["error"]
            print(f"{minute:3d} {fds:4d} {zombies:8d} {children:9d} {rss:7d} {done:10d} {due:9d} {wall_due:9d} "
                  f"{notes:6d} {state_kb:9d} {ok:8d} {err:9d} {other:16d}  {os.getloadavg()[0]:.1f}")
            sys.stdout.flush()
            if daemon.poll() is not None:
                print(f"the daemon ended with {daemon.returncode}")
                break
    finally:
        load.finish()
        if daemon.poll() is None:
            daemon.send_signal(signal.SIGTERM)
            daemon.wait(15)
        log.close()
        other = [l for l in (work / "daemon.log").read_text(errors="replace").splitlines()[1:]
                 if not any(k in l for k in ROUTINE)]
        print("log lines other than runs and changes (first 10):")
        for l in other[:10]:
            print("  " + l)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
