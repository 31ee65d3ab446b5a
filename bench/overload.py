"""The overload run's driver (see bench/overload): more checks than the machine
can run, and the one-check reply of the status service beside nginx serving
the same bytes, in the same run. Prints one line of figures every window.

Usage: python3 bench/overload.py KORVO_BIN SECONDS CHECKS
Environment: KORVO_BENCH_KEYS, extra `key = value` lines for [main] (to try a
key such as commandNice), separated by ";".

The comparison is kept fair: nginx runs one worker (the daemon serves on one
thread), both are started from this script and so share its session, and with
it the kernel's scheduling group (autogroup), with the daemon's plugins; wrk
asks each in turn for the same time. Below each line, what the kernel's
scheduler statistics (/proc/PID/task/*/schedstat) say of the two server
threads during their runs: CPU time per request, and how long a thread that
was ready to run waited for a CPU, per time slice it got.
"""
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

from benchlib import free_port, wait_for_port

INTERVAL = 5        # seconds between two runs of a check
WINDOW = 30         # seconds between two lines of figures
CONNECTIONS = 4     # wrk: one thread, a few connections
TICKS = os.sysconf("SC_CLK_TCK")
ONE = "check0500"   # the check whose JSON the one-check requests ask for

# Three lines, shell built-ins only: what a run costs is its two shells.
PLUGIN = """#!/bin/sh
read -r one five fifteen rest < /proc/loadavg
echo "OK - load average $one, $five, $fifteen | load1=$one;5;10"
"""

NGINX_CONF = """daemon off;
worker_processes 1;
pid {work}/nginx/nginx.pid;
error_log {work}/nginx/error.log;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  client_body_temp_path {work}/nginx/body;
  proxy_temp_path {work}/nginx/proxy;
  fastcgi_temp_path {work}/nginx/fastcgi;
  uwsgi_temp_path {work}/nginx/uwsgi;
  scgi_temp_path {work}/nginx/scgi;
  default_type text/plain;
  server {{
    listen 127.0.0.1:{port};
    root {work}/www;
  }}
}}
"""


def lay_out(work: Path, checks: int, port: int):
    for d in ("checks", "plugins", "notifiers", "www", "nginx"):
        (work / d).mkdir()
    plugin = work / "plugins" / "load"
    plugin.write_text(PLUGIN)
    plugin.chmod(0o755)
    for i in range(checks):
        (work / "checks" / f"check{i:04d}.ini").write_text(
            f"[config]\nname = check{i:04d}\nplugin = load\nargument = -w 5 -c 10\n"
            f"interval = {INTERVAL}s\ndescription = Load average on host {i}\nnotify = mail admin\n")
    extra = "".join(f"{kv.strip()}\n" for kv in os.environ.get("KORVO_BENCH_KEYS", "").split(";") if kv.strip())
    (work / "config.ini").write_text(
        f"[main]\nconfigs = {work}/checks\nplugins = {work}/plugins\nnotifiers = {work}/notifiers\n"
        f"stateFile = {work}/state.json\naddress = 127.0.0.1\nport = {port}\nmetricsPath = /metrics\n{extra}")


def get(port, path, timeout=30):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=timeout) as r:
        return r.read()


def metrics(port):
    """(runs done, runs skipped or None, commands waiting, runs ended by their
    time limit) from the daemon's metrics."""
    text = get(port, "/metrics").decode()
    runs = skipped = waiting = timeouts = 0
    has_skipped = False
    for line in text.splitlines():
        if line.startswith("korvo_check_runs_total"):
            runs += float(line.rsplit(" ", 1)[1])
        elif line.startswith("korvo_check_runs_skipped_total"):
            has_skipped = True
            skipped += float(line.rsplit(" ", 1)[1])
        elif line.startswith("korvo_commands_waiting "):
            waiting = float(line.rsplit(" ", 1)[1])
        elif line.startswith("korvo_check_timeouts_total"):
            timeouts += float(line.rsplit(" ", 1)[1])
    return int(runs), (int(skipped) if has_skipped else None), int(waiting), int(timeouts)


