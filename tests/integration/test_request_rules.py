"""The status service's rules for a request, before any route: the Host must
name this machine, a browser's changing request must come from the service's
own pages, a Transfer-Encoding must end in chunked, a head and a TLS handshake
have a deadline, the connection cap closes waiting connections before served
ones, and a refused request gets neither "100 Continue" nor a long read."""
import json
import re
import socket
import subprocess
import time

import pytest

from conftest import exchange as raw, free_port, wait_until
from test_access import bound_port, curl, make_pki

PLAIN = b"Content-Type: text/plain; charset=utf-8\r\n"


def start(daemon, **keys):
    daemon.add_script(daemon.plugins, "ok", "echo fine\n")
    daemon.add_check("web", "[config]\nname = web\nplugin = ok\ninterval = 1h\n")
    daemon.write_config(port=free_port(), **keys)
    return daemon.start(http=not keys.get("tlsCertFile"))


def request(method, target, fields=(), body=b"", version="1.1"):
    head = f"{method} {target} HTTP/{version}\r\n" + "".join(f"{k}: {v}\r\n" for k, v in fields)
    if body:
        head += f"Content-Length: {len(body)}\r\n"
    return head.encode() + b"Connection: close\r\n\r\n" + body


def status_of(reply):
    m = re.match(rb"HTTP/1\.[01] (\d{3}) ", reply)
    return int(m.group(1)) if m else None


def counter(daemon):
    out = raw(daemon.port, request("GET", "/?check=web", [("Host", "127.0.0.1")]))
    return json.loads(out.split(b"\r\n\r\n", 1)[1])["Counter"]


def closed_within(sock, timeout):
    """Whether the peer ends the connection within `timeout` (reading and
    dropping what it sends meanwhile)."""
    sock.settimeout(timeout)
    deadline = time.monotonic() + timeout
    try:
        while time.monotonic() < deadline:
            if not sock.recv(65536):
                return True
    except (ConnectionResetError, BrokenPipeError):
        return True
    except socket.timeout:
        return False
    return False


def test_host_must_name_this_machine(daemon):
    start(daemon, hostNames="board.example, Other.Example. board.example:8080")
    port = daemon.port
    daemon.wait_for_log(r'^hostNames: "board\.example:8080" is not a host name \(write the name alone, without '
                        r'scheme, port or path\); it is left out$')
    cases = [
        ("127.0.0.1", 200), (f"127.0.0.1:{port}", 200), ("localhost", 200), (f"LocalHost.:{port}", 200),
        ("[::1]", 200), (f"[::1]:{port}", 200), (socket.gethostname(), 200),
        ("board.example", 200), ("BOARD.example:8080", 200), ("other.example", 200),
        ("evil.example", 421), (f"evil.example:{port}", 421), ("127.0.0.1.evil.example", 421),
        ("localhost.evil.example", 421), ("board.example.evil", 421), ("localhost:http", 421), ("::1", 421),
    ]
    for host, expected in cases:
        for method in ("GET", "POST"):
            out = raw(port, request(method, "/?check=web&counter=3", [("Host", host)]))
            assert status_of(out) == expected, (host, method, out)
            if expected == 421:
                assert out == (b"HTTP/1.1 421 Misdirected Request\r\n" + PLAIN + b"Content-Length: 59\r\n"
                               b"Connection: close\r\n\r\n421 Misdirected Request: this host name is not served here\n")
    # Without a Host (HTTP/1.0) a request is served as ever.
    assert status_of(raw(port, b"GET /version HTTP/1.0\r\n\r\n")) == 200


