"""The daemon's bounds against clients and plugins that take too much:
connection floods under a small open-file limit, header floods, endless
plugin output, and output held open past the time limit."""
import json
import os
from collections import Counter
import resource
import socket
import time
import urllib.request

from conftest import free_port, wait_until

LIMIT_LINE = "HTTP connections reached the limit of "
ROUTINE = ("Running check: ", "Loaded config file: ", "Unable to load state from file: ")


def proc_fds(pid):
    """What the daemon's descriptors point at; one closed while listing is left out."""
    out = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            out.append(os.readlink(f"/proc/{pid}/fd/{fd}"))
        except FileNotFoundError:
            pass
    return sorted(out)


def holds_no_more_than(pid, before):
    """The daemon's descriptors beyond those in `before`; a connection that was
    still closing when `before` was listed may have gone since, which is fine."""
    return sorted((Counter(proc_fds(pid)) - Counter(before)).elements())


def kb(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError(field)


def children(pid):
    """{pid: state letter} of the daemon's children."""
    out = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    stat = f.read()
            except OSError:
                continue
            fields = stat[stat.rindex(")") + 2:].split()
            if int(fields[1]) == pid:
                out[int(entry)] = fields[0]
    return out


def accept_queue(port):
    """Connections waiting for the daemon's accept on `port` (the receive
    queue of the listening socket in /proc/net/tcp)."""
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if int(fields[1].split(":")[1], 16) == port and fields[3] == "0A":
                return int(fields[4].split(":")[1], 16)
    raise AssertionError(f"no listener on {port}")


def unread_bytes(port):
    """Bytes waiting in the receive queues of the connections the daemon
    accepted on `port` (/proc/net/tcp: local port, then tx:rx queues)."""
    total = 0
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if int(fields[1].split(":")[1], 16) == port and fields[3] == "01":
                total += int(fields[4].split(":")[1], 16)
    return total


def get(daemon, path, timeout=5):
    with urllib.request.urlopen(f"http://127.0.0.1:{daemon.port}{path}", timeout=timeout) as r:
        return r.status, r.read()


def post(daemon, path):
    req = urllib.request.Request(f"http://127.0.0.1:{daemon.port}{path}", method="POST")
    with urllib.request.urlopen(req, timeout=5) as r:
        return r.status, r.read()


def unexpected_log_lines(daemon):
    return [m for m in daemon.messages()[1:] if m and not m.startswith(ROUTINE) and not m.startswith(LIMIT_LINE)]


class OpenFileLimit:
    """Runs the daemon under `ulimit -n` of `daemon_soft` while this process
    may hold `own_soft` descriptors itself."""

    def __init__(self, daemon_soft, own_soft):
        self.daemon_soft = daemon_soft
        self.own_soft = own_soft

    def __enter__(self):
        self.saved = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (self.daemon_soft, self.saved[1]))
        return self

    def raise_own(self):
        hard = max(self.saved[1], self.own_soft)
        resource.setrlimit(resource.RLIMIT_NOFILE, (self.own_soft, hard))

    def __exit__(self, *exc):
        resource.setrlimit(resource.RLIMIT_NOFILE, self.saved)


def check_runs(path):
    """{check name: [monotonic seconds of each run]} from the plugins' log."""
    runs = {}
    for line in path.read_text().splitlines():
        name, t = line.split()
        runs.setdefault(name, []).append(float(t))
    return runs


