"""The TLS and users code lives in a module the daemon opens only when a key
asks for it: without those keys OpenSSL and libcrypt are never mapped, and a
daemon whose module is missing keeps the service closed, says why, and runs
its checks."""
import re
import shutil
import socket
from pathlib import Path

import pytest

from conftest import EMULATOR, KORVO_BIN, free_port
from test_access import bound_port, make_pki, start

SECURE_LIBRARIES = re.compile(r"/(libssl|libcrypto|libcrypt)\.so[.\d]*$|/korvo-secure\.so$")


def mapped_libraries(daemon):
    """The files mapped into the daemon (under emulation, into qemu-user, which
    maps the guest's libraries as files too)."""
    text = Path(f"/proc/{daemon.proc.pid}/maps").read_text()
    return {line.split()[-1] for line in text.splitlines() if len(line.split()) >= 6}


@pytest.fixture
def pki(tmp_path):
    root = tmp_path / "pki"
    root.mkdir()
    return make_pki(root)


@pytest.mark.parametrize("keys", [{}, {"allow": "127.0.0.1"}], ids=["no keys", "allow list only"])
def test_without_tls_or_users_nothing_of_openssl_is_mapped(daemon, keys):
    start(daemon, checks=(("tick", "1s"),), **keys)
    daemon.wait_for_log(r"^Running check: tick$", count=2)
    mapped = mapped_libraries(daemon)
    secure = {p for p in mapped if SECURE_LIBRARIES.search(p)}
    if any("libasan" in p for p in mapped):
        # A sanitizer build links libcrypt from the start: AddressSanitizer's
        # crypt_r finds the real one only among the libraries loaded then.
        secure = {p for p in secure if "/libcrypt.so" not in p}
    assert not secure


def test_with_tls_the_module_and_openssl_are_mapped(daemon, pki):
    start(daemon, tlsCertFile=str(pki / "server.pem"), tlsKeyFile=str(pki / "server.key"))
    daemon.port = bound_port(daemon)
    daemon.wait_for_port()
    names = {Path(p).name.split(".so")[0] for p in mapped_libraries(daemon) if SECURE_LIBRARIES.search(p)}
    assert {"korvo-secure", "libssl", "libcrypto"} <= names


@pytest.mark.parametrize("keys", [("tlsCertFile", "tlsKeyFile"), ("usersFile",)], ids=["tls", "users"])
def test_missing_module_keeps_the_service_closed_and_checks_run(daemon, tmp_path, pki, keys):
    alone = tmp_path / "alone"
    alone.mkdir()
    shutil.copy2(KORVO_BIN, alone / "korvo")  # the binary without the module beside it
    daemon.command = [*EMULATOR, str(alone / "korvo")]
    files = {"tlsCertFile": "server.pem", "tlsKeyFile": "server.key", "usersFile": "users"}
    (pki / "users").write_text("")
    start(daemon, checks=(("tick", "1s"),), serving=False, **{k: str(pki / files[k]) for k in keys})
    [line] = daemon.wait_for_log(r"^Status service not started: cannot load the TLS and users module "
                               r"(/\S+/korvo-secure\.so): .*korvo-secure\.so: cannot open shared object file: "
                               r"No such file or directory$")
    # The install's place, found from the binary's own: <prefix>/lib/.../korvo/.
    path = re.search(r"module (\S+): ", line).group(1)
    assert path.startswith(f"{tmp_path}/lib/") and path.endswith("/korvo/korvo-secure.so")
    daemon.wait_for_log(r"^Running check: tick$", count=2)
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", bound_port(daemon)), timeout=2).close()