def test_cross_site_changing_requests_are_refused(daemon):
    start(daemon)
    own = f"http://127.0.0.1:{daemon.port}"
    cases = [
        # (method, browser fields, status): curl and scripts send neither field.
        ("POST", [], 200),
        ("POST", [("Origin", own), ("Sec-Fetch-Site", "same-origin")], 200),
        ("POST", [("Origin", own.upper())], 200),
        ("POST", [("Sec-Fetch-Site", "none")], 200),
        ("POST", [("Origin", "http://evil.example")], 403),
        ("POST", [("Origin", "null")], 403),
        ("POST", [("Origin", f"https://127.0.0.1:{daemon.port}")], 403),
        ("POST", [("Origin", "http://127.0.0.1:1")], 403),
        ("POST", [("Sec-Fetch-Site", "cross-site")], 403),
        ("POST", [("Origin", own), ("Sec-Fetch-Site", "cross-site")], 403),
        ("DELETE", [("Origin", "http://evil.example")], 403),
        ("GET", [("Origin", "http://evil.example"), ("Sec-Fetch-Site", "cross-site")], 200),
    ]
    for i, (method, fields, expected) in enumerate(cases, start=1):
        before = counter(daemon)
        out = raw(daemon.port, request(method, f"/?check=web&counter={100 + i}",
                                       [("Host", f"127.0.0.1:{daemon.port}"), *fields]))
        assert status_of(out) == expected, (method, fields, out)
        if expected == 403:
            assert out.endswith(PLAIN + b"Content-Length: 34\r\nConnection: close\r\n\r\n"
                                b"403 Forbidden: cross-site request\n")
            assert counter(daemon) == before
        elif method == "POST":
            assert counter(daemon) == 100 + i
    # Many refusals, one line: the rest are counted for the next report.
    daemon.wait_for_log(r"^Cross-site HTTP request from 127\.0\.0\.1 refused; further ones are counted")
    assert sum("Cross-site" in m for m in daemon.messages()) == 1


@pytest.mark.parametrize("coding", ["gzip", "identity", "chunked, gzip", "chunked, chunked"])
def test_transfer_encoding_not_ending_in_chunked_is_refused(daemon, coding):
    start(daemon)
    smuggled = b"POST /?check=web&counter=77 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n"
    with socket.create_connection(("127.0.0.1", daemon.port), timeout=10) as s:
        s.sendall(f"GET /?check=web HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: {coding}\r\n\r\n".encode()
                  + smuggled)
        s.settimeout(5)
        out = b""
        try:
            while chunk := s.recv(65536):
                out += chunk
            closed = True
        except socket.timeout:
            closed = False
    assert out.startswith(b"HTTP/1.1 400 Bad Request\r\n") and out.count(b"HTTP/1.1 ") == 1, out
    assert closed
    assert counter(daemon) != 77


@pytest.mark.parametrize("coding", ["chunked", "gzip, chunked", "Chunked"])
def test_transfer_encoding_ending_in_chunked_still_works(daemon, coding):
    start(daemon)
    body = b"5\r\nhello\r\n0\r\n\r\n"
    out = raw(daemon.port, b"POST /?check=web&counter=41 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
              + f"Transfer-Encoding: {coding}\r\nConnection: close\r\n\r\n".encode() + body)
    assert status_of(out) == 200 and counter(daemon) == 41


