"""The outbound push: a receiver of the test's own on loopback (plain HTTP, and
TLS with a CA made by openssl) gets the summary each interval and soon after a
change, and a receiver that hangs or cannot be trusted never holds the loop."""
import base64
import json
import socket
import ssl
import subprocess
import threading
import time
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

from conftest import KORVO_CMD, free_port, wait_until
from test_access import make_pki
from test_secure_module import SECURE_LIBRARIES, mapped_libraries

# The test-only floor: intervals and change pushes this short keep the file quick.
FAST = {"KORVO_PUSH_FLOOR": "1s"}


class Receiver:
    """An HTTP(S) server on loopback that records every push. With `hang` set
    it reads the request and never answers, noting when the daemon gives up."""

    def __init__(self, context=None):
        self.pushes = []  # (monotonic time, path, headers, body)
        self.closed = []  # monotonic times at which hung connections were closed by the peer
        self.hang = threading.Event()
        self.release = threading.Event()
        self.answer = 200
        receiver = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                receiver.pushes.append((time.monotonic(), self.path, dict(self.headers), json.loads(body)))
                if receiver.hang.is_set():
                    self.connection.settimeout(0.1)
                    while not receiver.release.is_set():
                        try:
                            if self.connection.recv(1) == b"":
                                receiver.closed.append(time.monotonic())
                                return
                        except socket.timeout:
                            continue
                        except OSError:
                            receiver.closed.append(time.monotonic())
                            return
                    return
                self.send_response(receiver.answer)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        if context:
            self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.release.set()
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def receiver():
    r = Receiver()
    yield r
    r.stop()


def plugin_by_file(daemon, name):
    """A plugin that exits with the number in a file beside it, printing two lines."""
    status = daemon.root / f"{name}.status"
    status.write_text("0")
    daemon.add_script(daemon.plugins, name, f'n=$(cat {status}); printf "%s is $n\\nsecond line\\n" {name}; exit $n\n')
    return status


def metric(daemon, name):
    with urllib.request.urlopen(f"http://127.0.0.1:{daemon.port}/metrics", timeout=10) as r:
        for line in r.read().decode().splitlines():
            if line.startswith(name + " "):
                return float(line.split()[1])
    return None


def version_of_build():
    line = subprocess.run([*KORVO_CMD, "--version"], capture_output=True, text=True).stdout
    return line.split("version: ")[1].split(",")[0]


def test_summary_fields_headers_and_interval_with_jitter(daemon, receiver):
    for name, status in (("web", 0), ("disk", 1), ("db", 2), ("odd", 7)):
        plugin_by_file(daemon, name).write_text(str(status))
        daemon.add_check(f"{name}.ini", f"[config]\nname = {name}\nplugin = {name}\ninterval = 5s\n")
    daemon.write_config(port=free_port(), metricsPath="/metrics",
                        pushUrl=f"http://board:p%40ss@127.0.0.1:{receiver.port}/in/board?k=1",
                        pushInterval="2s", pushJitter="1s", pushHeaders="X-Board: garage one, X-Api-Key: k1")
    daemon.start(env=FAST, http=True)

    # Pushes once every check has run, and the gaps between them.
    def settled():
        return [p for p in receiver.pushes if p[3]["counts"]["ok"] == 1]
    wait_until(lambda: len(settled()) >= 5, timeout=30, what=lambda: f"5 pushes after the runs: {receiver.pushes}")
    pushes = settled()
    _, path, headers, body = pushes[-1]
    assert path == "/in/board?k=1"
    assert headers["Authorization"] == "Basic " + base64.b64encode(b"board:p@ss").decode()
    assert (headers["X-Board"], headers["X-Api-Key"], headers["Content-Type"]) == ("garage one", "k1", "application/json")
    # Nothing else is sent: no credentials but the URL's, no cookie, no other field.
    assert set(headers) == {"Host", "User-Agent", "Accept", "Connection", "Content-Type", "Content-Length",
                            "Authorization", "X-Board", "X-Api-Key"}
    assert body == {
        "host": socket.gethostname(),
        "version": version_of_build(),
        "status": 2,
        "counts": {"ok": 1, "warning": 1, "critical": 1, "unknown": 1},
        "checks": [{"name": n, "file": f"{n}.ini", "status": s, "output": f"{n} is {s}"}
                   for n, s in (("db", 2), ("disk", 1), ("odd", 7))],  # the check directory's order
    }
    # The interval plus a random part up to the jitter: generous at the top
    # for a loaded machine, and not the same every time.
    gaps = [b[0] - a[0] for a, b in zip(pushes[1:], pushes[2:])]
    assert all(1.9 <= g <= 4.5 for g in gaps), gaps
    assert max(gaps) - min(gaps) > 0.02, gaps
    pushed = metric(daemon, "korvo_push_total")
    assert pushed >= len(receiver.pushes) and metric(daemon, "korvo_push_failures_total") == 0
    # A plain receiver never needs the TLS module.
    assert not {p for p in mapped_libraries(daemon) if SECURE_LIBRARIES.search(p) and "/libcrypt.so" not in p}
    assert not [m for m in daemon.messages() if m.startswith("Push")]


