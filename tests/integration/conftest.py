"""Helpers for black-box tests: a daemon started on files in a temporary folder."""
import json
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import time
import urllib.parse
import urllib.request
from pathlib import Path

import pytest

from browser import start_chromium, stop_chromium

KORVO_BIN = os.environ.get("KORVO_BIN", str(Path(__file__).resolve().parents[2] / "build" / "korvo"))
# A cross-built daemon runs through the emulator this names (qemu-user).
EMULATOR = shlex.split(os.environ.get("KORVO_EMULATOR", ""))
KORVO_CMD = [*EMULATOR, KORVO_BIN]
# Passed on from the test run to every daemon: the sanitizers' options, and the
# switch that makes the daemon use the libraries' paths in place of its own
# mechanisms (CI runs the black-box tests once with it).
PASSED_ON = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "KORVO_LIBRARY_PATHS")
LOG_RE = re.compile(r"^(\d{4})/(\d{2})/(\d{2}) (\d{2}):(\d{2}):(\d{2}) (.*)$")


def emulation_artefact(reason):
    """Skips a test whose subject qemu-user does not reproduce faithfully, and says why."""
    return pytest.mark.skipif(bool(EMULATOR), reason=f"under emulation: {reason}")


def free_port():
    """A port no one holds on any address of either family: a daemon told to listen on every
    address takes the IPv6 side too, where another test's daemon may hold a port that is free on
    127.0.0.1."""
    if socket.has_ipv6:
        try:
            with socket.socket(socket.AF_INET6) as s:
                s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
                s.bind(("::", 0))
                return s.getsockname()[1]
        except OSError:
            pass
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def exchange(port, data, host="127.0.0.1", source=None, timeout=10):
    """Sends raw bytes (what a client library would clean up or refuse to send)
    from `source` and reads to EOF; b"" when the server resets the connection."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        if source:
            s.bind((source, 0))
        s.connect((host, port))
        try:
            s.sendall(data)
            out = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    return out
                out += chunk
        except (ConnectionResetError, BrokenPipeError):
            return b""


def wait_until(predicate, timeout=15.0, interval=0.05, what="condition"):
    """Polls `predicate` until it is true; `what` (a text, or a function giving
    one at the time of failure) names what was awaited."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    raise AssertionError(f"timed out after {timeout}s waiting for {what() if callable(what) else what}")


class Daemon:
    """One korvo process with its configuration laid out under `root`."""

    def __init__(self, root: Path):
        self.root = root
        self.checks = root / "checks"
        self.plugins = root / "plugins"
        self.notifiers = root / "notifiers"
        for d in (self.checks, self.plugins, self.notifiers):
            d.mkdir(exist_ok=True)
        self.state = root / "state.json"
        self.config = root / "config.ini"
        self.command = KORVO_CMD  # a test may run another copy of the binary
        self.proc = None
        self.stderr_path = root / "stderr.log"
        self.port = None

    def write_config(self, extra="", port=None, **keys):
        main = {
            "configs": str(self.checks),
            "plugins": str(self.plugins),
            "notifiers": str(self.notifiers),
            "stateFile": str(self.state),
            "address": "127.0.0.1",
            "port": str(port) if port is not None else "",
        }
        main.update(keys)
        body = "[main]\n" + "".join(f"{k} = {v}\n" for k, v in main.items() if v is not None)
        self.config.write_text(body + extra)

    def add_check(self, filename, text):
        (self.checks / filename).write_text(text)

    def add_script(self, folder: Path, name, body):
        p = folder / name
        p.write_text("#!/bin/sh\n" + body)
        p.chmod(0o755)
        return p

    def start(self, env=None, http=False, preexec_fn=None):
        if not self.config.exists():
            self.write_config(port=free_port() if http else None)
        if http and self.port is None:
            m = re.search(r"^port = (\d+)$", self.config.read_text(), re.M)
            self.port = int(m.group(1)) if m else None
        full_env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "CONFIG_PATH": str(self.config)}
        for k in PASSED_ON:
            if k in os.environ:
                full_env[k] = os.environ[k]
        if env is not None:
            full_env.update(env)
            full_env = {k: v for k, v in full_env.items() if v is not None}
        self.stderr_file = open(self.stderr_path, "ab")
        self.proc = subprocess.Popen(self.command, env=full_env, stdout=subprocess.PIPE,
                                     stderr=self.stderr_file, cwd=self.root, preexec_fn=preexec_fn)
        if http:
            self.wait_for_port()
        return self

    def wait_for_port(self, timeout=15.0):
        def ready():
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.5):
                    return True
            except OSError:
                return False
        wait_until(ready, timeout, what=f"port {self.port}")

    def log_text(self):
        return self.stderr_path.read_bytes().decode("utf-8", "replace")

    def messages(self):
        """Log messages without their time stamps, in order."""
        out = []
        for line in self.log_text().split("\n"):
            m = LOG_RE.match(line)
            out.append(m.group(7) if m else line)
        return out

    def stamped(self):
        """(seconds since the epoch, message) for every stamped log line."""
        out = []
        for line in self.log_text().split("\n"):
            m = LOG_RE.match(line)
            if m:
                t = time.mktime(tuple(int(g) for g in m.groups()[:6]) + (0, 0, -1))
                out.append((t, m.group(7)))
        return out

    def wait_for_log(self, pattern, count=1, timeout=15.0):
        rx = re.compile(pattern)

        def found():
            hits = [m for m in self.messages() if rx.search(m)]
            return hits if len(hits) >= count else None
        return wait_until(found, timeout, what=lambda: f"log line /{pattern}/ x{count}\n{self.log_text()}")

    def signal(self, sig=signal.SIGTERM):
        self.proc.send_signal(sig)

    def wait(self, timeout=15.0):
        try:
            return self.proc.wait(timeout)
        finally:
            self.stderr_file.close()

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if self.proc:
            self.stderr_file.close()


