"""Installs each Debian package named in KORVO_DEBS (blank-separated paths) into
this machine's root with dpkg, runs the installed daemon on the installed
configuration, upgrades, removes and purges it, and checks that nothing is
left but what Debian keeps on purpose. Needs root and changes the system while
it runs: .ci/run runs it on its own machine; elsewhere it skips. A package of
another architecture is installed through multiarch (scripts/cross adds it)
and its daemon runs under qemu-user."""
import json
import os
import re
import ssl
import subprocess
import sys
import urllib.request
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "integration"))
from conftest import free_port, wait_until  # noqa: E402

DEBS = os.environ.get("KORVO_DEBS", "").split()
EMULATORS = {"armhf": ["qemu-arm-static"], "arm64": ["qemu-aarch64-static"]}
CONFFILES = ["/etc/korvo/config.ini", "/etc/korvo/checks/disk_root.ini", "/etc/korvo/checks/dummy.ini",
             "/etc/korvo/checks/korvo_http.ini", "/etc/korvo/checks/load.ini", "/etc/korvo/checks/procs.ini",
             "/etc/korvo/checks/users.ini", "/etc/korvo/notifiers/log_change", "/etc/korvo/notifiers/webhook"]
FILES = ["/usr/bin/korvo", "/lib/systemd/system/korvo.service", "/usr/share/doc/korvo/README.md",
         "/usr/share/doc/korvo/docs/configuration.md",
         "/usr/share/doc/korvo/changelog.gz", "/usr/share/doc/korvo/copyright"]
WANTS = Path("/etc/systemd/system/multi-user.target.wants/korvo.service")

pytestmark = [
    pytest.mark.skipif(not DEBS, reason="no package named in KORVO_DEBS (scripts/package builds them)"),
    pytest.mark.skipif(os.geteuid() != 0, reason="installing a package needs root"),
]


def dpkg(*args):
    # No terminal and no stdin, as in CI: a conffile question would fail here.
    return subprocess.run(["dpkg", "--force-confdef", "--force-confold", *args], stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, check=True)


def status():
    r = subprocess.run(["dpkg-query", "-W", "-f=${db:Status-Abbrev}", "korvo"], capture_output=True, text=True)
    return r.stdout.strip() if r.returncode == 0 else ""


def field(deb, name):
    return subprocess.run(["dpkg-deb", "-f", deb, name], capture_output=True, text=True, check=True).stdout.strip()


@pytest.fixture(params=DEBS, ids=[Path(d).name for d in DEBS])
def package(request):
    deb = request.param
    if status() not in ("", "un", "pn"):
        pytest.skip("korvo is already installed here; not touching it")
    try:
        yield deb
    finally:
        subprocess.run(["dpkg", "--purge", "korvo"], stdin=subprocess.DEVNULL, capture_output=True)


def start_installed_daemon(tmp_path, arch, suffix, port_lines):
    """Starts the installed daemon on the installed configuration, with
    `port_lines` in place of its port line and a state file of its own; the
    configuration, state and log file names end in `suffix`."""
    cfg = Path("/etc/korvo/config.ini").read_text()
    cfg = re.sub(r"(?m)^port = .*$", port_lines, cfg)
    cfg = re.sub(r"(?m)^stateFile = .*$", f"stateFile = {tmp_path}/state{suffix}.json", cfg)
    (tmp_path / f"config{suffix}.ini").write_text(cfg)
    env = {"PATH": "/usr/bin:/bin", "CONFIG_PATH": str(tmp_path / f"config{suffix}.ini")}
    log = open(tmp_path / f"stderr{suffix}.log", "wb")
    proc = subprocess.Popen([*EMULATORS.get(arch, []), "/usr/bin/korvo"], env=env, cwd=tmp_path,
                            stdout=subprocess.DEVNULL, stderr=log)
    return proc, log


def run_installed_daemon(tmp_path, arch):
    """The installed daemon on the installed checks, plugins and notifiers,
    with its own port and state file; returns the /version reply and the log."""
    port = free_port()
    proc, log = start_installed_daemon(tmp_path, arch, "", f"port = {port}")
    try:
        def answers():
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{port}/version", timeout=2) as r:
                    return r.read().decode()
            except OSError:
                return None
        version = wait_until(answers, timeout=30, what="the installed daemon's /version")

        def all_ran():
            try:
                table = json.loads(urllib.request.urlopen(f"http://127.0.0.1:{port}/", timeout=2).read())
            except (OSError, ValueError):
                return None
            return table if all(c["Output"] != "Waiting for output" for c in table) else None
        # The example checks run every 30 s to 5 min: bring them all forward.
        for name in ("disk_root", "dummy", "korvo_http", "load", "procs", "users"):
            urllib.request.urlopen(urllib.request.Request(
                f"http://127.0.0.1:{port}/?check={name}&counter=100000", method="POST"), timeout=5).read()
        table = wait_until(all_ran, timeout=60, what="a run of every example check")
        return version, table
    finally:
        proc.terminate()
        proc.wait(timeout=30)
        log.close()


