"""The examples/ configuration with Debian's real monitoring plugins, and the
two example notifiers (change log and webhook)."""
import json
import os
import shutil
import subprocess
import threading
import urllib.request
from http.server import BaseHTTPRequestHandler, HTTPServer
from pathlib import Path

import pytest

from conftest import free_port, wait_until

EXAMPLES = Path(os.environ.get("KORVO_SOURCE", Path(__file__).resolve().parents[2])) / "examples"
PLUGINS = Path("/usr/lib/nagios/plugins")

pytestmark = pytest.mark.skipif(not (PLUGINS / "check_dummy").exists(),
                                reason="monitoring-plugins-basic is not installed")


class Receiver(BaseHTTPRequestHandler):
    posts = []

    def do_POST(self):
        body = self.rfile.read(int(self.headers["Content-Length"]))
        Receiver.posts.append((self.path, self.headers["Content-Type"], body))
        self.send_response(204)
        self.end_headers()

    def log_message(self, *args):
        pass


@pytest.fixture
def receiver():
    server = HTTPServer(("127.0.0.1", 0), Receiver)
    Receiver.posts = []
    t = threading.Thread(target=server.serve_forever, daemon=True)
    t.start()
    yield server.server_address[1]
    server.shutdown()


def table(port):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/") as r:
        return {c["Name"]: c for c in json.loads(r.read())}


def by_hand(plugin, *args):
    return subprocess.run([str(PLUGINS / plugin), *args], capture_output=True).returncode


def test_examples_reach_the_status_their_plugins_report(daemon, receiver):
    port = free_port()
    for d in ("checks", "plugins", "notifiers"):
        shutil.rmtree(daemon.root / d)
        shutil.copytree(EXAMPLES / d, daemon.root / d, symlinks=True)
    config = (EXAMPLES / "config.ini").read_text().replace("port = 8080", f"port = {port}")
    daemon.config.write_text(config)
    http = daemon.checks / "korvo_http.ini"
    http.write_text(http.read_text().replace("-p 8080", f"-p {port}"))
    # Checks that must pass and must fail whatever the machine, one posting to the webhook.
    extra = {
        "load_pass": ("check_load", "-w $WARNING_THRESHOLD -c $CRITICAL_THRESHOLD", "1000,1000,1000", "2000,2000,2000"),
        "load_fail": ("check_load", "-w $WARNING_THRESHOLD -c $CRITICAL_THRESHOLD", "0,0,0", "0,0,0"),
        "disk_pass": ("check_disk", "-w $WARNING_THRESHOLD -c $CRITICAL_THRESHOLD -p /", "0%", "0%"),
        "disk_fail": ("check_disk", "-w $WARNING_THRESHOLD -c $CRITICAL_THRESHOLD -p /", "100%", "100%"),
    }
    for name, (plugin, arg, warn, crit) in extra.items():
        (daemon.checks / f"{name}.ini").write_text(
            f"[config]\nname = {name}\nplugin = {plugin}\nargument = {arg}\nwarningThreshold = {warn}\n"
            f"criticalThreshold = {crit}\ninterval = 1h\n"
            f"notify = webhook http://127.0.0.1:{receiver}/hook/{name}\n")
    names = ["load", "disk_root", "procs", "users", "dummy", "korvo_http", *extra]
    daemon.state.write_text(json.dumps([{"Name": n, "Counter": 100000, "Output": "pending"} for n in names]))
    daemon.port = port
    daemon.start(http=True)
    daemon.wait_for_log("^Running check: korvo_http$")

    def settled():
        t = table(port)
        return t if all(t[n]["Output"] != "pending" for n in names) else None
    t = wait_until(settled, 30, what="every example check to run")
    status = {n: t[n]["CurrentStatus"] for n in names}

    assert status["dummy"] == 1 and t["dummy"]["Output"].startswith("WARNING: demo warning")
    assert status["korvo_http"] == 0, t["korvo_http"]["Output"]
    assert (status["load_pass"], status["load_fail"]) == (0, 2), (t["load_pass"], t["load_fail"])
    assert (status["disk_pass"], status["disk_fail"]) == (0, 2)
    assert status["disk_root"] == by_hand("check_disk", "-w", "10%", "-c", "5%", "-p", "/")
    assert status["procs"] == by_hand("check_procs", "-w", "400", "-c", "800")
    assert status["users"] == by_hand("check_users", "-w", "5", "-c", "10")
    assert t["load"]["Output"].startswith("LOAD ")

    # The example configuration serves the status page.
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/ui") as r:
        assert r.headers["Content-Type"] == "text/html; charset=utf-8" and b"<title>Korvo</title>" in r.read()

    # The change-log notifier wrote the dummy check's change to its log.
    changes = daemon.root / "korvo-changes.log"
    wait_until(lambda: changes.exists() and "check=dummy status=1" in changes.read_text(), 10,
               what="the change log line")

    # The failing checks posted their change to the webhook as JSON.
    wait_until(lambda: len(Receiver.posts) >= 2, 10, what="two webhook posts")
    posts = {p: (ctype, json.loads(body)) for p, ctype, body in Receiver.posts}
    ctype, body = posts["/hook/disk_fail"]
    assert ctype == "application/json"
    assert body["check"] == "disk_fail" and body["status"] == 2 and body["state"] == "CRITICAL"
    assert body["message"].startswith("DISK CRITICAL")
