"""Driver of bench/metrics: starts the daemon on 1,000 checks and measures its
CPU per request for the whole table and for a scrape, in alternating rounds."""
import os
import re
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

from benchlib import free_port, wait_for_port

KORVO, PER_ROUND, ROUNDS = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
CHECKS = 1000
TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime, stime


def fetch(sock, path, buf, gzip=False):
    """One GET on a keep-alive connection; the body's length."""
    extra = "Accept-Encoding: gzip\r\n" if gzip else ""
    sock.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n{extra}\r\n".encode())
    data = b""
    while b"\r\n\r\n" not in data:
        data += sock.recv(65536)
    head, rest = data.split(b"\r\n\r\n", 1)
    length = int(re.search(rb"Content-Length: (\d+)", head).group(1))
    got = len(rest)
    view = memoryview(buf)
    while got < length:
        got += sock.recv_into(view, min(len(buf), length - got))
    return length


def round_cpu(pid, port, path, buf, gzip=False):
    with socket.create_connection(("127.0.0.1", port)) as sock:
        fetch(sock, path, buf, gzip)
        before = cpu_seconds(pid)
        for _ in range(PER_ROUND):
            fetch(sock, path, buf, gzip)
        return (cpu_seconds(pid) - before) / PER_ROUND


# The reference: a status line without performance data, which gives the
# exposition as it was before performance data became series. Beside it the
# same line with five items, as check_load and check_disk print them.
TEXT = "OK - load average 0.42, 0.37, 0.30"
FIVE = (TEXT + " | load1=0.420;5.000;10.000;0; load5=0.370;5.000;10.000;0; load15=0.300;5.000;10.000;0; "
        "/=2643MB;5182;5782;0;6090 time=0.002471s;1;2;0;10")


def start_daemon(output):
    """A daemon on 1,000 checks whose plugin prints `output`, each run once."""
    work = Path(tempfile.mkdtemp())
    for d in ("checks", "plugins", "notifiers"):
        (work / d).mkdir()
    plugin = work / "plugins" / "trivial"
    plugin.write_text(f"#!/bin/sh\necho '{output}'\n")
    plugin.chmod(0o755)
    for i in range(CHECKS):
        (work / "checks" / f"check{i:03}.ini").write_text(
            f"[config]\nname = check{i:03}\nplugin = trivial\nargument = -w 5 -c 10\ninterval = 1h\n"
            f"description = Load average on host {i:03}\nnotify = mail admin\n")
    port = free_port()
    (work / "config.ini").write_text(
        f"[main]\nconfigs = {work}/checks\nplugins = {work}/plugins\nnotifiers = {work}/notifiers\n"
        f"stateFile = {work}/state.json\naddress = 127.0.0.1\nport = {port}\nmetricsPath = /metrics\n")
    log = open(work / "daemon.log", "wb")
    daemon = subprocess.Popen([KORVO], env={"CONFIG_PATH": str(work / "config.ini"), "PATH": "/usr/bin:/bin"},
                              stderr=log)
    wait_for_port(port, timeout=20)
    # Every check runs once, brought forward through its counter.
    for i in range(CHECKS):
        urllib.request.urlopen(urllib.request.Request(
            f"http://127.0.0.1:{port}/?check=check{i:03}&counter=99999", method="POST")).read()
    deadline = time.monotonic() + 60
    while True:
        body = urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics").read().decode()
        if len(re.findall(r"^korvo_check_runs_total\{.*\} 1$", body, re.M)) == CHECKS:
            break
        if time.monotonic() > deadline:
            raise SystemExit("the checks did not all run")
        time.sleep(0.5)
    return daemon, port, log


def main():
    daemons = []
    try:
        daemons.append(start_daemon(TEXT))
        daemons.append(start_daemon(FIVE))
        (daemon, port, _), (daemon5, port5, _) = daemons
        time.sleep(1)
        buf = bytearray(1 << 20)
        sizes = {}
        with socket.create_connection(("127.0.0.1", port)) as sock:
            sizes["table"] = fetch(sock, "/", buf)
            sizes["scrape"] = fetch(sock, "/metrics", buf, gzip=True)
            sizes["plain"] = fetch(sock, "/metrics", buf)
        with socket.create_connection(("127.0.0.1", port5)) as sock:
            sizes["scrape5"] = fetch(sock, "/metrics", buf, gzip=True)
            sizes["plain5"] = fetch(sock, "/metrics", buf)
        print(f"checks: {CHECKS}; whole-table reply {sizes['table']} bytes; scrape {sizes['scrape']} bytes "
              f"gzipped ({sizes['plain']} bytes plain); with five performance data items per check "
              f"{sizes['scrape5']} bytes gzipped ({sizes['plain5']} plain); {PER_ROUND} requests per round, "
              f"{ROUNDS} rounds of each, alternating")
        print(f"machine load: {' '.join(Path('/proc/loadavg').read_text().split()[:3])} on {os.cpu_count()} cores")
        # A scrape as Prometheus sends it (Accept-Encoding: gzip), and one
        # without gzip, as curl sends it.
        table, scrape, plain, scrape5, plain5 = [], [], [], [], []
        for _ in range(ROUNDS):
            table.append(round_cpu(daemon.pid, port, "/", buf))
            scrape.append(round_cpu(daemon.pid, port, "/metrics", buf, gzip=True))
            plain.append(round_cpu(daemon.pid, port, "/metrics", buf))
            scrape5.append(round_cpu(daemon5.pid, port5, "/metrics", buf, gzip=True))
            plain5.append(round_cpu(daemon5.pid, port5, "/metrics", buf))
        t, s, p, s5, p5 = (statistics.median(x) for x in (table, scrape, plain, scrape5, plain5))

        def show(label, median, rounds):
            print(f"daemon CPU per {label:<34} {median * 1e6:4.0f} us (rounds: "
                  f"{', '.join(f'{x * 1e6:.0f}' for x in rounds)})")
        show("whole-table reply:", t, table)
        show("scrape (gzip):", s, scrape)
        show("scrape without gzip:", p, plain)
        show("scrape (gzip), five items a check:", s5, scrape5)
        show("same without gzip:", p5, plain5)
        print(f"scrape / whole table: {s / t:.2f}x   (target <= 1.0x); without gzip {p / t:.2f}x")
        print(f"scrape with five items / without: {s5 / s:.2f}x   (target <= 2.0x); without gzip {p5 / p:.2f}x")
    finally:
        for daemon, _, log in daemons:
            daemon.kill()
            daemon.wait()
            log.close()


main()