def test_connection_floods_never_starve_the_checks(daemon):
    """Under ulimit -n 1024: 1,100, then 5,000 idle connections held while
    20 checks run every 5 s. Every check keeps its cadence, a new client is
    answered within a second, the log says only that the cap was reached, and
    all descriptors come back afterwards."""
    runs_log = daemon.root / "runs.log"
    daemon.add_script(daemon.plugins, "tick",
                      f'echo "$PLUGIN_NAME $(cut -d" " -f1 /proc/uptime)" >> {runs_log}; echo ok\n')
    for i in range(20):
        daemon.add_check(f"c{i:02d}", f"[config]\nname = c{i:02d}\nplugin = tick\ninterval = 5s\n")
    with OpenFileLimit(1024, 8192) as limits:
        daemon.start(http=True)
        limits.raise_own()
    pid = daemon.proc.pid
    wait_until(lambda: runs_log.exists() and len(check_runs(runs_log)) == 20, what="every check's first run")
    # The daemon's own descriptors at rest (no command running at that moment).
    def at_rest():
        before = children(pid)
        fds = proc_fds(pid)
        return fds if not before and not children(pid) else None
    rest = wait_until(at_rest, what="a moment without a running command")

    def uptime():
        with open("/proc/uptime") as f:
            return float(f.read().split()[0])

    def answer_time():
        t0 = time.monotonic()
        with socket.create_connection(("127.0.0.1", daemon.port), timeout=5) as s:
            s.sendall(b"GET /version HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            reply = b""
            while chunk := s.recv(4096):
                reply += chunk
        assert reply.startswith(b"HTTP/1.1 200") and b"Korvo, version: " in reply
        return time.monotonic() - t0

    def answered_within_a_second():
        # The daemon and this test share a loaded host (the sanitizer build
        # too): one slow answer is tried again, a daemon that does not answer
        # new clients fails both.
        took = [answer_time()]
        if took[0] >= 1.0:
            took.append(answer_time())
        latencies.extend(took)
        return took[-1] < 1.0

    latencies = []
    held = []
    try:
        for total, hold in ((1100, 30), (5000, 60)):
            while len(held) < total:
                held.append(socket.create_connection(("127.0.0.1", daemon.port), timeout=10))
            # The flood is in once the daemon has taken every connection off
            # its accept queue; from then on a new client is answered at once.
            wait_until(lambda: accept_queue(daemon.port) == 0, timeout=30, what="the flood accepted")
            start = uptime()
            end = start + hold
            while uptime() < end:
                assert answered_within_a_second(), latencies
                time.sleep(2)
            # Every check ran on cadence all through the window: a run every
            # 5 s, none missed (a missed run leaves a gap of 10 s; a loaded
            # host delays single plugins by a second or two).
            for name, times in check_runs(runs_log).items():
                inside = [t for t in times if start <= t <= end]
                assert len(inside) >= hold // 5 - 1, (total, name, inside)
                gaps = [b - a for a, b in zip(times, times[1:]) if b >= start]
                assert max(gaps) < 9.5, (total, name, gaps)
            # The connections' share of 1024: a quarter less the fixed 64.
            assert len([f for f in proc_fds(pid) if f.startswith("socket:")]) <= 192 + 1
    finally:
        for s in held:
            s.close()

    print(f"new clients answered in {min(latencies):.3f}-{max(latencies):.3f} s")
    assert unexpected_log_lines(daemon) == []
    assert len([m for m in daemon.messages() if m.startswith(LIMIT_LINE)]) >= 1
    # Afterwards the connections' descriptors are all back.
    wait_until(lambda: holds_no_more_than(pid, rest) == [], timeout=20,
               what=lambda: f"the descriptors at rest; beyond them: {holds_no_more_than(pid, rest)}")


def test_header_floods_cost_little_memory(daemon):
    """Request heads are bounded (431 beyond 64 KiB), and a head of tiny lines
    whose body never comes costs no more than the bytes it holds."""
    daemon.add_check("c", "[config]\nname = web\nplugin = none\ninterval = 1h\n")
    daemon.start(http=True)
    pid = daemon.proc.pid

    # A long query string and a large Cookie field still fit.
    target = "/?check=web&pad=" + "x" * 8000
    with socket.create_connection(("127.0.0.1", daemon.port), timeout=5) as s:
        s.sendall(f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: {'k=' + 'v' * 40000}\r\n"
                  "Connection: close\r\n\r\n".encode())
        assert s.recv(64).startswith(b"HTTP/1.1 200")

    # 1 MiB of tiny header lines, 8 connections: each gets 431.
    flood = b"GET / HTTP/1.1\r\n" + b"a:\r\n" * 262144
    for _ in range(8):
        with socket.create_connection(("127.0.0.1", daemon.port), timeout=10) as s:
            try:
                s.sendall(flood)
            except (BrokenPipeError, ConnectionResetError):
                pass  # the daemon answered and closed before taking it all
            assert s.recv(64).startswith(b"HTTP/1.1 431")

    # Just under the bound, with a body that never comes, held open.
    held_head = (b"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n" + b"a:\r\n" * 15000 + b"\r\n")
    # The daemon's steady state before measuring: the held head's path has run once too (under
    # qemu-user the RSS also holds the code translated for each path the first time it runs).
    with socket.create_connection(("127.0.0.1", daemon.port), timeout=10) as s:
        s.sendall(held_head)
        wait_until(lambda: unread_bytes(daemon.port) == 0, what="the daemon reading the first head")
    for _ in range(3):
        get(daemon, "/")
    before = kb(pid, "VmRSS")
    held = []
    try:
        for _ in range(8):
            s = socket.create_connection(("127.0.0.1", daemon.port), timeout=10)
            s.sendall(held_head)
            held.append(s)
        # The daemon has read every head (nothing waits in its sockets) before
        # the figure counts.
        wait_until(lambda: unread_bytes(daemon.port) == 0, what="the daemon reading every head")
        grown = kb(pid, "VmRSS") - before
        print(f"daemon RSS before {before} kB, with 8 held header floods +{grown} kB")
        assert grown < 2048, grown
    finally:
        for s in held:
            s.close()


def test_endless_output_is_capped(daemon):
    """A plugin that prints 200 MB: the daemon keeps 64 KiB of it in the
    record, the state file, the reply and the notifier's MESSAGE, logs the cut
    once, and its memory does not follow the output."""
    daemon.add_script(daemon.plugins, "chatty", "yes 0123456789abcdef | head -c 200000000; exit 2\n")
    daemon.add_script(daemon.notifiers, "measure",
                      f'printf "%s" "${{#MESSAGE}}" > {daemon.root}/message.tmp\n'
                      f'mv {daemon.root}/message.tmp {daemon.root}/message.len\n')
    daemon.add_check("c", "[config]\nname = chatty\nplugin = chatty\ninterval = 1h\nnotify = measure\n")
    daemon.start(http=True)
    pid = daemon.proc.pid
    get(daemon, "/")
    before = kb(pid, "VmRSS")
    assert post(daemon, "/?check=chatty&counter=100000")[0] == 200
    daemon.wait_for_log(r"^Check chatty wrote 200000000 bytes to standard output; the first 65536 are kept$",
                        timeout=60)
    wait_until(lambda: (daemon.root / "message.len").exists(), what="the notifier")
    peak = kb(pid, "VmHWM")
    print(f"daemon RSS before {before} kB, peak {peak} kB")
    assert peak - before < 10 * 1024, (before, peak)

    assert (daemon.root / "message.len").read_text() == "65536"
    _, body = get(daemon, "/?check=chatty")
    record = json.loads(body)
    assert record["CurrentStatus"] == 2 and record["Output"] == ("0123456789abcdef\n" * 4000)[:65536]
    saved = json.loads(daemon.state.read_text())
    assert saved[0]["Output"] == record["Output"]
    assert [m for m in daemon.messages() if "Unable to launch alert" in m] == []


def test_output_held_outside_the_group_ends_at_the_limit(daemon):
    """A helper that leaves the command's group and keeps stdout for 60 s: the
    run ends at the 3 s limit plus the one-second grace, as killed (-1), with
    no zombie and no descriptor left behind."""
    helper_pid = daemon.root / "helper.pid"
    daemon.write_config(execTimeoutSec="3", port=free_port())
    daemon.add_script(daemon.plugins, "detach",
                      f"echo partial; setsid sh -c 'echo $$ > {helper_pid}; exec sleep 60' & exit 0\n")
    daemon.add_check("c", "[config]\nname = detach\nplugin = detach\ninterval = 1h\n")
    daemon.start(http=True)
    pid = daemon.proc.pid
    rest = proc_fds(pid)
    try:
        assert post(daemon, "/?check=detach&counter=100000")[0] == 200
        daemon.wait_for_log(r"^Running check: detach$")
        started = time.monotonic()
        daemon.wait_for_log(r"^Status of check detach changed from 0 to -1$", timeout=20)
        took = time.monotonic() - started
        stamps = {m: t for t, m in daemon.stamped()}
        assert 3 <= stamps[f"Timeout running check {daemon.plugins}/detach"] - stamps["Running check: detach"] <= 5
        assert took < 6, took
        saved = json.loads(daemon.state.read_text())
        assert saved[0]["CurrentStatus"] == -1 and saved[0]["Output"] == "partial\n"
        # The change's notifier (the notifier directory itself, as no notify
        # entry is set) may still be starting; after it nothing is left, and a
        # shell left a zombie would stay here.
        wait_until(lambda: children(pid) == {}, what=f"no children: {children(pid)}")
        # The notifiers of the change come and go; then the
        # daemon holds what it held before the run.
        wait_until(lambda: holds_no_more_than(pid, rest) == [],
                   what=lambda: f"the descriptors before the run; beyond them: {holds_no_more_than(pid, rest)}")
        helper = int(helper_pid.read_text())
        assert os.path.exists(f"/proc/{helper}")  # out of reach, still running
    finally:
        if helper_pid.exists():
            try:
                os.kill(int(helper_pid.read_text()), 9)
            except ProcessLookupError:
                pass
