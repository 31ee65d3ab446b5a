"""The command-line client's side of every exchange: finding the daemon,
credentials, TLS verification, time limits, usage and configuration errors,
against a real daemon started by the test."""
import os
import re
import signal
import subprocess
import time
from pathlib import Path

import pytest

from conftest import EMULATOR, KORVO_CMD, PASSED_ON, emulation_artefact, free_port, wait_until
from test_access import bound_port, make_pki, start, wait_tls


def korvo(*args, env=None, timeout=60):
    """Runs the client; (exit code, standard output, standard error)."""
    full = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
    for k in PASSED_ON:
        if k in os.environ:
            full[k] = os.environ[k]
    full.update({k: v for k, v in (env or {}).items() if v is not None})
    r = subprocess.run([*KORVO_CMD, *args], env=full, capture_output=True, timeout=timeout)
    return r.returncode, r.stdout.decode(), r.stderr.decode()


def users_file(root):
    path = root / "users"
    for name, password in (("admin", "s3cret pass"), ("reader", "read only")):
        subprocess.run(["htpasswd", "-bB" if path.exists() else "-cbB", "-C", "5", str(path), name, password],
                       check=True, capture_output=True)
    path.chmod(0o600)
    return path


@pytest.fixture
def pki(tmp_path):
    root = tmp_path / "pki"
    root.mkdir()
    return make_pki(root)


def test_help_lists_every_verb():
    code, out, _ = korvo("--help")
    assert code == 0
    for verb in ("status [NAME]", "run NAME", "silence NAME|--all DURATION [REASON...]", "unsilence ID|NAME|--all",
                 "ack NAME [REASON...]", "silences", "exec NAME -- COMMAND [ARGS...]", "submit NAME STATUS [OUTPUT...]"):
        assert f"korvo {verb}" in out


@pytest.mark.parametrize("args,line", [
    (["status", "a", "b"], "usage: korvo status [NAME]"),
    (["run"], "usage: korvo run NAME"),
    (["silence", "disk"], "usage: korvo silence NAME|--all DURATION [REASON...]"),
    (["unsilence"], "usage: korvo unsilence ID|NAME|--all"),
    (["ack", "--all"], "--all is not an option of ack; usage: korvo ack NAME [REASON...]"),
    (["silences", "now"], "usage: korvo silences"),
    (["status", "--password", "x"], 'unknown option "--password"; usage: korvo status [NAME]'),
])
def test_bad_usage_is_one_line_and_exit_64_before_any_request(args, line, tmp_path):
    # No daemon and no configuration: usage is judged first.
    code, out, err = korvo(*args, env={"CONFIG_PATH": str(tmp_path / "none.ini")})
    assert (code, out, err) == (64, "", f"korvo: {line}\n")


def test_configuration_problems_exit_78(tmp_path, pki):
    def config(name, text):
        p = tmp_path / name
        p.write_text(text)
        return str(p)
    port = free_port()
    plain = config("plain.ini", f"[main]\naddress = 127.0.0.1\nport = {port}\napiPath = /api\n")
    tls = config("tls.ini", f"[main]\naddress = 127.0.0.1\nport = {port}\napiPath = /api\n"
                            f"tlsCertFile = {tmp_path}/missing.pem\ntlsKeyFile = {pki}/server.key\n")
    shared = tmp_path / "shared"
    shared.write_text("admin:s3cret pass\n")
    shared.chmod(0o644)
    cases = [
        ({"CONFIG_PATH": str(tmp_path / "none.ini")}, f"CONFIG_PATH open {tmp_path}/none.ini: no such file or directory"),
        ({"CONFIG_PATH": config("noapi.ini", f"[main]\nport = {port}\n")},
         f"{tmp_path}/noapi.ini: no apiPath in [main]: the daemon serves no control API"),
        ({"CONFIG_PATH": config("noport.ini", "[main]\napiPath = /api\n")},
         f"{tmp_path}/noport.ini: no port in [main]: the daemon serves no HTTP"),
        ({"KORVO_URL": "ftp://127.0.0.1/api"}, 'KORVO_URL "ftp://127.0.0.1/api": not an http:// or https:// URL'),
        ({"KORVO_URL": "http://admin:pw@127.0.0.1/api"},
         'KORVO_URL "http://admin:pw@127.0.0.1/api": credentials have no place in it; '
         "set KORVO_USER and KORVO_PASSWORD or KORVO_CREDENTIALS"),
        ({"CONFIG_PATH": plain, "KORVO_USER": "admin"}, "KORVO_USER is set without KORVO_PASSWORD"),
        ({"CONFIG_PATH": plain, "KORVO_CREDENTIALS": str(shared)},
         f"KORVO_CREDENTIALS {shared}: readable or writable by others; chmod o-rw it"),
        ({"CONFIG_PATH": plain, "KORVO_CREDENTIALS": str(tmp_path / "nocreds")},
         f"KORVO_CREDENTIALS stat {tmp_path}/nocreds: no such file or directory"),
        ({"CONFIG_PATH": tls}, f"tlsCertFile {tmp_path}/missing.pem: no such file or directory; "
                               "KORVO_CA_FILE may name its CA instead"),
        ({"KORVO_URL": f"https://127.0.0.1:{port}/api", "KORVO_CA_FILE": str(tmp_path / "noca.pem")},
         f"CA file {tmp_path}/noca.pem: no such file or directory"),
    ]
    for env, line in cases:
        code, out, err = korvo("status", env=env)
        assert (code, out) == (78, ""), (env, err)
        assert err == f"korvo: {line}\n"


