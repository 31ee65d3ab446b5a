"""Who may use the status service: the allow list, users with bcrypt hashes, TLS."""
import base64
import http.client
import json
import os
import re
import signal
import socket
import ssl
import statistics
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


def hangup(daemon, count, outcome=r"^(Reloaded access: |Reload failed, )"):
    """Sends SIGHUP and waits for the count-th reload's access outcome."""
    daemon.signal(signal.SIGHUP)
    return daemon.wait_for_log(outcome, count)[-1]


def test_reload_reads_the_users_again(daemon, users):
    # A removed user, a changed password and a changed controlUsers count from
    # the reload on: for new connections and for a keep-alive connection that
    # verified before it. A new file that cannot be used keeps the running one
    # and says why.
    start(daemon, usersFile=str(users), controlUsers="admin")
    kept = http.client.HTTPConnection("127.0.0.1", daemon.port, timeout=10)
    reader = {"Authorization": "Basic " + base64.b64encode(b"reader:read only").decode()}

    def kept_status():
        kept.request("GET", "/?check=web", headers=reader)
        resp = kept.getresponse()
        resp.read()
        return resp.status

    assert kept_status() == 200 and kept_status() == 200
    assert get(daemon.port, "/?check=web&counter=1", auth="admin:s3cret pass", method="POST")[0] == 200

    subprocess.run(["htpasswd", "-D", str(users), "reader"], check=True, capture_output=True)
    subprocess.run(["htpasswd", "-bB", "-C", "5", str(users), "admin", "new pass"], check=True, capture_output=True)
    subprocess.run(["htpasswd", "-bB", "-C", "5", str(users), "ops", "ops pass"], check=True, capture_output=True)
    daemon.write_config(port=daemon.port, usersFile=str(users), controlUsers="ops")
    line = hangup(daemon, 1)
    assert line == (f"Reloaded access: usersFile {users}; new connections and requests go by it, "
                    "remembered credentials are forgotten")
    assert kept_status() == 401
    cases = [
        ("reader:read only", "GET", 401),
        ("admin:s3cret pass", "GET", 401),
        ("admin:new pass", "GET", 200),
        ("admin:new pass", "POST", 403),
        ("ops:ops pass", "POST", 200),
    ]
    for cred, method, expected in cases:
        assert get(daemon.port, "/?check=web&counter=2", auth=cred, method=method)[0] == expected, (cred, method)
    kept.close()

    # Files that cannot be used: the running rules stay, and the line says why.
    good = users.read_text()
    bad = [
        (lambda: users.unlink(), f"usersFile open {users}: no such file or directory"),
        (lambda: users.mkdir(), f"usersFile read {users}: is a directory"),
    ]
    for n, (spoil, why) in enumerate(bad, start=2):
        spoil()
        assert hangup(daemon, n) == "Reload failed, keeping the running configuration: " + why
        assert get(daemon.port, "/", auth="admin:new pass")[0] == 200
        assert get(daemon.port, "/", auth="reader:read only")[0] == 401
        if users.is_dir():
            users.rmdir()
    users.write_text(good)
    assert "new pass" not in daemon.log_text() and "$2y$" not in daemon.log_text()