def run_installed_daemon_over_tls(tmp_path, arch):
    """The installed daemon with a TLS key, which it serves through the TLS and
    users module installed beside it; returns the /version reply over HTTPS."""
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", "server.key", "-out", "server.pem", "-days", "2", "-subj", "/CN=localhost"],
                   check=True, capture_output=True, cwd=tmp_path)
    (tmp_path / "server.key").chmod(0o600)
    port = free_port()
    proc, log = start_installed_daemon(
        tmp_path, arch, "-tls",
        f"port = {port}\ntlsCertFile = {tmp_path}/server.pem\ntlsKeyFile = {tmp_path}/server.key")
    context = ssl.create_default_context(cafile=str(tmp_path / "server.pem"))
    context.check_hostname = False
    try:
        def answers():
            try:
                with urllib.request.urlopen(f"https://127.0.0.1:{port}/version", timeout=2, context=context) as r:
                    return r.read().decode()
            except OSError:
                return None
        return wait_until(answers, timeout=30,
                          what=lambda: "the installed daemon's /version over TLS\n" +
                          (tmp_path / "stderr-tls.log").read_text(errors="replace"))
    finally:
        proc.terminate()
        proc.wait(timeout=30)
        log.close()


def test_install_run_upgrade_remove_purge(package, tmp_path):
    deb = package
    arch = field(deb, "Architecture")
    assert re.fullmatch(r"korvo_[0-9][A-Za-z0-9.+~]*_" + arch + r"\.deb", Path(deb).name)
    assert "libc6" in field(deb, "Depends")
    assert field(deb, "Recommends") == "monitoring-plugins-basic, curl"

    # Install: files, conffiles, the unit enabled (systemd need not run).
    dpkg("--install", deb)
    assert status() == "ii"
    for f in FILES + CONFFILES:
        assert Path(f).is_file(), f
    assert os.access("/usr/bin/korvo", os.X_OK)
    listing = subprocess.run(["dpkg", "-L", "korvo"], capture_output=True, text=True, check=True).stdout.split()
    [module] = [f for f in listing if re.fullmatch(r"/usr/lib/(?:[^/]+/)?korvo/korvo-secure\.so", f)]
    assert Path(module).is_file()
    conffiles = subprocess.run(["dpkg-query", "-W", "-f=${Conffiles}", "korvo"], capture_output=True,
                               text=True, check=True).stdout.split()
    assert [c for c in conffiles if c.startswith("/")] == CONFFILES
    assert WANTS.is_symlink() and os.readlink(WANTS) == "/lib/systemd/system/korvo.service"

    # `korvo --version`, where the daemon knows the option: without it the
    # daemon ignores its arguments and fails on the missing configuration.
    r = subprocess.run([*EMULATORS.get(arch, []), "/usr/bin/korvo", "--version"], capture_output=True, text=True,
                       env={"CONFIG_PATH": str(tmp_path / "none.ini")}, timeout=30)
    if r.returncode == 0:
        assert "version" in r.stdout.lower(), r.stdout
    else:
        assert r.stdout.startswith("Failed to load config file: "), (r.stdout, r.stderr)

    # The demo configuration, as installed, runs.
    reply, table = run_installed_daemon(tmp_path, arch)
    assert reply.startswith("Korvo, version: ")
    assert {c["Name"]: c["CurrentStatus"] for c in table}["dummy"] == 1  # the example's dummy warning
    assert run_installed_daemon_over_tls(tmp_path, arch).startswith("Korvo, version: ")

    # An upgrade (the same package again) keeps the administrator's edit.
    config = Path("/etc/korvo/config.ini")
    edited = config.read_text().replace("port = 8080", "port = 8181")
    config.write_text(edited)
    dpkg("--install", deb)
    assert config.read_text() == edited
    assert WANTS.is_symlink()

    # Removal: the program goes, the configuration and its edit stay.
    dpkg("--remove", "korvo")
    assert status() == "rc"
    assert not Path("/usr/bin/korvo").exists()
    assert not Path(module).exists()
    assert not Path("/lib/systemd/system/korvo.service").exists()
    assert config.read_text() == edited
    assert all(Path(c).is_file() for c in CONFFILES)

    # Purge: nothing is left.
    dpkg("--purge", "korvo")
    assert status() in ("", "un", "pn")
    assert not Path("/etc/korvo").exists()
    assert not WANTS.is_symlink()