def test_nothing_listening_exits_69(tmp_path):
    port = free_port()
    for env in ({"KORVO_URL": f"http://127.0.0.1:{port}/api"}, {"KORVO_URL": f"https://127.0.0.1:{port}/api"}):
        code, out, err = korvo("silences", env=env)
        assert (code, out, err) == (69, "", f"korvo: 127.0.0.1:{port}: connection refused\n")


def test_a_daemon_that_stops_answering_cannot_hang_the_client(daemon):
    start(daemon, apiPath="/api")
    daemon.signal(signal.SIGSTOP)
    try:
        began = time.monotonic()
        code, out, err = korvo("status", env={"CONFIG_PATH": str(daemon.config)})
        took = time.monotonic() - began
    finally:
        daemon.signal(signal.SIGCONT)
    assert (code, out, err) == (69, "", f"korvo: 127.0.0.1:{daemon.port}: no answer within 10 s\n")
    assert took < 30  # the limit, not the test's own time-out, ended it


def test_credentials_from_the_environment_and_the_file_and_refusals(daemon, tmp_path):
    users = users_file(tmp_path)
    start(daemon, usersFile=str(users), controlUsers="admin", apiPath="/api")
    config = {"CONFIG_PATH": str(daemon.config)}
    wrong = tmp_path / "wrong"
    wrong.write_text("admin:not it\n")
    wrong.chmod(0o600)
    reader = tmp_path / "reader"
    reader.write_text("reader:read only\n")
    reader.chmod(0o640)  # the group may read it: only others are kept out
    cases = [
        ("status", {}, "credentials needed (401): set KORVO_USER and KORVO_PASSWORD, or KORVO_CREDENTIALS"),
        ("status", {"KORVO_USER": "admin", "KORVO_PASSWORD": "not it"}, 'credentials of user "admin" refused (401)'),
        ("status", {"KORVO_CREDENTIALS": str(wrong)}, 'credentials of user "admin" refused (401)'),
        # The environment's pair wins over the file.
        ("status", {"KORVO_USER": "nobody", "KORVO_PASSWORD": "x", "KORVO_CREDENTIALS": str(reader)},
         'credentials of user "nobody" refused (401)'),
        # A reader may look but not act: 403 before any route is looked at.
        ("run", {"KORVO_CREDENTIALS": str(reader)}, None),
        ("silence", {"KORVO_USER": "reader", "KORVO_PASSWORD": "read only"}, None),
    ]
    for verb, env, line in cases:
        args = {"run": ["run", "web"], "silence": ["silence", "web", "5m", "why"]}.get(verb, [verb])
        code, out, err = korvo(*args, env={**config, **env})
        assert (code, out) == (77, ""), (env, err)
        if line:
            assert err == f"korvo: {line}\n"
        else:
            assert err.startswith("korvo: refused (403): ") and err.count("\n") == 1, err
    # Accepted credentials, from the environment and from the file.
    for env in ({"KORVO_USER": "admin", "KORVO_PASSWORD": "s3cret pass"}, {"KORVO_CREDENTIALS": str(reader)}):
        code, out, err = korvo("status", env={**config, **env})
        assert (code, err) == (0, "") and out.splitlines()[1].split()[:2] == ["OK", "web"], err


