"""Who may use the status service: the allow list, users with bcrypt hashes, TLS."""
import base64
import http.client
import json
import os
import socket
import ssl
import subprocess
import threading
import time

import pytest

from conftest import exchange as raw, free_port, wait_until

PLAIN = "text/plain; charset=utf-8"


def start(daemon, address="127.0.0.1", checks=(("web", "1h"),), serving=True, env=None, **keys):
    daemon.add_script(daemon.plugins, "ok", "echo fine\n")
    for i, (name, interval) in enumerate(checks):
        daemon.add_check(f"c{i}", f"[config]\nname = {name}\nplugin = ok\ninterval = {interval}\n")
    daemon.write_config(port=free_port(), address=address, **keys)
    return daemon.start(env=env, http=serving and not keys.get("tlsCertFile") and address == "127.0.0.1")


def get(port, path="/version", auth=None, method="GET", source=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10,
                                      source_address=(source, 0) if source else None)
    headers = {}
    if auth is not None:
        headers["Authorization"] = "Basic " + base64.b64encode(auth.encode()).decode()
    try:
        conn.request(method, path, headers=headers)
        resp = conn.getresponse()
        return resp.status, dict(resp.getheaders()), resp.read()
    finally:
        conn.close()


def test_plain_replies_are_unchanged_without_the_keys(daemon):
    start(daemon, jsonStatusPath="/status")
    out = raw(daemon.port, b"GET /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
    assert out == (b"HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
                   b"X-Content-Type-Options: nosniff\r\nContent-Length: 19\r\nConnection: close\r\n\r\n"
                   b"404 page not found\n")
    out = raw(daemon.port, b"POST /status?check=web&counter=3 HTTP/1.0\r\n\r\n")
    assert out == (b"HTTP/1.0 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 3\r\n\r\nOK\n")


def test_allow_list_refuses_other_sources_before_reading(daemon):
    start(daemon, allow="127.0.0.1, ::1")
    assert get(daemon.port)[0] == 200
    for _ in range(3):
        assert raw(daemon.port, b"GET /version HTTP/1.0\r\n\r\n", source="127.0.0.2") == b""
    daemon.wait_for_log(r"^HTTP connection from 127\.0\.0\.2 refused: address not allowed$")
    # Later refusals within the minute are counted, not logged one by one.
    assert sum("127.0.0.2" in m for m in daemon.messages()) == 1


def sub_daemon(tmp_path, name):
    from conftest import Daemon
    root = tmp_path / name
    root.mkdir()
    return Daemon(root)


def bound_port(daemon):
    return int(daemon.config.read_text().split("port = ")[1].split()[0])


@pytest.mark.parametrize("address,allow,host,source,served", [
    ("127.0.0.1", "127.0.0.0/8", "127.0.0.1", "127.0.0.2", True),
    ("127.0.0.1", "127.0.0.1/32", "127.0.0.1", "127.0.0.2", False),
    ("[::1]", "::1/128", "::1", None, True),
    ("[::1]", "127.0.0.0/8", "::1", None, False),
    # All addresses: IPv4 clients arrive on the dual-stack socket as ::ffff:a.b.c.d.
    ("", "127.0.0.2", "127.0.0.1", "127.0.0.2", True),
    ("", "127.0.0.2", "127.0.0.1", "127.0.0.1", False),
])
def test_allow_list_networks_and_ipv6(tmp_path, address, allow, host, source, served):
    if ":" in host and not socket.has_ipv6:
        pytest.skip("no IPv6")
    d = sub_daemon(tmp_path, "d")
    try:
        start(d, address=address, allow=allow)
        port = bound_port(d)

        def reply():
            try:
                return raw(port, b"GET /version HTTP/1.0\r\n\r\n", host=host, source=source)
            except OSError:
                return None
        # Refused connections are closed before anything is read; the log says so once.
        if served:
            assert wait_until(reply, what="listener").startswith(b"HTTP/1.0 200")
        else:
            d.wait_for_log(r"Korvo|Running|\[", timeout=5)
            wait_until(lambda: reply() == b"", what="refusal")
            d.wait_for_log(r"^HTTP connection from .* refused: address not allowed$")
    finally:
        d.stop()


def test_malformed_allow_list_keeps_the_service_closed_and_checks_run(daemon):
    start(daemon, checks=(("tick", "1s"),), serving=False, allow="10.0.0.0/33")
    daemon.wait_for_log(r'^Status service not started: allow: not an address or network: "10\.0\.0\.0/33"$')
    daemon.wait_for_log(r"^Running check: tick$", count=2)
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", bound_port(daemon)), timeout=2).close()


@pytest.fixture
def users(tmp_path):
    path = tmp_path / "users"
    subprocess.run(["htpasswd", "-cbB", "-C", "5", str(path), "admin", "s3cret pass"], check=True,
                   capture_output=True)
    subprocess.run(["htpasswd", "-bB", "-C", "5", str(path), "reader", "read only"], check=True,
                   capture_output=True)
    path.chmod(0o600)
    return path


def test_users_and_control_users(daemon, users):
    start(daemon, usersFile=str(users), controlUsers="admin")
    cases = [
        # (credentials, method, path, status)
        (None, "GET", "/version", 401),
        (None, "GET", "/", 401),
        (None, "GET", "/no/such", 401),
        ("admin:wrong", "GET", "/", 401),
        ("nobody:s3cret pass", "GET", "/", 401),
        ("admin", "GET", "/", 401),
        ("reader:read only", "GET", "/", 200),
        ("reader:read only", "GET", "/version", 200),
        ("reader:read only", "GET", "/?check=web", 200),
        ("reader:read only", "POST", "/?check=web&counter=5", 403),
        ("reader:read only", "post", "/?check=web", 200),
        ("admin:s3cret pass", "POST", "/?check=web&counter=5", 200),
        ("admin:s3cret pass", "GET", "/?check=nothere", 404),
        ("admin:s3cret pass", "GET", "/version", 200),
    ]
    for cred, method, path, expected in cases:
        status, headers, body = get(daemon.port, path, auth=cred, method=method)
        assert status == expected, (cred, method, path, status, body)
        if status == 401:
            assert headers["WWW-Authenticate"] == 'Basic realm="Korvo"'
            assert body == b"401 Unauthorized\n"
        if status == 403:
            assert body == b"403 Forbidden\n" and "WWW-Authenticate" not in headers
    table = get(daemon.port, "/?check=web", auth="reader:read only")[2]
    assert b'"Counter":5' in table or b'"Counter":6' in table
    log = daemon.log_text()
    for secret in ("s3cret", "read only", "$2y$", "wrong"):
        assert secret not in log


def test_users_file_problems_are_logged_without_secrets(daemon, users):
    lines = users.read_text().splitlines()
    users.write_text("\n".join(lines) + "\nplain:{SHA}W6ph5Mm5Pz8GgiULbPgzG37mj9g=\nnocolon\n")
    users.chmod(0o644)
    start(daemon, usersFile=str(users))
    daemon.wait_for_log(r"usersFile .*: readable by others")
    daemon.wait_for_log(r'usersFile .* line 3: the hash of user "plain" is not bcrypt')
    daemon.wait_for_log(r"usersFile .* line 4: not name:bcrypt-hash")
    assert "W6ph5" not in daemon.log_text()
    assert get(daemon.port, "/", auth="admin:s3cret pass")[0] == 200


def test_wrong_password_flood_leaves_others_and_checks_alone(daemon, users):
    start(daemon, checks=(("tick", "5s"),), usersFile=str(users))
    daemon.wait_for_log(r"^Running check: tick$")
    flood_done = []
    stop = threading.Event()

    def flood(n):
        for i in range(n):
            if stop.is_set():
                return
            try:
                flood_done.append(get(daemon.port, "/", auth=f"admin:wrong{i}", source="127.0.0.2")[0])
            except OSError:
                flood_done.append(None)

    # 200 wrong passwords from 20 clients at once, each as fast as it is answered,
    # while a correct client asks four times a second for twelve seconds.
    threads = [threading.Thread(target=flood, args=(10,), daemon=True) for _ in range(20)]
    t0 = time.time()
    for t in threads:
        t.start()
    latencies = []
    while time.time() - t0 < 12:
        t = time.monotonic()
        assert get(daemon.port, "/?check=tick", auth="admin:s3cret pass")[0] == 200
        latencies.append(time.monotonic() - t)
        time.sleep(0.25)
    stop.set()
    runs = [t for t, m in daemon.stamped() if m == "Running check: tick" and t >= int(t0) - 5]
    gaps = [b - a for a, b in zip(runs, runs[1:])]
    latencies.sort()
    print(f"correct client: {len(latencies)} requests, median {latencies[len(latencies) // 2] * 1000:.1f} ms, "
          f"max {latencies[-1] * 1000:.1f} ms; check runs 5 s apart: gaps {gaps}; "
          f"flood answered {len(flood_done)} of 200, all 401: {set(flood_done) <= {401, None}}")
    assert set(flood_done) <= {401, None}
    # Generous bounds for a loaded machine: they catch a blocked loop, not a slow one.
    assert latencies[-1] < 2.0
    assert len(runs) >= 3 and max(gaps) <= 7


def make_pki(root):
    def ossl(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True, cwd=root)
    for name in ("ca", "other-ca"):
        ossl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", f"{name}.key", "-out", f"{name}.pem", "-days", "2", "-subj", f"/CN={name}")
    for name, ext in (("server", "subjectAltName=IP:127.0.0.1,DNS:localhost"), ("client", "extendedKeyUsage=clientAuth")):
        ossl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", f"{name}.key", "-out", f"{name}.csr", "-subj", f"/CN={name}")
        (root / f"{name}.ext").write_text(ext + "\n")
        ossl("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
             "-out", f"{name}.pem", "-days", "2", "-extfile", f"{name}.ext")
    for key in root.glob("*.key"):
        key.chmod(0o600)
    return root


def curl(port, root, *args, path="/version"):
    r = subprocess.run(["curl", "-sS", "--max-time", "10", *args, f"https://127.0.0.1:{port}{path}"],
                       capture_output=True, cwd=root)
    return r.returncode, r.stdout


def wait_tls(daemon):
    daemon.port = bound_port(daemon)
    daemon.wait_for_port()


def test_tls_server_and_client_certificates(daemon, tmp_path):
    (tmp_path / "pki").mkdir()
    pki = make_pki(tmp_path / "pki")
    start(daemon, tlsCertFile=str(pki / "server.pem"), tlsKeyFile=str(pki / "server.key"))
    wait_tls(daemon)
    rc, out = curl(daemon.port, pki, "--cacert", "ca.pem")
    assert rc == 0 and out.startswith(b"Korvo, version: ")
    assert curl(daemon.port, pki, "--cacert", "other-ca.pem")[0] != 0
    assert curl(daemon.port, pki, "--cacert", "ca.pem", "--tlsv1.1", "--tls-max", "1.1")[0] != 0
    assert curl(daemon.port, pki, "--cacert", "ca.pem", "--tlsv1.2", "--tls-max", "1.2")[0] == 0
    # Plain HTTP on the TLS port gets no reply.
    assert raw(daemon.port, b"GET /version HTTP/1.0\r\n\r\n").find(b"Korvo") < 0
    daemon.stop()

    d2 = sub_daemon(tmp_path, "mtls")
    try:
        start(d2, tlsCertFile=str(pki / "server.pem"), tlsKeyFile=str(pki / "server.key"),
              tlsClientCAFile=str(pki / "ca.pem"))
        wait_tls(d2)
        assert curl(d2.port, pki, "--cacert", "ca.pem")[0] != 0
        rc, out = curl(d2.port, pki, "--cacert", "ca.pem", "--cert", "client.pem", "--key", "client.key",
                       path="/?check=web")
        assert rc == 0 and b'"Name":"web"' in out
    finally:
        d2.stop()


@pytest.mark.parametrize("write_path", ["direct", "library"])
@pytest.mark.parametrize("tls_version", ["TLSv1_2", "TLSv1_3"])
def test_tls_large_replies_keep_the_connection_usable(daemon, tmp_path, tls_version, write_path):
    # A whole table of 200 checks spans several TLS records; small replies
    # between two of them show the connection goes on as before. The metrics,
    # a large cached part and the fresh series after it, arrive whole. Large
    # replies go out by the direct TLS write, or by the library's path that
    # KORVO_LIBRARY_PATHS=1 forces.
    (tmp_path / "pki").mkdir()
    pki = make_pki(tmp_path / "pki")
    start(daemon, checks=tuple((f"check{i:03}", "1h") for i in range(200)), metricsPath="/metrics",
          env={"KORVO_LIBRARY_PATHS": "1" if write_path == "library" else None},
          tlsCertFile=str(pki / "server.pem"), tlsKeyFile=str(pki / "server.key"))
    wait_tls(daemon)
    ctx = ssl.create_default_context(cafile=str(pki / "ca.pem"))
    ctx.minimum_version = ctx.maximum_version = getattr(ssl.TLSVersion, tls_version)
    conn = http.client.HTTPSConnection("127.0.0.1", daemon.port, context=ctx, timeout=10)
    try:
        for method, path in (("GET", "/"), ("GET", "/version"), ("GET", "/"), ("HEAD", "/"),
                             ("GET", "/?check=check007"), ("GET", "/metrics"), ("GET", "/")):
            conn.request(method, path)
            resp = conn.getresponse()
            body = resp.read()
            assert resp.status == 200
            if method == "HEAD":
                assert body == b"" and int(resp.getheader("Content-Length")) > 16384
            elif path == "/":
                assert int(resp.getheader("Content-Length")) == len(body) > 16384
                assert sorted(r["Name"] for r in json.loads(body)) == [f"check{i:03}" for i in range(200)]
            elif path == "/version":
                assert body.startswith(b"Korvo, version: ")
            elif path == "/metrics":
                assert int(resp.getheader("Content-Length")) == len(body) > 16384
                assert body.count(b"\nkorvo_check_runs_total{") == 200
                assert b"\nkorvo_build_info{" in body and body.endswith(b"\n")
            else:
                assert json.loads(body)["Name"] == "check007"
    finally:
        conn.close()


@pytest.mark.parametrize("keys,expected", [
    ({"tlsCertFile": "missing.pem", "tlsKeyFile": "server.key"},
     r"tlsCertFile open .*/missing\.pem: no such file or directory"),
    ({"tlsCertFile": "server.pem", "tlsKeyFile": "ca.key"}, r"tlsKeyFile .*/ca\.key: .*"),
    ({"tlsCertFile": "server.pem"}, r"TLS needs both tlsCertFile and tlsKeyFile"),
    ({"tlsCertFile": "server.pem", "tlsKeyFile": "server.key", "tlsClientCAFile": "server.key"},
     r"tlsClientCAFile .*/server\.key: .*"),
    ({"usersFile": "nousers"}, r"usersFile open .*/nousers: no such file or directory"),
])
def test_unusable_access_files_keep_the_service_closed(daemon, tmp_path, keys, expected):
    pki = tmp_path / "pki"
    pki.mkdir()
    make_pki(pki)
    start(daemon, checks=(("tick", "1s"),), serving=False, **{k: str(pki / v) for k, v in keys.items()})
    daemon.wait_for_log(r"^Status service not started: (" + expected + ")$")
    daemon.wait_for_log(r"^Running check: tick$", count=2)
    assert "PRIVATE" not in daemon.log_text()


def test_readable_key_file_is_a_warning(daemon, tmp_path):
    pki = tmp_path / "pki"
    pki.mkdir()
    make_pki(pki)
    (pki / "server.key").chmod(0o644)
    start(daemon, tlsCertFile=str(pki / "server.pem"), tlsKeyFile=str(pki / "server.key"))
    daemon.wait_for_log(r"tlsKeyFile .*server\.key: readable by others")
    wait_tls(daemon)
    assert curl(daemon.port, pki, "--cacert", "ca.pem")[0] == 0