def test_changes_are_pushed_soon_spaced_and_name_the_status_in_the_url(daemon, receiver):
    status = plugin_by_file(daemon, "flip")
    # Each run flips the status: every second is a change.
    daemon.add_script(daemon.plugins, "flip",
                      f'n=$(cat {status}); echo $((2 - n)) > {status}; echo "now $n"; exit $n\n')
    daemon.add_check("flip.ini", "[config]\nname = flip\nplugin = flip\ninterval = 1h\n")
    daemon.write_config(port=free_port(), pushUrl=f"http://127.0.0.1:{receiver.port}/ping/{{status}}",
                        pushInterval="1h", pushJitter="0s")
    daemon.start(env={"KORVO_PUSH_FLOOR": "3s"}, http=True)
    # The check made due at every pass, so that it changes each second.
    done = threading.Event()

    def hurry():
        while not done.is_set():
            urllib.request.urlopen(urllib.request.Request(
                f"http://127.0.0.1:{daemon.port}/?check=flip&counter=100000", method="POST"), timeout=10).read()
            time.sleep(0.3)
    threading.Thread(target=hurry, daemon=True).start()
    try:
        wait_until(lambda: len(receiver.pushes) >= 5, timeout=30, what=lambda: f"5 pushes: {receiver.pushes}")
    finally:
        done.set()
    pushes = receiver.pushes[:5]
    # Far sooner than the hour: on the changes, once per floor at most.
    gaps = [b[0] - a[0] for a, b in zip(pushes[1:], pushes[2:])]
    assert all(2.9 <= g <= 5.5 for g in gaps), gaps
    assert {p[3]["status"] for p in pushes[1:]} == {0, 2}
    for _, path, _, body in pushes:
        assert path == f"/ping/{body['status']}"


def test_a_hanging_receiver_is_cut_off_and_the_loop_keeps_its_cadence(daemon, receiver):
    receiver.hang.set()
    daemon.add_script(daemon.plugins, "ok", "echo fine\n")
    daemon.add_check("tick.ini", "[config]\nname = tick\nplugin = ok\ninterval = 5s\n")
    daemon.write_config(port=free_port(), metricsPath="/metrics", pushUrl=f"http://127.0.0.1:{receiver.port}/",
                        pushInterval="2s", pushJitter="0s")
    daemon.start(env=FAST, http=True)
    wait_until(lambda: len(receiver.closed) >= 3, timeout=30, what="three pushes cut off")
    # Each request ended by the time limit (the interval here), not held open.
    held = [c - p[0] for p, c in zip(receiver.pushes, receiver.closed)]
    assert all(1.5 <= h <= 4 for h in held), held
    # Meanwhile the status route answers at once and the check kept its interval.
    t = time.monotonic()
    with urllib.request.urlopen(f"http://127.0.0.1:{daemon.port}/?check=tick", timeout=10) as r:
        assert r.status == 200
    assert time.monotonic() - t < 2.0  # generous: it catches a blocked loop, not a slow one
    runs = [s for s, m in daemon.stamped() if m == "Running check: tick"]
    assert len(runs) >= 2 and max(b - a for a, b in zip(runs, runs[1:])) <= 6
    # One line for the reason, however many pushes failed for it.
    failed = f"Push to 127.0.0.1:{receiver.port} failed: 127.0.0.1:{receiver.port}: no answer within 2 s"
    assert [m for m in daemon.messages() if m.startswith("Push")] == [failed]
    assert metric(daemon, "korvo_push_failures_total") >= 3
    # An answer that is not 2xx is another reason; a taken push ends the run of failures.
    receiver.answer = 503
    receiver.hang.clear()
    daemon.wait_for_log(rf"^Push to 127.0.0.1:{receiver.port} failed: answered 503$")
    receiver.answer = 200
    daemon.wait_for_log(rf"^Push to 127.0.0.1:{receiver.port} works again$")
    assert len([m for m in daemon.messages() if m.startswith("Push")]) == 3


@pytest.fixture
def pki(tmp_path):
    root = tmp_path / "pki"
    root.mkdir()
    return make_pki(root)