def test_tls_certificate_and_host_are_verified(daemon, tmp_path, pki):
    # Also a certificate of the same CA for another name only.
    subprocess.run(["openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-keyout", "elsewhere.key", "-out", "elsewhere.csr", "-subj", "/CN=elsewhere"],
                   check=True, capture_output=True, cwd=pki)
    (pki / "elsewhere.ext").write_text("subjectAltName=DNS:elsewhere.example\n")
    subprocess.run(["openssl", "x509", "-req", "-in", "elsewhere.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                    "-CAcreateserial", "-out", "elsewhere.pem", "-days", "2", "-extfile", "elsewhere.ext"],
                   check=True, capture_output=True, cwd=pki)
    users = users_file(tmp_path)
    start(daemon, tlsCertFile=str(pki / "server.pem"), tlsKeyFile=str(pki / "server.key"), usersFile=str(users),
          apiPath="/api")
    wait_tls(daemon)
    url = f"https://127.0.0.1:{daemon.port}/api"
    # Reached and verified: the daemon itself then refuses the missing credentials.
    reached = "credentials needed (401): set KORVO_USER and KORVO_PASSWORD, or KORVO_CREDENTIALS"
    untrusted = f"TLS handshake with 127.0.0.1:{daemon.port}: certificate not trusted: "
    cases = [
        # The daemon's own certificate file from its configuration is the anchor.
        ({"CONFIG_PATH": str(daemon.config)}, 77, reached),
        ({"KORVO_URL": url, "KORVO_CA_FILE": str(pki / "ca.pem")}, 77, reached),
        ({"KORVO_URL": f"https://localhost:{daemon.port}/api", "KORVO_CA_FILE": str(pki / "ca.pem")}, 77, reached),
        ({"KORVO_URL": url, "KORVO_CA_FILE": str(pki / "other-ca.pem")}, 69,
         untrusted + "unable to get local issuer certificate"),
        # The system's store knows nothing of the test's CA.
        ({"KORVO_URL": url}, 69, untrusted + "unable to get local issuer certificate"),
        ({"CONFIG_PATH": str(daemon.config), "KORVO_CA_FILE": str(pki / "ca.pem")}, 77, reached),
    ]
    for env, code_expected, line in cases:
        code, out, err = korvo("status", env=env)
        assert (code, out, err) == (code_expected, "", f"korvo: {line}\n"), env

    # A daemon presenting a certificate of the same CA for another name.
    other = tmp_path / "other"
    other.mkdir()
    from conftest import Daemon
    d2 = Daemon(other)
    try:
        start(d2, tlsCertFile=str(pki / "elsewhere.pem"), tlsKeyFile=str(pki / "elsewhere.key"), apiPath="/api")
        wait_tls(d2)
        for host, why in (("127.0.0.1", "IP address mismatch"), ("localhost", "hostname mismatch")):
            code, out, err = korvo("status", env={"KORVO_URL": f"https://{host}:{d2.port}/api",
                                                  "KORVO_CA_FILE": str(pki / "ca.pem")})
            assert (code, out, err) == (69, "", f"korvo: TLS handshake with {host}:{d2.port}: certificate not "
                                                f"trusted: {why}\n")
        # Pinned to the first daemon's certificate file, the second one's is refused.
        cfg = d2.config.read_text().replace(str(pki / "elsewhere.pem"), str(pki / "server.pem"))
        (other / "client.ini").write_text(cfg)
        code, out, err = korvo("status", env={"CONFIG_PATH": str(other / "client.ini")})
        assert (code, out, err) == (69, "", f"korvo: TLS handshake with 127.0.0.1:{d2.port}: certificate not "
                                            "trusted: unable to get local issuer certificate\n")
        # A certificate file that holds its CA too: the CA would vouch for
        # the other daemon, but only the file's own certificate is taken.
        chain = pki / "server-chain.pem"
        chain.write_bytes((pki / "server.pem").read_bytes() + (pki / "ca.pem").read_bytes())
        (other / "client.ini").write_text(cfg.replace(str(pki / "server.pem"), str(chain)))
        code, out, err = korvo("status", env={"CONFIG_PATH": str(other / "client.ini")})
        assert (code, out, err) == (69, "", f"korvo: TLS handshake with 127.0.0.1:{d2.port}: certificate not "
                                            f"trusted: not the one in {chain}\n")
    finally:
        d2.stop()


@emulation_artefact("the dynamic loader's trace is qemu-user's")
def test_a_plain_client_never_loads_openssl(tmp_path, pki):
    port = free_port()
    def loaded(url):
        _, _, err = korvo("status", env={"KORVO_URL": url, "LD_DEBUG": "files", "KORVO_CA_FILE": str(pki / "ca.pem")})
        return {Path(m).name.split(".so")[0] for m in re.findall(r"file=(\S+)\s+\[0\];\s+needed by|file=(\S+)", err)
                for m in m if m}
    plain = loaded(f"http://127.0.0.1:{port}/api")
    assert not {"libssl", "korvo-secure"} & plain
    assert {"libssl", "korvo-secure"} <= loaded(f"https://127.0.0.1:{port}/api")


def control_daemon(daemon, **keys):
    """A daemon with a failing check, a passing one and a name two files share;
    every check waits an hour, so only `korvo run` starts one."""
    daemon.add_script(daemon.plugins, "bad", 'echo "DISK CRITICAL - 3% free"; exit 2\n')
    daemon.add_script(daemon.plugins, "ok", "echo fine\n")
    for file, name, plugin in (("disk.ini", "disk", "bad"), ("load.ini", "load", "ok"),
                               ("a.ini", "dup", "ok"), ("b.ini", "dup", "ok")):
        daemon.add_check(file, f"[config]\nname = {name}\nplugin = {plugin}\ninterval = 1h\n")
    daemon.write_config(port=free_port(), apiPath="/api", **keys)
    daemon.start(http=not keys.get("tlsCertFile"))
    if keys.get("tlsCertFile"):
        wait_tls(daemon)
    return daemon


def run_and_wait(env, name, status):
    """`korvo run NAME`, then `korvo status NAME` until its exit code is `status`."""
    code, out, err = korvo("run", name, env=env)
    assert (code, err) == (0, ""), err
    wait_until(lambda: korvo("status", name, env=env)[0] == status, what=f"{name} at status {status}")
    return out


def test_each_verb_against_the_daemon(daemon):
    control_daemon(daemon)
    env = {"CONFIG_PATH": str(daemon.config)}

    assert run_and_wait(env, "disk", 2) == "disk (disk.ini): runs at the next pass\n"
    run_and_wait(env, "load.ini", 0)  # a check's file name names it as well as its name
    code, out, _ = korvo("status", env=env)
    rows = out.splitlines()
    assert code == 2
    assert rows[0].split() == ["STATUS", "NAME", "NEXT", "QUIET", "OUTPUT"]
    assert rows[1].split()[:2] == ["CRITICAL", "disk"] and rows[1].endswith("DISK CRITICAL - 3% free")
    assert [r.split()[1] for r in rows[2:]] == ["dup", "dup", "load"]
    assert "\x1b" not in out  # not a terminal: no colour

    cases = [  # (args, exit code, standard error)
        (["status", "nope"], 66, 'check "nope" not found'),
        (["status", "dup"], 65, "2 checks are named dup: a.ini, b.ini; name one by its file"),
        (["run", "nope"], 66, 'check "nope" not found'),
        (["silence", "disk", "3x"], 65, 'duration "3x" is not a duration'),
        (["silence", "disk", "30d"], 65, "duration 30d is longer than maxSilence 7d"),
        (["silence", "nope", "5m"], 66, 'check "nope" not found'),
        (["ack", "load"], 65, "check load is OK: nothing to acknowledge"),
        (["unsilence", "disk"], 66, "no silence for check disk"),
        (["unsilence", "99"], 66, "no silence with id 99"),
    ]
    for args, expected, line in cases:
        code, out, err = korvo(*args, env=env)
        assert (code, out, err) == (expected, "", f"korvo: {line}\n"), args

    # A script reads the new silence's id as the whole of standard output.
    code, out, err = korvo("silence", "disk", "30m", "board", "upgrade", env=env)
    assert code == 0 and re.fullmatch(r"\d+\n", out), (out, err)
    first = out.strip()
    code, out, _ = korvo("silences", env=env)
    assert code == 0
    assert out.splitlines()[0].split() == ["ID", "CHECK", "UNTIL", "BY", "REASON"]
    fields = out.splitlines()[1].split()
    assert fields[:2] == [first, "disk"] and re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", fields[2])
    assert fields[3:] == ["127.0.0.1", "board", "upgrade"]
    assert korvo("status", "disk", env=env)[1].splitlines()[1].split()[3] == "silenced"

    code, out, err = korvo("ack", "disk", "known", "issue", env=env)
    assert (code, out, err) == (0, "acknowledged disk (disk.ini) at CRITICAL by 127.0.0.1\n", "")

    # By name: every silence naming the check, by its name or its file.
    code, second, _ = korvo("silence", "disk.ini", "1h", env=env)
    assert code == 0
    code, out, err = korvo("unsilence", "disk", env=env)
    assert (code, out.split(), err) == (0, [first, second.strip()], "")
    code, out, _ = korvo("silences", env=env)
    assert out.splitlines()[1:] == []

    # --all silences every check under "*"; it is ended by its id or --all.
    ids = [korvo("silence", "--all", "5m", "reboot", env=env)[1].strip() for _ in range(2)]
    named = korvo("silence", "load", "5m", env=env)[1].strip()
    assert korvo("unsilence", "load", env=env)[1].split() == [named]
    assert korvo("unsilence", ids[0], env=env) == (0, ids[0] + "\n", "")
    assert korvo("unsilence", "--all", env=env) == (0, ids[1] + "\n", "")
    assert korvo("unsilence", "--all", env=env) == (0, "", "")  # nothing left is no failure


def test_status_is_coloured_only_on_a_terminal_without_no_color(daemon):
    import pty
    control_daemon(daemon)
    env = {"CONFIG_PATH": str(daemon.config)}
    run_and_wait(env, "disk", 2)

    def on_terminal(extra):
        leader, follower = pty.openpty()
        full = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), **env, **extra}
        for k in PASSED_ON:
            if k in os.environ:
                full[k] = os.environ[k]
        p = subprocess.Popen([*KORVO_CMD, "status"], env=full, stdout=follower, stderr=subprocess.PIPE)
        os.close(follower)
        out = b""
        while True:
            try:
                chunk = os.read(leader, 65536)
            except OSError:  # the terminal's other side closed
                break
            if not chunk:
                break
            out += chunk
        os.close(leader)
        assert p.wait(timeout=30) == 2
        return out.decode()

    assert "\x1b[1;31mCRITICAL\x1b[0m" in on_terminal({})
    assert "\x1b" not in on_terminal({"NO_COLOR": "1"})
    assert "\x1b[1;31mCRITICAL" in on_terminal({"NO_COLOR": ""})  # set but empty: colour stays
    assert "\x1b" not in korvo("status", env=env)[1]


