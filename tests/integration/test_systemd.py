"""Korvo under systemd: the notification messages on a socket that plays the
service manager's part, the watchdog, and the unit file."""
import os
import re
import shutil
import signal
import socket
import subprocess
import time
from pathlib import Path

import pytest

from conftest import KORVO_BIN, free_port, wait_until

SOURCE = Path(os.environ.get("KORVO_SOURCE", Path(__file__).resolve().parents[2]))


class Manager:
    """The service manager's end of NOTIFY_SOCKET."""

    def __init__(self, address):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(address)
        self.sock.settimeout(0.2)
        self.got = []  # (monotonic time, message)

    def drain(self):
        while True:
            try:
                self.got.append((time.monotonic(), self.sock.recv(4096).decode()))
            except socket.timeout:
                return

    def messages(self):
        self.drain()
        return [m for _, m in self.got]

    def wait_for(self, message, count=1, timeout=15):
        return wait_until(lambda: self.messages().count(message) >= count, timeout,
                          what=f"{message} x{count}, got {self.messages()}")


def test_ready_reloading_stopping_and_watchdog(daemon, tmp_path):
    d = daemon
    manager = Manager(str(tmp_path / "notify"))
    d.add_script(d.plugins, "ok", "exit 0\n")
    d.add_check("a.ini", "[config]\nname = a\nplugin = ok\n")
    d.write_config(port=free_port())
    d.start(http=True, env={"NOTIFY_SOCKET": str(tmp_path / "notify"), "WATCHDOG_USEC": "2000000"})

    manager.wait_for("READY=1")
    assert manager.messages()[0] == "READY=1"
    manager.wait_for("WATCHDOG=1", 3)

    d.signal(signal.SIGHUP)
    manager.wait_for("READY=1", 2)
    msgs = manager.messages()
    i = msgs.index("RELOADING=1")
    assert "READY=1" in msgs[i + 1:]

    # A loop that does not turn sends nothing; the watchdog would fire.
    d.signal(signal.SIGSTOP)
    time.sleep(0.3)
    manager.drain()
    stopped_at = time.monotonic()
    time.sleep(3)
    manager.drain()
    assert not [m for t, m in manager.got if t > stopped_at + 0.3], manager.got
    d.signal(signal.SIGCONT)
    count = manager.messages().count("WATCHDOG=1")
    manager.wait_for("WATCHDOG=1", count + 1)

    # About every second (half of WATCHDOG_USEC), not on every pass and not less.
    pings = [t for t, m in manager.got if m == "WATCHDOG=1" and t < stopped_at]
    gaps = [b - a for a, b in zip(pings, pings[1:])]
    assert gaps and min(gaps) > 0.5, gaps

    d.signal(signal.SIGTERM)
    assert d.wait() == 0
    manager.wait_for("STOPPING=1")


def test_ready_although_the_status_service_fails_and_abstract_socket(daemon):
    d = daemon
    name = f"korvo-test-{os.getpid()}-{time.monotonic_ns()}"
    manager = Manager("\0" + name)
    with socket.socket() as busy:
        busy.bind(("127.0.0.1", 0))
        busy.listen()
        d.write_config(port=busy.getsockname()[1])
        # WATCHDOG_PID names another process: no watchdog messages for us.
        d.start(env={"NOTIFY_SOCKET": "@" + name, "WATCHDOG_USEC": "1000000", "WATCHDOG_PID": "1"})
        manager.wait_for("READY=1")
        d.wait_for_log(r"address already in use")
    time.sleep(1.5)
    assert manager.messages() == ["READY=1"]


@pytest.mark.skipif(shutil.which("systemd-analyze") is None, reason="systemd-analyze is not installed")
def test_unit_file_verifies(tmp_path):
    unit = (SOURCE / "dist" / "korvo.service.in").read_text()
    assert re.search(r"^Type=notify$", unit, re.M)
    assert re.search(r"^ExecReload=/bin/kill -HUP \$MAINPID$", unit, re.M)
    assert re.search(r"^WatchdogSec=30s$", unit, re.M)
    # The installed paths, pointed at the built binary.
    bindir = Path(KORVO_BIN).resolve().parent
    unit = (unit.replace("@CMAKE_INSTALL_FULL_BINDIR@", str(bindir))
                .replace("@KORVO_CONFIG_DIR@", "/etc/korvo")
                .replace("@CMAKE_INSTALL_FULL_DATADIR@", "/usr/share"))
    path = tmp_path / "korvo.service"
    path.write_text(unit)
    r = subprocess.run(["systemd-analyze", "verify", "--man=no", str(path)], capture_output=True, text=True,
                       timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "korvo.service" not in r.stderr, r.stderr
