"""The HTTP status service, end to end through the daemon with real clients."""
import http.client
import json
import re
import socket

from conftest import exchange, free_port, wait_until

PLAIN = "text/plain; charset=utf-8"


def request(daemon, method, path, body=None, headers=None):
    conn = http.client.HTTPConnection("127.0.0.1", daemon.port, timeout=10)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        resp = conn.getresponse()
        return resp.status, dict(resp.getheaders()), resp.read()
    finally:
        conn.close()


def raw(daemon, data, timeout=10):
    return exchange(daemon.port, data, timeout=timeout)


def json_objects(body):
    """Splits JSON objects written back to back."""
    text, out, dec = body.decode(), [], json.JSONDecoder()
    while text:
        obj, end = dec.raw_decode(text)
        out.append(obj)
        text = text[end:]
    return out


def start(daemon, checks=(), **keys):
    daemon.add_script(daemon.plugins, "ok", "echo fine\n")
    for i, (name, interval) in enumerate(checks):
        daemon.add_check(f"c{i}", f"[config]\nname = {name}\nplugin = ok\ninterval = {interval}\n")
    daemon.write_config(port=free_port(), **keys)
    return daemon.start(http=True)


def test_table_reads_and_counter_writes(daemon):
    start(daemon, [("web", "1h"), ("dup", "1h"), ("dup", "1h"), ("a b+c", "1h")])

    status, headers, body = request(daemon, "GET", "/")
    assert status == 200 and headers["Content-Type"] == PLAIN
    assert not body.endswith(b"\n")
    assert [r["Name"] for r in json.loads(body)] == ["web", "dup", "dup", "a b+c"]
    assert [r["Name"] for r in json.loads(request(daemon, "GET", "/any/path/?check=")[2])] == ["web", "dup", "dup", "a b+c"]

    status, headers, body = request(daemon, "GET", "/?check=dup")
    assert status == 200 and headers["Content-Type"] == PLAIN
    assert [r["Name"] for r in json_objects(body)] == ["dup", "dup"]
    assert b"}{" in body

    assert [r["Name"] for r in json_objects(request(daemon, "GET", "/?check=a+b%2Bc")[2])] == ["a b+c"]
    assert request(daemon, "GET", "/?check=web&check=dup")[2].count(b'"Name"') == 1

    # Two checks share a name: both counters are set and "OK" comes twice.
    assert request(daemon, "POST", "/?check=dup&counter=-1000")[:3:2] == (200, b"OK\nOK\n")
    assert [r["Counter"] for r in json_objects(request(daemon, "GET", "/?check=dup")[2])][0] < -990

    # A lower-case post only reads.
    status, _, body = request(daemon, "post", "/?check=web&counter=-500")
    assert status == 200 and json_objects(body)[0]["Counter"] > -10

    # A form body is never read: without a query the whole table comes back.
    status, _, body = request(daemon, "POST", "/", body="check=web&counter=-700",
                              headers={"Content-Type": "application/x-www-form-urlencoded"})
    assert status == 200 and len(json.loads(body)) == 4
    assert json_objects(request(daemon, "GET", "/?check=web")[2])[0]["Counter"] > -10


def test_error_replies(daemon):
    start(daemon, [("web", "1h")])
    cases = [
        ("GET", "/?check=nope", 404, b"Check not found\n"),
        ("POST", "/?check=nope&counter=1", 404, b"Check not found\n"),
        ("POST", "/?check=web", 400, b"POST requests are only for setting check counters\n"),
        ("POST", "/?check=nope&counter=abc", 400, b"Invalid integer value\n"),
        ("POST", "/?check=web&counter=1e3", 400, b"Invalid integer value\n"),
        ("POST", "/?check=web&counter=%205", 400, b"Invalid integer value\n"),
        ("POST", "/?check=web&counter=2147483648", 400, b"Invalid integer value\n"),
        ("POST", "/?check=web&counter=+7", 400, b"Invalid integer value\n"),
    ]
    for method, path, code, text in cases:
        status, headers, body = request(daemon, method, path)
        assert (status, body) == (code, text), path
        assert headers["Content-Type"] == PLAIN
    assert request(daemon, "POST", "/?check=web&counter=%2B7")[:3:2] == (200, b"OK\n")
    assert json_objects(request(daemon, "GET", "/?check=web")[2])[0]["Counter"] >= 7


