"""Helpers for black-box tests: a daemon started on files in a temporary folder."""
import os
import re
import shlex
import signal
import socket
import subprocess
import time
from pathlib import Path

import pytest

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
        return wait_until(found, timeout, what=f"log line /{pattern}/ x{count}\n{self.log_text()}")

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