def test_reload_adds_and_removes_access(daemon, users, tmp_path):
    # A service started open to all takes users and an allow list on reload
    # (the TLS and users module is opened then), is open again once they go,
    # and speaks TLS on the same port once TLS is added.
    start(daemon)
    assert get(daemon.port, "/")[0] == 200
    daemon.write_config(port=daemon.port, usersFile=str(users), allow="127.0.0.1")
    assert hangup(daemon, 1) == (f"Reloaded access: allow list, usersFile {users}; new connections and "
                                 "requests go by it, remembered credentials are forgotten")
    assert get(daemon.port, "/")[0] == 401
    assert get(daemon.port, "/", auth="reader:read only")[0] == 200
    assert raw(daemon.port, b"GET /version HTTP/1.0\r\n\r\n", source="127.0.0.2") == b""
    daemon.write_config(port=daemon.port)
    assert hangup(daemon, 2).startswith("Reloaded access: open to all over plain HTTP;")
    assert get(daemon.port, "/")[0] == 200
    assert raw(daemon.port, b"GET /version HTTP/1.0\r\n\r\n", source="127.0.0.2").startswith(b"HTTP/1.0 200")

    (tmp_path / "pki").mkdir()
    pki = make_pki(tmp_path / "pki")
    daemon.write_config(port=daemon.port, tlsCertFile=str(pki / "server.pem"), tlsKeyFile=str(pki / "server.key"))
    assert hangup(daemon, 3).startswith(f"Reloaded access: TLS certificate {pki / 'server.pem'};")
    rc, out = curl(daemon.port, pki, "--cacert", "ca.pem")
    assert rc == 0 and out.startswith(b"Korvo, version: ")
    assert b"Korvo" not in raw(daemon.port, b"GET /version HTTP/1.0\r\n\r\n")


def served_fingerprint(port):
    """The SHA-256 fingerprint of the certificate the service presents, as openssl prints it."""
    shown = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{port}"], input=b"",
                           capture_output=True, timeout=20).stdout
    return fingerprint(shown)


def fingerprint(pem):
    out = subprocess.run(["openssl", "x509", "-noout", "-fingerprint", "-sha256"], input=pem,
                         capture_output=True, check=True).stdout
    return out.decode().strip()


def test_reload_rotates_the_certificate(daemon, tmp_path):
    # The renewed certificate and key are copied over the files in place, as
    # certbot's hooks do; a reload serves them to new connections.
    (tmp_path / "pki").mkdir()
    pki = make_pki(tmp_path / "pki")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-keyout", "renewed.key", "-out", "renewed.pem", "-days", "2", "-subj", "/CN=renewed",
                    "-addext", "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True, cwd=pki)
    cert, key = pki / "served.pem", pki / "served.key"
    cert.write_bytes((pki / "server.pem").read_bytes())
    key.write_bytes((pki / "server.key").read_bytes())
    key.chmod(0o600)
    start(daemon, tlsCertFile=str(cert), tlsKeyFile=str(key))
    wait_tls(daemon)
    assert served_fingerprint(daemon.port) == fingerprint((pki / "server.pem").read_bytes())
    assert curl(daemon.port, pki, "--cacert", "renewed.pem")[0] != 0

    # A key that does not match the new certificate keeps the running pair.
    cert.write_bytes((pki / "renewed.pem").read_bytes())
    assert hangup(daemon, 1).startswith(f"Reload failed, keeping the running configuration: tlsKeyFile {key}: ")
    assert curl(daemon.port, pki, "--cacert", "ca.pem")[0] == 0

    key.write_bytes((pki / "renewed.key").read_bytes())
    assert hangup(daemon, 2).startswith(f"Reloaded access: TLS certificate {cert};")
    assert served_fingerprint(daemon.port) == fingerprint((pki / "renewed.pem").read_bytes())
    rc, out = curl(daemon.port, pki, "--cacert", "renewed.pem")
    assert rc == 0 and out.startswith(b"Korvo, version: ")
    assert "PRIVATE" not in daemon.log_text()


SECRET_CHECK = ("[config]\nname = web\nplugin = ok\ninterval = 1h\nargument = --password=hunter2\n"
                "notify = hook --token abc123\nnotify = mail ops\n")