def test_status_path_routing_and_redirects(daemon):
    start(daemon, [("web", "1h")], jsonStatusPath="/status/")
    status, headers, _ = request(daemon, "GET", "/status?check=web&x=%20")
    assert status == 301 and headers["Location"] == "/status/?check=web&x=%20"
    assert request(daemon, "GET", "/status/deeper?check=web")[0] == 200

    status, headers, body = request(daemon, "GET", "/")
    assert (status, body) == (404, b"404 page not found\n")
    assert headers["Content-Type"] == PLAIN and headers["X-Content-Type-Options"] == "nosniff"

    for path, location in [(b"//status/", "/status/"), (b"/status/./x/../", "/status/"),
                           (b"/a/../status/?q=1", "/status/?q=1")]:
        reply = raw(daemon, b"GET " + path + b" HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        assert reply.startswith(b"HTTP/1.1 301 "), reply
        assert re.search(rb"\r\nLocation: (.*?)\r\n", reply).group(1).decode() == location

    # /version answers any method and ignores its query.
    for method in ("GET", "POST", "DELETE", "PUT"):
        status, headers, body = request(daemon, method, "/version?check=web&counter=1")
        assert status == 200 and headers["Content-Type"] == PLAIN
        assert re.fullmatch(rb"Korvo, version: [^,]+, build date: \d{4}-\d\d-\d\d, commit ID: [0-9a-f]{40}\n", body)


def test_counter_brings_a_run_forward(daemon):
    start(daemon, [("slow", "1h")])
    assert request(daemon, "POST", "/?check=slow&counter=3599")[:3:2] == (200, b"OK\n")
    daemon.wait_for_log("^Running check: slow$", timeout=10)


def test_keep_alive_serves_many_requests_on_one_connection(daemon):
    start(daemon, [("web", "1h")])
    conn = http.client.HTTPConnection("127.0.0.1", daemon.port, timeout=10)
    conn.connect()
    local = conn.sock.getsockname()
    for path, method, body in [("/", "GET", None), ("/version", "HEAD", None), ("/", "HEAD", None),
                               ("/?check=web", "GET", None),
                               ("/?check=web&counter=2", "POST", b"x" * 3_000_000), ("/?check=web", "GET", None)]:
        conn.request(method, path, body=body)
        resp = conn.getresponse()
        data = resp.read()
        assert resp.status == 200, path
        if method == "HEAD":
            assert data == b"" and int(resp.getheader("Content-Length")) > 0
        assert conn.sock is not None and conn.sock.getsockname() == local
    conn.close()

    # HTTP/1.0 closes after the reply; pipelined HTTP/1.1 requests are answered in order.
    reply = raw(daemon, b"GET /version HTTP/1.0\r\n\r\n")
    assert reply.startswith(b"HTTP/1.0 200 OK\r\n") and reply.endswith(b"\n")
    reply = raw(daemon, b"GET /version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                        b"GET /?check=nope HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
    assert reply.count(b"HTTP/1.1 ") == 2 and reply.endswith(b"Check not found\n")

    # A malformed request gets 400 and the connection closes.
    assert raw(daemon, b"NOT HTTP AT ALL\r\n\r\n").startswith(b"HTTP/1.1 400 ")
    assert raw(daemon, b"GET /%zz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").startswith(b"HTTP/1.1 400 ")


def test_empty_table_is_null(daemon):
    start(daemon)
    assert request(daemon, "GET", "/")[:3:2] == (200, b"null")


def test_unbracketed_ipv6_fails_alone_and_checks_run_on(daemon):
    daemon.add_script(daemon.plugins, "ok", "echo fine\n")
    daemon.add_check("c", "[config]\nname = web\nplugin = ok\ninterval = 5s\n")
    daemon.write_config(port="8080", address="::1")
    daemon.start()
    daemon.wait_for_log("^listen tcp: address ::1:8080: too many colons in address$")
    daemon.wait_for_log("^Running check: web$", timeout=10)
    assert daemon.proc.poll() is None


def test_busy_port_is_logged_and_checks_run_on(daemon):
    with socket.socket() as holder:
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        holder.bind(("127.0.0.1", 0))
        holder.listen()
        port = holder.getsockname()[1]
        daemon.add_script(daemon.plugins, "ok", "echo fine\n")
        daemon.add_check("c", "[config]\nname = web\nplugin = ok\ninterval = 5s\n")
        daemon.write_config(port=port)
        daemon.start()
        daemon.wait_for_log(rf"^listen tcp 127\.0\.0\.1:{port}: bind: address already in use$")
        daemon.wait_for_log("^Running check: web$", timeout=10)