@pytest.fixture
def daemon(tmp_path):
    d = Daemon(tmp_path)
    yield d
    d.stop()


def prometheus_query(port, expr):
    """{instance: value} of an instant query; empty while Prometheus is not ready."""
    url = f"http://127.0.0.1:{port}/api/v1/query?" + urllib.parse.urlencode({"query": expr})
    try:
        with urllib.request.urlopen(url, timeout=5) as r:
            reply = json.load(r)
    except OSError:
        return {}
    assert reply["status"] == "success", reply
    return {s["metric"]["instance"]: float(s["value"][1]) for s in reply["data"]["result"]}


def _ready(port):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/-/ready", timeout=2) as r:
            return r.status == 200
    except OSError:
        return False


class _Servers:
    """Real programs a test starts in its temporary folder, stopped by their pid."""

    def __init__(self, tmp_path):
        self.tmp_path = tmp_path
        self.procs = []

    def folder(self, name):
        folder = self.tmp_path / (name if not (self.tmp_path / name).exists() else f"{name}-{len(self.procs)}")
        folder.mkdir()
        return folder

    def run(self, argv, folder, port):
        log = open(folder / "log", "wb")
        proc = subprocess.Popen(argv, stdout=log, stderr=log, cwd=folder)
        self.procs.append((proc, log))
        wait_until(lambda: _ready(port) or proc.poll() is not None, timeout=30,
                   what=lambda: f"{argv[0]} ready\n{(folder / 'log').read_text()}")
        assert proc.poll() is None, (folder / "log").read_text()
        return port

    def stop(self):
        for proc, log in self.procs:
            proc.kill()
            proc.wait()
            log.close()


@pytest.fixture
def prometheus(tmp_path):
    """Starts Debian's Prometheus on loopback, scraping `targets` every second
    and evaluating the rule files `rules` (copied beside its configuration)
    every second, sending alerts to the Alertmanager on port `alertmanager`."""
    servers = _Servers(tmp_path)

    def start(targets, rules=(), alertmanager=None):
        port = free_port()
        folder = servers.folder("prometheus")
        config = ("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n  evaluation_interval: 1s\n"
                  "scrape_configs:\n  - job_name: korvo\n    metrics_path: /metrics\n"
                  f"    static_configs:\n      - targets: {json.dumps(targets)}\n")
        if rules:
            for r in rules:
                shutil.copy(r, folder / Path(r).name)
            config += f"rule_files: {json.dumps([Path(r).name for r in rules])}\n"
        if alertmanager:
            config += ("alerting:\n  alertmanagers:\n    - static_configs:\n"
                       f"        - targets: ['127.0.0.1:{alertmanager}']\n")
        (folder / "prometheus.yml").write_text(config)
        return servers.run(
            [shutil.which("prometheus"), f"--config.file={folder / 'prometheus.yml'}",
             f"--storage.tsdb.path={folder / 'data'}", f"--web.listen-address=127.0.0.1:{port}",
             "--log.level=warn"], folder, port)

    yield start
    servers.stop()


@pytest.fixture
def alertmanager(tmp_path):
    """Starts Debian's Alertmanager on loopback on the configuration text it is
    given, without its cluster port."""
    servers = _Servers(tmp_path)

    def start(config):
        port = free_port()
        folder = servers.folder("alertmanager")
        (folder / "alertmanager.yml").write_text(config)
        return servers.run(
            [shutil.which("prometheus-alertmanager"), f"--config.file={folder / 'alertmanager.yml'}",
             f"--storage.path={folder / 'data'}", f"--web.listen-address=127.0.0.1:{port}",
             "--cluster.listen-address=", "--log.level=warn"], folder, port)

    yield start
    servers.stop()


# One headless Chromium for a module's page tests; CI must have it, elsewhere they skip without it.
@pytest.fixture(scope="module")
def browser():
    driver, reason = start_chromium()
    if driver is None:
        if os.environ.get("CI"):
            pytest.fail(f"CI must run the browser tests: {reason}")
        pytest.skip(reason)
    yield driver
    stop_chromium(driver)
