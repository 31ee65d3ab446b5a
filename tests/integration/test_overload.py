"""More checks than the machine can run: under a small open-file limit only a
few commands run at once, and plugins that hold their slot for a second make
the checks fall due twice as fast as they can start. Each check keeps at most
one run waiting; the rest are skipped, counted and reported once a minute, and
every check still runs. A load that fits skips nothing and changes nothing."""
import math
import os
import re
import resource
import socket
import time

from conftest import free_port, wait_until

# The daemon's descriptor budget (core/descriptor_budget.hpp): 64 for itself,
# maxConnections for the service, three for each command running at once.
COMMANDS = 4
MAX_CONNECTIONS = 16
OPEN_FILES = 64 + MAX_CONNECTIONS + 3 * COMMANDS
INTERVAL = 5
OVERLOAD_LINE = re.compile(r"^Overloaded: (\d+) runs of (\d+) checks skipped in the last minute; "
                           r"the machine cannot run every check on its interval$")
SAMPLE = re.compile(r'^([a-z_]+)(\{[^}]*\})? (\S+)$')


def small_open_file_limit():
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (OPEN_FILES, hard))


def get(port, path):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n".encode())
        out = b""
        while chunk := s.recv(65536):
            out += chunk
    head, _, body = out.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200"), head
    return body


def metrics(port):
    """{name: {labels: value}} of the exposition."""
    out = {}
    for line in get(port, "/metrics").decode().splitlines():
        m = SAMPLE.match(line)
        if m:
            out.setdefault(m.group(1), {})[m.group(2) or ""] = float(m.group(3))
    return out


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))


def start(daemon, checks):
    """`checks` checks every INTERVAL s, each holding a command slot for a
    second and writing the time it started to runs.log."""
    runs_log = daemon.root / "runs.log"
    daemon.add_script(daemon.plugins, "hold",
                      f'echo "$PLUGIN_NAME $(cut -d" " -f1 /proc/uptime)" >> {runs_log}; sleep 1; echo held\n')
    for i in range(checks):
        daemon.add_check(f"c{i:03d}", f"[config]\nname = c{i:03d}\nplugin = hold\ninterval = {INTERVAL}s\n")
    daemon.write_config(port=free_port(), maxConnections=str(MAX_CONNECTIONS), metricsPath="/metrics",
                        dashboardPath="/ui")
    # AddressSanitizer keeps freed memory aside (up to 256 MB) to catch late
    # uses; that would pass for growth here, so this daemon frees at once.
    asan = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=0"]))
    daemon.start(env={"ASAN_OPTIONS": asan}, http=True, preexec_fn=small_open_file_limit)
    return runs_log


def run_times(runs_log):
    """{check name: [uptime seconds of each run's start]}."""
    runs = {}
    if runs_log.exists():
        for line in runs_log.read_text().splitlines():
            name, t = line.split()
            runs.setdefault(name, []).append(float(t))
    return runs


def uptime():
    with open("/proc/uptime") as f:
        return float(f.read().split()[0])


def test_overload_skips_runs_keeps_the_queue_flat_and_runs_every_check(daemon):
    checks = 40  # 8 runs due a second against about 4 started
    runs_log = start(daemon, checks)
    pid = daemon.proc.pid
    began = uptime()
    page_before = get(daemon.port, "/ui")

    # Two minutes, sampled every 5 s.
    waiting, rss = [], []
    t0 = time.monotonic()
    while time.monotonic() - t0 < 120:
        waiting.append(metrics(daemon.port)["korvo_commands_waiting"][""])
        rss.append((time.monotonic() - t0, rss_kb(pid)))
        time.sleep(5)
    m = metrics(daemon.port)
    now = uptime()

    # At most one waiting run per check: the queue never grows past the checks.
    assert max(waiting) <= checks, waiting
    # RSS after the first minute stays where it was (the queue's growth
    # would add about 4 runs a second).
    first = max(kb for t, kb in rss if 30 <= t < 60)
    last = max(kb for t, kb in rss if t >= 90)
    assert last - first <= 1024, rss

    skipped = m["korvo_check_runs_skipped_total"]
    assert len(skipped) == checks and sum(skipped.values()) > 0, skipped
    lines = [OVERLOAD_LINE.match(x) for x in daemon.messages() if x.startswith("Overloaded")]
    assert lines and all(lines), daemon.log_text()
    assert len(lines) <= 2  # at most one a minute
    assert int(lines[0].group(1)) <= sum(skipped.values())
    assert 0 < int(lines[0].group(2)) <= checks

    # Every check keeps running: a run waits behind at most one run of each
    # other check, so a check starts at least once every INTERVAL plus
    # ceil(checks / COMMANDS) run times (docs/performance.md).
    durations = m["korvo_check_duration_seconds_sum"]
    counts = m["korvo_check_duration_seconds_count"]
    run_time = sum(durations.values()) / sum(counts.values())
    bound = INTERVAL + math.ceil(checks / COMMANDS) * run_time
    runs = run_times(runs_log)
    assert len(runs) == checks
    for name, times in runs.items():
        gaps = [b - a for a, b in zip([began] + times, times + [now])]
        assert max(gaps) <= bound * 1.5 + 2, (name, gaps, bound)

    # The page says so at its top, and is otherwise the page it was.
    page = get(daemon.port, "/ui")
    assert b'id="overloaded"' not in page_before
    assert b'<div id="overloaded" class="bar" role="status"><span class="badge s-critical">OVERLOADED</span>' in page
    banner = re.search(rb'<div id="overloaded"[^\n]*</div>\n', page).group(0)
    assert page.replace(banner, b"") == page_before
    assert b" checks skipped in the last minute; the machine cannot run every check on its interval" in banner


def test_load_that_fits_skips_nothing_and_leaves_the_page_alone(daemon):
    checks = 10  # 2 runs due a second, all due in the same pass
    runs_log = start(daemon, checks)
    page_before = get(daemon.port, "/ui")
    wait_until(lambda: len(run_times(runs_log)) == checks
               and min(len(t) for t in run_times(runs_log).values()) >= 3,
               timeout=40, what="three runs of every check")
    m = metrics(daemon.port)
    assert set(m["korvo_check_runs_skipped_total"].values()) == {0.0}
    assert m["korvo_commands_waiting"][""] <= checks
    assert not [x for x in daemon.messages() if x.startswith("Overloaded")]
    assert get(daemon.port, "/ui") == page_before
    for times in run_times(runs_log).values():
        assert all(b - a < 2 * INTERVAL for a, b in zip(times, times[1:])), times