def test_a_head_must_arrive_within_the_deadline(daemon):
    start(daemon, headerTimeout="1s")
    with socket.create_connection(("127.0.0.1", daemon.port), timeout=10) as kept, \
            socket.create_connection(("127.0.0.1", daemon.port), timeout=10) as silent, \
            socket.create_connection(("127.0.0.1", daemon.port), timeout=10) as slow:
        # A kept-alive connection, answered once, then idle.
        kept.sendall(b"GET /version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        assert status_of(kept.recv(65536)) == 200
        # A head dribbled a field at a time, never ending: closed at the deadline.
        started = time.monotonic()
        slow.sendall(b"GET /version HTTP/1.1\r\nHost: 127.0.0.1\r\n")
        slow.settimeout(0.2)
        closed = False
        while time.monotonic() - started < 15 and not closed:
            try:
                slow.sendall(b"X-Dribble: 1\r\n")
                closed = slow.recv(65536) == b""
            except socket.timeout:
                pass
            except (ConnectionResetError, BrokenPipeError):
                closed = True
        assert closed and time.monotonic() - started >= 0.9
        # A connection that never says a word goes the same way.
        assert closed_within(silent, 10)
        # The idle one stays: idle longer than the deadline, it is answered again.
        kept.sendall(b"GET /version HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        assert status_of(kept.recv(65536)) == 200


def test_a_tls_handshake_must_arrive_within_the_deadline(daemon, tmp_path):
    (tmp_path / "pki").mkdir()
    pki = make_pki(tmp_path / "pki")
    start(daemon, headerTimeout="1s", tlsCertFile=str(pki / "server.pem"), tlsKeyFile=str(pki / "server.key"))
    daemon.port = bound_port(daemon)
    daemon.wait_for_port()
    with socket.create_connection(("127.0.0.1", daemon.port), timeout=10) as half:
        # A record header announcing a ClientHello of 512 bytes, and the first few of them.
        half.sendall(b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + b"\x00" * 16)
        started = time.monotonic()
        assert closed_within(half, 10)
        assert time.monotonic() - started >= 0.9
    rc, out = curl(daemon.port, pki, "--cacert", "ca.pem")
    assert rc == 0 and out.startswith(b"Korvo, version: ")


def test_the_cap_closes_waiting_connections_before_one_being_served(daemon):
    start(daemon, maxConnections="4")
    port = daemon.port
    socks = []

    def connect():
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        socks.append(s)
        return s

    def answered():
        # The daemon has read everything sent before this request.
        return status_of(raw(port, request("GET", "/version", [("Host", "127.0.0.1")]))) == 200

    try:
        serving = connect()
        serving.sendall(b"POST /?check=web&counter=9 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n"
                        b"Connection: close\r\n\r\n12345")
        assert answered()
        idle = [connect(), connect()]
        half = connect()
        half.sendall(b"GET /version HTTP/1.1\r\n")
        assert answered()  # makes room by closing the idlest waiting one
        waiting = idle + [half]
        for _ in range(3):  # the first fills the table again, the next two make room
            connect()
        for s in waiting:
            assert closed_within(s, 10)
        serving.sendall(b"67890")
        serving.settimeout(10)
        out = b""
        while chunk := serving.recv(65536):
            out += chunk
        assert status_of(out) == 200 and out.endswith(b"OK\n")
        assert counter(daemon) == 9
    finally:
        for s in socks:
            s.close()


@pytest.fixture
def users(tmp_path):
    path = tmp_path / "users"
    subprocess.run(["htpasswd", "-cbB", "-C", "5", str(path), "admin", "pw"], check=True, capture_output=True)
    path.chmod(0o600)
    return path


ADMIN = "Basic YWRtaW46cHc="  # admin:pw


def test_continue_only_after_access_is_decided(daemon, users):
    start(daemon, usersFile=str(users))
    cases = [
        # (fields, expect 100 Continue first)
        ([("Authorization", ADMIN)], True),
        ([], False),
        ([("Authorization", "Basic YWRtaW46bm8=")], False),  # admin:no
        ([("Authorization", ADMIN), ("Origin", "http://evil.example")], False),
        ([("Authorization", ADMIN), ("Host", "evil.example")], False),
    ]
    for fields, allowed in cases:
        host = [] if any(k == "Host" for k, _ in fields) else [("Host", "127.0.0.1")]
        with socket.create_connection(("127.0.0.1", daemon.port), timeout=10) as s:
            s.sendall(f"POST /?check=web&counter=5 HTTP/1.1\r\nContent-Length: 100000\r\nExpect: 100-continue\r\n"
                      .encode() + "".join(f"{k}: {v}\r\n" for k, v in host + fields).encode() + b"\r\n")
            first = s.recv(65536)
            if allowed:
                assert first.startswith(b"HTTP/1.1 100 Continue\r\n"), first
                s.sendall(b"x" * 100000)
                rest = first.split(b"\r\n\r\n", 1)[1] or s.recv(65536)
                assert status_of(rest) == 200
            else:
                # The refusal, at once, and the connection closes: no body is waited for.
                assert status_of(first) in (401, 403, 421) and b"Connection: close\r\n" in first, (fields, first)
                assert closed_within(s, 10)


@pytest.mark.parametrize("length,sent,kept", [
    (100, 100, True),  # short: read and dropped, the connection goes on
    (8192, 8192, True),
    (8193, 8193, False),  # beyond the bound: refused and closed
    (10_000_000, 65536, False),  # never read to its end
])
def test_a_refused_body_is_read_only_to_a_small_bound(daemon, users, length, sent, kept):
    start(daemon, usersFile=str(users))
    with socket.create_connection(("127.0.0.1", daemon.port), timeout=10) as s:
        s.sendall(f"POST /?check=web&counter=5 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {length}\r\n\r\n"
                  .encode() + b"x" * sent)
        reply = s.recv(65536)
        assert status_of(reply) == 401
        assert (b"Connection: close\r\n" not in reply) == kept
        if kept:
            s.sendall(b"GET /version HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + ADMIN.encode() + b"\r\n\r\n")
            assert status_of(s.recv(65536)) == 200
        else:
            assert closed_within(s, 10)