def test_readers_who_may_not_act_get_no_secrets(daemon, users):
    daemon.add_check("secret.ini", SECRET_CHECK)
    start(daemon, checks=(("db", "1h"),), usersFile=str(users), controlUsers="admin")
    full = {"Argument": "--password=hunter2", "Notify": ["hook --token abc123", "mail ops"]}
    empty = {"Argument": "", "Notify": []}
    for cred, seen in (("admin:s3cret pass", full), ("reader:read only", empty)):
        for _ in range(2):  # the second whole table comes from the cache
            status, _, body = get(daemon.port, "/", auth=cred)
            rows = {r["Name"]: r for r in json.loads(body)}
            assert status == 200 and set(rows) == {"db", "web"}
            assert {k: rows["web"][k] for k in seen} == seen, cred
            assert list(rows["web"]) == list(rows["db"]), "every field is still there"
        status, _, body = get(daemon.port, "/?check=web", auth=cred)
        assert status == 200 and {k: json.loads(body)[k] for k in seen} == seen
        if seen is empty:
            assert b"hunter2" not in body and b"abc123" not in body
    # Without controlUsers every user may act, and so sees them.
    daemon.stop()
    d2 = sub_daemon(daemon.root, "all-act")
    try:
        d2.add_check("secret.ini", SECRET_CHECK)
        start(d2, checks=(), usersFile=str(users))
        body = get(d2.port, "/?check=web", auth="reader:read only")[2]
        assert json.loads(body)["Argument"] == "--password=hunter2"
    finally:
        d2.stop()


def test_without_users_every_reader_sees_the_record_as_before(daemon):
    daemon.add_check("secret.ini", SECRET_CHECK)
    start(daemon, checks=())
    out = raw(daemon.port, b"GET /?check=web HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
    body = (b'{"Name":"web","Plugin":"ok","Argument":"--password=hunter2","Interval":3600,"Description":"",'
            b'"Notify":["hook --token abc123","mail ops"],"Output":"Waiting for output","Counter":COUNTER,'
            b'"Status":0,"CurrentStatus":0,"WarningThreshold":"0","CriticalThreshold":"0",'
            b'"FlowOperator":"upwards","Hostname":"HOST"}')
    counter = re.search(rb'"Counter":(\d+)', out).group(1)
    host = re.search(rb'"Hostname":"([^"]*)"', out).group(1)
    body = body.replace(b"COUNTER", counter).replace(b"HOST", host)
    assert out == (b"HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: "
                   + str(len(body)).encode() + b"\r\nConnection: close\r\n\r\n" + body)


def test_tls12_offers_only_forward_secret_aead_suites(daemon, tmp_path):
    # An RSA key is where static-RSA key exchange would be possible at all.
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "rsa.key", "-out",
                    "rsa.pem", "-days", "2", "-subj", "/CN=127.0.0.1"], check=True, capture_output=True,
                   cwd=tmp_path)
    (tmp_path / "rsa.key").chmod(0o600)
    start(daemon, tlsCertFile=str(tmp_path / "rsa.pem"), tlsKeyFile=str(tmp_path / "rsa.key"))
    wait_tls(daemon)
    cases = [
        ("AES128-SHA", False),                     # static RSA, CBC
        ("AES256-GCM-SHA384", False),              # static RSA, AEAD
        ("ECDHE-RSA-AES128-SHA", False),           # forward secret, CBC
        ("ECDHE-RSA-AES128-GCM-SHA256", True),
        ("ECDHE-RSA-CHACHA20-POLY1305", True),
        ("DHE-RSA-AES256-GCM-SHA384", True),
    ]
    for cipher, accepted in cases:
        # A machine's OpenSSL may be built or configured without some suites (DHE, say): a
        # client that cannot offer a suite tells nothing about what the daemon accepts.
        if subprocess.run(["openssl", "ciphers", cipher], capture_output=True).returncode != 0:
            continue
        r = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{daemon.port}", "-tls1_2",
                            "-cipher", cipher], input=b"", capture_output=True, timeout=20)
        took = r.returncode == 0 and f"Cipher is {cipher}".encode() in r.stdout
        assert took == accepted, (cipher, r.stdout[-400:], r.stderr[-400:])
    rc, out = curl(daemon.port, tmp_path, "--insecure", "--tlsv1.3")
    assert rc == 0 and out.startswith(b"Korvo, version: ")


