"""The soak run's driver (see bench/soak): lays out the checks, starts the
daemon and a modest HTTP load, and prints one line of figures a minute.

Usage: python3 bench/soak.py KORVO_BIN MINUTES CHECKS [--delivery]
"""
import http.client
import os
import random
import re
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
# With --delivery: a failing notifier run, and each notification held back or
# kept for later, are logged too; they are counted in the account instead.
DELIVERY_ROUTINE = ("Notification for check ", "Command is: ", "Unable to launch alert exit status 1")
RETRY_WAIT = 2  # seconds, the first wait of the outbox
FLAP_WINDOW = 60  # seconds


def lay_out_delivery(work: Path, checks: int):
    """Replaces the checks of lay_out with a mix: a few parent checks whose
    status changes every 30 s, children depending on them that change every
    20 s (so that a parent often recovers while a child's change waits), checks that flap in bursts (flipping for a minute, then quiet for two)
    and plain flipping checks; a notifier that fails every third run."""
    soak = work / "plugins" / "soak"
    soak.write_text(f"""#!/bin/sh
echo "$PLUGIN_NAME" >> {work}/runs.log
f={work}/flip/$PLUGIN_NAME
n=0
[ -e "$f" ] && read -r n < "$f"
echo $((n + 1)) > "$f"
case "$1" in
  *) [ -e {work}/settle ] && set -- ok;;
esac
case "$1" in
  ok) s=0;;
  parent) s=$(( (n / 6) % 2 ));;
  child) s=$(( ((n + 1) / 4) % 2 ));;
  burst) if [ $((n % 36)) -lt 12 ]; then s=$((n % 2)); else s=0; fi;;
  *) s=$((n % 2));;
esac
if [ "$s" = 0 ]; then echo "OK - all good | value=1"; exit 0; fi
echo "WARNING - value high | value=9"; exit 1
""")
    soak.chmod(0o755)
    # One counter for all runs, under a lock: run n fails when n is a
    # multiple of 3. A run that succeeds records itself in delivered.log.
    note = work / "notifiers" / "note"
    note.write_text(f"""#!/bin/sh
exec 9>>{work}/notify.lock
flock 9
n=0
[ -e {work}/notify.count ] && read -r n < {work}/notify.count
n=$((n + 1))
echo $n > {work}/notify.count
flock -u 9
line="$n $NAME $STATUS late=${{LATE:-0}} flapping=${{FLAPPING:--}} after_silence=${{AFTER_SILENCE:-0}}"
if [ $((n % 3)) = 0 ]; then echo "$line" >> {work}/failed.log; exit 1; fi
echo "$line" >> {work}/delivered.log
""")
    note.chmod(0o755)
    for old in (work / "checks").iterdir():
        old.unlink()
    parents = max(2, checks // 20)
    kinds = {"parent": 0, "child": 0, "burst": 0, "flip": 0}
    for i in range(checks):
        extra = ""
        if i < parents:
            kind = "parent"
        elif (i - parents) % 10 < 4:
            kind = "child"
            extra = f"dependsOn = check{(i - parents) % parents:04d}\n"
        elif (i - parents) % 10 < 7:
            kind = "burst"
            extra = f"flapChanges = 4\nflapWindow = {FLAP_WINDOW}s\n"
        else:
            kind = "flip"
        kinds[kind] += 1
        (work / "checks" / f"check{i:04d}.ini").write_text(
            f"[config]\nname = check{i:04d}\nplugin = soak\nargument = {kind}\n"
            f"interval = {INTERVAL}s\ndescription = Soak check {i}\nnotify = note\n{extra}")
    with open(work / "config.ini", "a") as f:
        f.write(f"apiPath = /api\nmetricsPath = /metrics\nnotifyRetryFor = 10m\nnotifyRetryWait = {RETRY_WAIT}s\n")
    return kinds


def metrics(port):
    """{name or (name, reason): value} of the notification series."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    conn.request("GET", "/metrics")
    text = conn.getresponse().read().decode()
    conn.close()
    out = {}
    for line in text.splitlines():
        if line.startswith("korvo_notifications_suppressed_total{"):
            reason = re.search(r'reason="([^"]*)"', line).group(1)
            out[reason] = out.get(reason, 0) + float(line.rsplit(" ", 1)[1])
        elif line.startswith(("korvo_outbox_entries ", "korvo_notifications_", "korvo_notifier_")):
            name, value = line.rsplit(" ", 1)
            out[name] = float(value)
    return {k: int(v) for k, v in out.items()}


def account(work: Path, port: int, text: str):
    """The notifications, from the log, the notifier's files and the metrics."""
    m = metrics(port)
    delivered = (work / "delivered.log").read_text().splitlines() if (work / "delivered.log").exists() else []
    failed = (work / "failed.log").read_text().splitlines() if (work / "failed.log").exists() else []
    late_runs = sum(1 for l in delivered + failed if " late=1 " in l)
    a = {
        "changes": text.count("Status of check "),
        "runs": len(delivered) + len(failed),
        "delivered": len(delivered),
        "on_time": sum(1 for l in delivered if " late=1 " not in l),
        "late": sum(1 for l in delivered if " late=1 " in l),
        "failed_first": sum(1 for l in failed if " late=1 " not in l),
        "failed_retry": sum(1 for l in failed if " late=1 " in l),
        "flap_start": sum(1 for l in delivered + failed if " flapping=1 " in l and " late=1 " not in l),
        "flap_end": sum(1 for l in delivered + failed if " flapping=0 " in l and " late=1 " not in l),
        "parent": m.get("parent", 0),
        "flapping": m.get("flapping", 0),
        "silenced": m.get("silenced", 0) + m.get("acknowledged", 0),
        "retrying": m.get("retrying", 0),
        "given_up": m.get("korvo_notifications_given_up_total", 0),
        "dropped": m.get("korvo_notifications_dropped_total", 0),
        "late_metric": m.get("korvo_notifications_delivered_late_total", 0),
        "outbox": m.get("korvo_outbox_entries", 0),
        "late_runs": late_runs,
    }
    first = a["runs"] - late_runs
    # A change of a check whose notifier still has one in the outbox is
    # queued behind it without a run of its own, and counted as retrying.
    a["queued"] = a["retrying"] - a["failed_first"]
    held = a["parent"] + a["flapping"] + a["silenced"]
    # First runs not made for a change: the flapping-ended notices, and the
    # notifications sent when a parent is OK again (they carry no mark).
    a["released"] = first + a["queued"] - (a["changes"] - held) - a["flap_end"]
    return a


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


NOTE_KEYS = ("outbox", "changes", "runs", "delivered", "on_time", "late", "failed_first", "failed_retry",
             "flap_start", "flap_end", "parent", "flapping", "silenced", "retrying", "queued", "released",
             "given_up", "dropped")


def settle(work: Path, port: int):
    """At the end: every check turns OK and stays so; once the outbox is
    empty and nothing has changed for a flapping window (so that the
    flapping-ended notices have come), or after 4 minutes, the account is
    taken and checked."""
    (work / "settle").touch()
    started = time.monotonic()
    changes = runs = None
    changed = ran = time.monotonic()
    while time.monotonic() - started < 240:
        time.sleep(2)
        text = (work / "daemon.log").read_bytes().decode("utf-8", "replace")
        text = text[:text.rfind("\n") + 1]
        a = account(work, port, text)
        now = time.monotonic()
        if a["changes"] != changes:
            changes, changed = a["changes"], now
        if a["runs"] != runs:
            runs, ran = a["runs"], now
        if a["outbox"] == 0 and now - changed > FLAP_WINDOW + 2 * INTERVAL and now - ran > 2 * INTERVAL:
            break
    print(f"settled: all checks OK from then on, account taken {time.monotonic() - started:.0f} s later")
    print("account at the end:")
    outbox = a["retrying"] == a["late_metric"] + a["given_up"] + a["dropped"] + a["outbox"]
    print(f"  kept in the outbox {a['retrying']} = delivered late {a['late_metric']} + given up {a['given_up']} "
          f"+ dropped {a['dropped']} + still waiting {a['outbox']}: {'balances' if outbox else 'DOES NOT balance'}")
    late = a["late"] == a["late_metric"]
    print(f"  late deliveries the notifier recorded {a['late']} = the daemon's count {a['late_metric']}: "
          f"{'yes' if late else 'NO'}")
    runs = a["late_runs"] == a["late"] + a["failed_retry"]
    print(f"  retry runs {a['late_runs']} = late deliveries {a['late']} + retries failed again "
          f"{a['failed_retry']}: {'yes' if runs else 'NO'}")
    held = a["parent"] + a["flapping"] + a["silenced"]
    told = a["changes"] - held
    print(f"  changes {a['changes']} = held back {held} (parent {a['parent']}, flapping {a['flapping']}, "
          f"silenced {a['silenced']}) + told {told}")
    first = a["runs"] - a["late_runs"]
    print(f"  first runs {first} + queued behind the outbox {a['queued']} = told {told} + flapping ended "
          f"{a['flap_end']} + sent after a parent recovered {a['released']}")
    released = 0 <= a["released"] <= a["parent"] and a["queued"] >= 0
    print(f"  sent after a parent recovered {a['released']} lies within 0..held for a parent {a['parent']}: "
          f"{'yes' if released else 'NO'}")
    ok = outbox and late and runs and released
    print(f"account {'balances' if ok else 'DOES NOT balance'}: every notification delivered "
          f"({a['delivered']}), waiting ({a['outbox']}) or not sent with a reason" if ok else
          "account DOES NOT balance")


def main():
    korvo, minutes, checks = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    delivery = sys.argv[4:] == ["--delivery"]
    if sys.argv[4:] and not delivery:
        sys.exit(f"unknown option {sys.argv[4]}; usage: bench/soak [MINUTES] [CHECKS] [--delivery]")
    routine = ROUTINE + (DELIVERY_ROUTINE if delivery else ())
    work = Path(tempfile.mkdtemp(prefix="korvo-soak-"))
    port = free_port()
    lay_out(work, checks, port)
    kinds = lay_out_delivery(work, checks) if delivery else None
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
        if delivery:
            print(f"delivery: {kinds['parent']} parents changing every 30 s, {kinds['child']} children changing every 20 s "
                  f"depending on them, {kinds['burst']} flapping in bursts (flapChanges 4, flapWindow {FLAP_WINDOW}s), "
                  f"{kinds['flip']} plain; notifier fails every 3rd run; notifyRetryFor 10m, "
                  f"notifyRetryWait {RETRY_WAIT}s")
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
            notes = line_count(work / ("delivered.log" if delivery else "notes.log"))
            state_kb = (work / "state.json").stat().st_size // 1024 if (work / "state.json").exists() else 0
            text = (work / "daemon.log").read_bytes().decode("utf-8", "replace")
            due = text.count(" Running check: ")
            # The last line may be half written at this moment: only whole lines count.
            other = sum(1 for l in text[:text.rfind("\n") + 1].splitlines()[1:]
                        if l and not any(k in l for k in routine))
            with load.lock:
                ok, err = load.counts["ok"], load.counts["error"]
            print(f"{minute:3d} {fds:4d} {zombies:8d} {children:9d} {rss:7d} {done:10d} {due:9d} {wall_due:9d} "
                  f"{notes:6d} {state_kb:9d} {ok:8d} {err:9d} {other:16d}  {os.getloadavg()[0]:.1f}")
            if delivery:
                a = account(work, port, text)
                print("    notes: " + "  ".join(f"{k} {a[k]}" for k in NOTE_KEYS))
            sys.stdout.flush()
            if daemon.poll() is not None:
                print(f"the daemon ended with {daemon.returncode}")
                break
        if delivery and daemon.poll() is None:
            settle(work, port)
    finally:
        load.finish()
        if daemon.poll() is None:
            daemon.send_signal(signal.SIGTERM)
            daemon.wait(15)
        log.close()
        other = [l for l in (work / "daemon.log").read_text(errors="replace").splitlines()[1:]
                 if not any(k in l for k in routine)]
        print("log lines other than runs and changes (first 10):")
        for l in other[:10]:
            print("  " + l)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