def rss_kb(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def cpu_seconds(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime, stime


def schedstat(pid):
    """(ns on a CPU, ns waiting on a run queue, time slices) of every thread of `pid`."""
    total = [0, 0, 0]
    for task in Path(f"/proc/{pid}/task").iterdir():
        for i, v in enumerate((task / "schedstat").read_text().split()):
            total[i] += int(v)
    return total


def nginx_worker(master):
    """The pid of nginx's one worker, once the master has started it."""
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        for entry in Path("/proc").iterdir():
            if entry.name.isdigit():
                try:
                    stat = (entry / "stat").read_text()
                except OSError:
                    continue
                if int(stat.rsplit(")", 1)[1].split()[1]) == master:
                    return int(entry.name)
        time.sleep(0.1)
    raise SystemExit("nginx started no worker within 20 s")


def ms(text):
    """wrk's latency text (812.00us, 3.21ms, 1.02s) in milliseconds."""
    m = re.fullmatch(r"([\d.]+)(us|ms|s|m)", text)
    value, unit = float(m.group(1)), m.group(2)
    return value * {"us": 0.001, "ms": 1.0, "s": 1000.0, "m": 60000.0}[unit]


class Wrk:
    """The requests, seconds and p99s of one server's wrk runs."""

    def __init__(self, url):
        self.url = url
        self.requests = 0
        self.seconds = 0.0
        self.p99s = []
        self.errors = 0
        self.sched = [0, 0, 0]  # schedstat of the server's threads over the runs

    def run(self, secs, pid):
        before = schedstat(pid)
        out = subprocess.run(["wrk", "-t1", f"-c{CONNECTIONS}", f"-d{secs}s", "--latency", self.url],
                             capture_output=True, text=True, timeout=secs + 30).stdout
        self.sched = [total + now - then for total, now, then in zip(self.sched, schedstat(pid), before)]
        m = re.search(r"(\d+) requests in ([\d.]+)(us|ms|s|m)", out)
        self.requests += int(m.group(1))
        self.seconds += ms(m.group(2) + m.group(3)) / 1000
        p99 = re.search(r"^\s+99%\s+(\S+)", out, re.M)
        if p99:
            self.p99s.append(ms(p99.group(1)))
        for key in ("Non-2xx or 3xx responses", "Socket errors"):
            e = re.search(rf"{key}: (.*)", out)
            if e:
                self.errors += sum(int(n) for n in re.findall(r"\d+", e.group(1)))

    def rate(self):
        return self.requests / self.seconds if self.seconds else 0.0


def main():
    korvo, seconds, checks = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    window = min(WINDOW, seconds)
    pairs = max(1, window // 10)
    run_secs = max(1, window // (2 * pairs))
    work = Path(tempfile.mkdtemp(prefix="korvo-overload-"))
    work.chmod(0o755)  # nginx's worker drops root rights and must read the file
    port, nport = free_port(), free_port()
    lay_out(work, checks, port)
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "CONFIG_PATH": str(work / "config.ini")}
    daemon = nginx = None
    try:
        with open(work / "daemon.log", "wb") as log:
            daemon = subprocess.Popen([korvo], env=env, stderr=log, stdout=subprocess.DEVNULL)
        wait_for_port(port, timeout=20)
        started = time.monotonic()
        # The bytes nginx serves: the check's reply once its first run is in.
        deadline = started + 120
        while b"Waiting for output" in (body := get(port, f"/?check={ONE}")):
            if time.monotonic() > deadline:
                raise SystemExit(f"{ONE} did not run within 120 s")
            time.sleep(0.5)
        (work / "www" / "one.json").write_bytes(body)
        (work / "www" / "one.json").chmod(0o644)
        (work / "nginx" / "nginx.conf").write_text(NGINX_CONF.format(work=work, port=nport))
        nginx = subprocess.Popen(["nginx", "-p", f"{work}/nginx", "-e", f"{work}/nginx/error.log",
                                  "-c", f"{work}/nginx/nginx.conf"], stdout=subprocess.DEVNULL)
        wait_for_port(nport, timeout=20)

        print(f"overload: {checks} checks every {INTERVAL} s (a three-line shell plugin), {seconds} s, "
              f"{os.cpu_count()} cores; one-check reply ({len(body)} bytes) by wrk -t1 -c{CONNECTIONS}, "
              f"korvo and nginx (1 worker, same bytes) alternating {run_secs} s each; work dir {work}")
        print("due: runs falling due per second; done: runs ended per second; skipped: korvo_check_runs_skipped_total; "
              "waiting: korvo_commands_waiting; timeouts: runs ended by their time limit; cpu: the daemon's CPU "
              "in the window")
        print("   s   due/s  done/s  skipped  waiting  timeouts  rss_kB  cpu%   korvo_rps   p99_ms   nginx_rps   p99_ms  ratio  load")
        sys.stdout.flush()
        worker = nginx_worker(nginx.pid)
        korvo_all, nginx_all = Wrk(f"http://127.0.0.1:{port}/?check={ONE}"), Wrk(f"http://127.0.0.1:{nport}/one.json")
        last_t, (last_runs, _, _, _) = time.monotonic(), metrics(port)
        last_cpu = cpu_seconds(daemon.pid)
        while time.monotonic() - started < seconds - 1:
            k, n = Wrk(korvo_all.url), Wrk(nginx_all.url)
            for _ in range(pairs):
                k.run(run_secs, daemon.pid)
                n.run(run_secs, worker)
            for w, all_ in ((k, korvo_all), (n, nginx_all)):
                all_.requests += w.requests
                all_.seconds += w.seconds
                all_.p99s += w.p99s
                all_.errors += w.errors
            now = time.monotonic()
            runs, skipped, waiting, timeouts = metrics(port)
            cpu = cpu_seconds(daemon.pid)
            print(f"{now - started:4.0f} {checks / INTERVAL:7.0f} {(runs - last_runs) / (now - last_t):7.1f} "
                  f"{'n/a' if skipped is None else skipped:>8} {waiting:8d} {timeouts:9d} {rss_kb(daemon.pid):7d} "
                  f"{100 * (cpu - last_cpu) / (now - last_t):5.0f} {k.rate():11.0f} {max(k.p99s):8.2f} "
                  f"{n.rate():11.0f} {max(n.p99s):8.2f} {k.rate() / n.rate():6.2f}  {os.getloadavg()[0]:.1f}")
            for name, w in (("korvo", k), ("nginx", n)):
                on, wait, slices = w.sched
                print(f"      {name}: {on / 1e3 / max(1, w.requests):.1f} us of CPU and {slices / max(1, w.requests):.2f} "
                      f"time slices per request, {wait / 1e6 / max(1, slices):.2f} ms waiting for a CPU per slice")
            sys.stdout.flush()
            last_t, last_runs, last_cpu = now, runs, cpu
            if daemon.poll() is not None:
                print(f"the daemon ended with {daemon.returncode}")
                break
        kp, np_ = statistics.median(korvo_all.p99s), statistics.median(nginx_all.p99s)
        print(f"whole run: korvo {korvo_all.rate():.0f} req/s, nginx {nginx_all.rate():.0f} req/s: "
              f"{korvo_all.rate() / nginx_all.rate():.2f}x (target >= 1.0x); p99 median of {len(korvo_all.p99s)} "
              f"runs of {run_secs} s: korvo {kp:.2f} ms, nginx {np_:.2f} ms (target: at most nginx's); "
              f"errors korvo {korvo_all.errors}, nginx {nginx_all.errors}")
    finally:
        for p in (nginx, daemon):
            if p is not None and p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