def refused_from(port, source):
    """One connection from `source` that the allow list refuses: closed unread."""
    with socket.socket() as s:
        s.settimeout(10)
        s.bind((source, 0))
        s.connect(("127.0.0.1", port))
        try:
            assert s.recv(1) == b""
        except ConnectionResetError:
            pass


def loopback(i, third=1):
    """The i-th of many loopback addresses: 127.<third>.x.y (Linux routes all of 127/8 to lo)."""
    return f"127.{third}.{i // 250}.{i % 250 + 1}"


def test_refusals_from_many_addresses_give_a_bounded_log(daemon):
    start(daemon, allow="127.0.0.1")
    # 1,100 addresses refused within a minute, then the 76 beyond the 1,024
    # tracked ones again and again: a line each would be a log flood.
    for i in range(1100):
        refused_from(daemon.port, loopback(i))
    for _ in range(4):
        for i in range(1024, 1100):
            refused_from(daemon.port, loopback(i))
    # Refusals are logged as they are accepted: once an allowed request is answered, all are.
    assert get(daemon.port)[0] == 200
    refusals = [m for m in daemon.messages() if "refused: address not allowed" in m]
    firsts = [m for m in refusals if m.startswith("HTTP connection from ")]
    assert len(firsts) == 1024, len(firsts)
    assert firsts[0] == "HTTP connection from 127.1.0.1 refused: address not allowed"
    assert refusals[1024:] == ["HTTP connections from addresses beyond the 1024 tracked refused: address not allowed "
                               "(1 since the last report)"], refusals[1024:1030]


def users_file(path, *entries):
    """name, password, cost for each user; htpasswd -B writes the file."""
    for i, (name, password, cost) in enumerate(entries):
        subprocess.run(["htpasswd", "-bB" + ("c" if i == 0 else ""), "-C", str(cost), str(path), name, password],
                       check=True, capture_output=True)
    path.chmod(0o600)
    return path


def timed_get(port, auth, source):
    t = time.monotonic()
    status, headers, _ = get(port, "/", auth=auth, source=source)
    return status, headers, time.monotonic() - t


def test_wrong_password_flood_from_many_addresses_leaves_a_first_login_quick(daemon, tmp_path):
    # Cost 10, about 60 ms a verification: 40 addresses with 3 wrong passwords
    # each are 120 verifications, some 7 s of the one worker's time.
    start(daemon, usersFile=str(users_file(tmp_path / "users", ("admin", "right one", 10))))
    answers = []
    threads = [threading.Thread(target=lambda src: answers.append(timed_get(daemon.port, "admin:wrong", src)),
                                args=(loopback(a, third=2),), daemon=True) for a in range(40) for _ in range(3)]
    for t in threads:
        t.start()
    # Once the flood is under way (a wrong password has been verified), a user
    # who has not logged in before does, from an address of its own.
    wait_until(lambda: any(status == 401 for status, _, _ in list(answers)), timeout=30, what="a verified attempt")
    status, _, took = timed_get(daemon.port, "admin:right one", "127.0.3.1")
    for t in threads:
        t.join(60)
    print(f"first login beside the flood: {took * 1000:.0f} ms; flood answers: "
          f"{sorted((s, sum(1 for a in answers if a[0] == s)) for s in {a[0] for a in answers})}")
    assert status == 200
    # A bound on the wait, generous for a loaded machine under sanitizers (bench/logins times it):
    # without a bound on the waiting verifications it is most of those 7 s.
    assert took < 3.0
    assert {s for s, _, _ in answers} <= {401, 503}
    busy = [h for s, h, _ in answers if s == 503]
    assert busy and all(h["Retry-After"] == "1" for h in busy)