def certificate_for_another_name(pki):
    """A certificate of the test CA for elsewhere.example only."""
    def ossl(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True, cwd=pki)
    ossl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", "elsewhere.key", "-out", "elsewhere.csr", "-subj", "/CN=elsewhere")
    (pki / "elsewhere.ext").write_text("subjectAltName=DNS:elsewhere.example\n")
    ossl("x509", "-req", "-in", "elsewhere.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
         "-out", "elsewhere.pem", "-days", "2", "-extfile", "elsewhere.ext")
    return "elsewhere"


@pytest.mark.parametrize("anchor,presented,taken", [
    ("ca.pem", "server", True),
    ("other-ca.pem", "server", False),
    # The right CA, but a certificate for another name than the URL's.
    ("ca.pem", None, False),
], ids=["trusted", "other CA", "other name"])
def test_tls_receiver_is_verified_against_the_push_ca(daemon, pki, anchor, presented, taken):
    presented = presented or certificate_for_another_name(pki)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(pki / f"{presented}.pem", pki / f"{presented}.key")
    tls = Receiver(context)
    try:
        daemon.add_script(daemon.plugins, "ok", "echo fine\n")
        daemon.add_check("web.ini", "[config]\nname = web\nplugin = ok\ninterval = 1h\n")
        daemon.write_config(port=free_port(), pushUrl=f"https://localhost:{tls.port}/hb", pushInterval="1s",
                            pushCAFile=str(pki / anchor))
        daemon.start(env=FAST, http=True)
        if taken:
            wait_until(lambda: len(tls.pushes) >= 2, timeout=20, what="two pushes over TLS")
            assert tls.pushes[-1][1] == "/hb" and tls.pushes[-1][3]["counts"]["ok"] == 1
            assert not [m for m in daemon.messages() if m.startswith("Push")]
        else:
            daemon.wait_for_log(rf"^Push to localhost:{tls.port} failed: TLS handshake with localhost:{tls.port}: "
                                r"certificate not trusted: ")
            assert tls.pushes == []
    finally:
        tls.stop()


def test_without_push_url_there_is_no_push_series(daemon):
    daemon.add_script(daemon.plugins, "ok", "echo fine\n")
    daemon.add_check("web.ini", "[config]\nname = web\nplugin = ok\ninterval = 1h\n")
    daemon.write_config(port=free_port(), metricsPath="/metrics")
    daemon.start(http=True)
    with urllib.request.urlopen(f"http://127.0.0.1:{daemon.port}/metrics", timeout=10) as r:
        assert "korvo_push" not in r.read().decode()


@pytest.mark.parametrize("keys,line,error", [
    # Every key known and usable: nothing to say about them.
    ({"pushUrl": "https://u:p@h/x/{status}", "pushInterval": "1m", "pushJitter": "5s",
      "pushCAFile": "/etc/hostname", "pushHeaders": "X-Api-Key: k"}, None, False),
    ({"pushUrl": "ftp://example.org/x"}, "pushUrl is not an http:// or https:// URL", True),
    ({"pushUrl": "http://:80/x"}, "pushUrl: no host", True),
    ({"pushUrl": "http://h:99999/"}, "pushUrl: bad port \"99999\"", True),
    ({"pushUrl": "http://u:%zz@h/"}, "pushUrl: its user or password has a \"%\" without two hex digits", True),
    ({"pushUrl": "http://h/", "pushHeaders": "Host: other"}, "pushHeaders: Host is Korvo's own to set", True),
    ({"pushUrl": "http://h/", "pushHeaders": "X-A"}, "pushHeaders: \"X-A\" is not a \"Name: value\" entry", True),
    ({"pushUrl": "http://h/", "pushInterval": "5s"}, "pushInterval \"5s\" is below 10s; it becomes 10s", False),
    ({"pushUrl": "http://h/", "pushInterval": "soon"}, "pushInterval \"soon\" is not a positive duration; it becomes 5m", False),
    ({"pushUrl": "http://h/", "pushJitter": "-1s"},
     "pushJitter \"-1s\" is not a duration of 0 or more; it becomes 10% of pushInterval", False),
    ({"pushUrl": "https://h/", "pushCAFile": "/nonexistent/ca.pem"},
     "pushCAFile /nonexistent/ca.pem: no such file or directory", True),
])
def test_check_config_reports_push_keys(daemon, keys, line, error):
    daemon.write_config(**keys)
    r = subprocess.run([*KORVO_CMD, "--check-config"], capture_output=True, text=True,
                       env={"CONFIG_PATH": str(daemon.config), "PATH": "/usr/bin:/bin"})
    if line is None:
        assert r.stdout.splitlines()[-1].endswith(": 0 check files, 0 errors, 0 warnings"), r.stdout
    else:
        assert line in r.stdout, r.stdout
    assert (r.returncode == 1) == error, r.stdout