def test_verbs_over_tls_with_basic_auth(daemon, tmp_path, pki):
    users = users_file(tmp_path)
    control_daemon(daemon, tlsCertFile=str(pki / "server.pem"), tlsKeyFile=str(pki / "server.key"),
                   usersFile=str(users), controlUsers="admin")
    admin = tmp_path / "admin.credentials"
    admin.write_text("admin:s3cret pass\n")
    admin.chmod(0o600)
    as_admin = {"KORVO_URL": f"https://localhost:{daemon.port}/api", "KORVO_CA_FILE": str(pki / "ca.pem"),
                "KORVO_CREDENTIALS": str(admin)}
    as_reader = {"CONFIG_PATH": str(daemon.config), "KORVO_USER": "reader", "KORVO_PASSWORD": "read only"}

    run_and_wait(as_admin, "disk", 2)
    code, sid, err = korvo("silence", "disk", "10m", "maintenance", env=as_admin)
    assert code == 0, err
    code, out, _ = korvo("silences", env=as_reader)  # a reader may read
    assert code == 0 and out.splitlines()[1].split()[1:] == ["disk", out.splitlines()[1].split()[2], "admin",
                                                             "maintenance"]
    assert korvo("status", "disk", env=as_reader)[0] == 2
    for args in (["run", "disk"], ["unsilence", sid.strip()], ["ack", "disk"], ["silence", "--all", "1m"]):
        code, out, err = korvo(*args, env=as_reader)
        assert (code, out) == (77, "") and err.startswith("korvo: refused (403): "), (args, err)
    code, out, err = korvo("ack", "disk", env=as_admin)
    assert (code, out, err) == (0, "acknowledged disk (disk.ini) at CRITICAL by admin\n", "")
    assert korvo("unsilence", sid.strip(), env=as_admin) == (0, sid, "")


def test_an_https_client_without_the_module_says_so(tmp_path):
    import shutil
    from conftest import KORVO_BIN
    alone = tmp_path / "alone"
    alone.mkdir()
    shutil.copy2(KORVO_BIN, alone / "korvo")  # the binary without the module beside it
    port = free_port()
    full = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "KORVO_URL": f"https://127.0.0.1:{port}/api"}
    for k in PASSED_ON:
        if k in os.environ:
            full[k] = os.environ[k]
    r = subprocess.run([*EMULATOR, str(alone / "korvo"), "status"], env=full, capture_output=True, timeout=60)
    assert (r.returncode, r.stdout) == (78, b"")
    assert r.stderr.startswith(b"korvo: TLS: ") and r.stderr.count(b"\n") == 1, r.stderr
    # Plain HTTP needs no module: the same binary reaches (here: finds nothing at) the port.
    full["KORVO_URL"] = f"http://127.0.0.1:{port}/api"
    r = subprocess.run([*EMULATOR, str(alone / "korvo"), "status"], env=full, capture_output=True, timeout=60)
    assert (r.returncode, r.stderr) == (69, f"korvo: 127.0.0.1:{port}: connection refused\n".encode())