def test_unknown_names_take_as_long_as_known_ones(daemon, tmp_path):
    # The first user is cheap and another costly: an unknown name must cost as
    # much as the costliest, or timing tells which names exist.
    start(daemon, usersFile=str(users_file(tmp_path / "users", ("cheap", "x", 4), ("admin", "right one", 10))))
    # Pairs of attempts, interleaved in alternating order, each from an address
    # of its own (no pause for earlier failures comes in between). A busy
    # machine can still slow one half of a round: up to three rounds, of which
    # one must agree; a cheaper dummy is far off in every round.
    rounds = []
    for r in range(3):
        known, unknown = [], []
        for i in range(11):
            pair = [("admin:wrong", known), ("nobody:wrong", unknown)]
            for j, (auth, into) in enumerate(pair if i % 2 == 0 else pair[::-1]):
                into.append(timed_get(daemon.port, auth, loopback(100 * r + 2 * i + j, third=4))[2])
        k, u = statistics.median(known), statistics.median(unknown)
        rounds.append((k, u))
        if abs(u - k) <= 0.2 * k:
            break
    print("medians of 11, known and unknown name: " +
          ", ".join(f"{k * 1000:.1f} ms and {u * 1000:.1f} ms" for k, u in rounds))
    k, u = rounds[-1]
    assert abs(u - k) <= 0.2 * k


def test_users_file_lines_are_logged_bounded_and_bad_costs_refused(daemon, tmp_path):
    path = users_file(tmp_path / "users", ("admin", "right one", 5))
    admin = path.read_text().strip()
    low = admin.replace("admin:", "low:").replace("$05$", "$03$")
    high = admin.replace("admin:", "high:").replace("$05$", "$32$")
    path.write_text(f"{admin}\n{low}\n{high}\n{'n' * 200000}:{{SHA}}x\nesc\x1b[2J:{{SHA}}x\n")
    start(daemon, usersFile=str(path))
    daemon.wait_for_log(r'^usersFile .*/users line 2: the hash of user "low" has cost 03, outside bcrypt\'s 04-31; '
                        r'user ignored$')
    daemon.wait_for_log(r'^usersFile .*/users line 3: the hash of user "high" has cost 32, outside bcrypt\'s 04-31; '
                        r'user ignored$')
    daemon.wait_for_log(r'^usersFile .*/users line 4: the hash of user "n{256}\.\.\." is not bcrypt \(htpasswd -B\); '
                        r'user ignored$')
    daemon.wait_for_log(r'^usersFile .*/users line 5: the hash of user "esc\\x1b\[2J" is not bcrypt')
    assert max(len(line) for line in daemon.log_text().split("\n")) < 1000
    assert "\x1b" not in daemon.log_text()
    assert get(daemon.port, "/", auth="admin:right one")[0] == 200
    assert get(daemon.port, "/", auth="low:right one")[0] == 401


@pytest.mark.parametrize("address,allow,warning", [
    ("127.0.0.1", "127.0.0.1 ::ffff:127.0.0.2",
     r'"::ffff:127\.0\.0\.2" never matches: IPv4 clients are matched by their IPv4 address; write 127\.0\.0\.2'),
    ("127.0.0.1", "127.0.0.1, ::1", r'"::1" never matches: only IPv4 clients reach the service\'s address'),
    ("[::1]", "::1 127.0.0.1", r'"127\.0\.0\.1" never matches: only IPv6 clients reach the service\'s address'),
    ("127.0.0.1", "127.0.0.1 0.0.0.0",
     r'"0\.0\.0\.0" never matches: no client connects from the unspecified address; 0\.0\.0\.0/0 allows every IPv4 '
     r'client'),
    ("", "::1%1 127.0.0.1",
     r'"::1%1" matches other than written: the zone id is ignored, so the address is allowed on every interface'),
])
def test_allow_entries_that_never_match_are_warned_at_start(tmp_path, address, allow, warning):
    if ":" in address and not socket.has_ipv6:
        pytest.skip("no IPv6")
    d = sub_daemon(tmp_path, "d")
    try:
        start(d, address=address, allow=allow)
        d.wait_for_log("^allow: " + warning + "$")
        assert sum(m.startswith("allow: ") for m in d.messages()) == 1
    finally:
        d.stop()
