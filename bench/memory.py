"""Memory of the running daemon as a small board sees it: RSS, PSS and private
dirty memory (from /proc/PID/smaps_rollup) once N checks have each run a few
times, and the mappings that hold the most, grouped by library. Prints figures,
never asserts them.

Usage: memory.py KORVO N [EMULATOR...]
Each case starts its own daemon on the same checks: without TLS and users, with
usersFile only, with TLS only, and with TLS and usersFile. Where the case serves
over TLS or asks for users, one request for the table is made the way a scraper
would (through the handshake and the password check) before the figures are read.
"""
import base64
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import time
import urllib.request

from benchlib import free_port, wait_for_port

RUNS_EACH = 3  # every check has run at least this often before the figures are read
INTERVAL_S = 2
USER, PASSWORD = "bench", "bench password"

korvo, n, emulator = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
# A binary or module just built may still sit in the page cache unwritten, and
# smaps counts such pages as private dirty: written out first, their code
# counts as clean, as it does on a board. The TLS and users module is beside
# the daemon in a build tree.
for built in (korvo, os.path.join(os.path.dirname(korvo), "korvo-secure.so")):
    if os.path.exists(built):
        with open(built, "rb") as f:
            os.fsync(f.fileno())


def sh(*cmd, cwd=None):
    subprocess.run(cmd, cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_keys(work):
    """A CA and a P-256 server certificate, as an administrator would make them,
    and a users file with one bcrypt hash (htpasswd -B). Returns the CA's path,
    and None for the users file when htpasswd is missing."""
    sh("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
       "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=bench-ca", cwd=work)
    sh("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
       "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1", cwd=work)
    with open(os.path.join(work, "server.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\n")
    sh("openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
       "-out", "server.pem", "-days", "2", "-extfile", "server.ext", cwd=work)
    os.chmod(os.path.join(work, "server.key"), 0o600)
    users = None
    if shutil.which("htpasswd"):
        users = os.path.join(work, "users")
        sh("htpasswd", "-cbB", "-C", "5", users, USER, PASSWORD)
        os.chmod(users, 0o600)
    return os.path.join(work, "ca.pem"), users


def make_checks(work):
    """N checks whose plugin (a shell script, the trivial case) notes each run."""
    for d in ("checks", "plugins", "notifiers"):
        os.makedirs(os.path.join(work, d), exist_ok=True)
    plugin = os.path.join(work, "plugins", "trivial")
    with open(plugin, "w") as f:
        f.write(f'#!/bin/sh\necho run >> "{work}/runs"\necho "OK - load average 0.42 | load1=0.42;5;10"\n')
    os.chmod(plugin, 0o755)
    for i in range(n):
        with open(os.path.join(work, "checks", f"check{i:04d}.ini"), "w") as f:
            f.write(f"[config]\nname = check{i}\ndescription = bench check {i}\nplugin = trivial\n"
                    f"argument = -w 5 -c 10\ninterval = {INTERVAL_S}s\nnotify = log\n")


def runs_so_far(work):
    try:
        with open(os.path.join(work, "runs"), "rb") as f:
            return f.read().count(b"\n")
    except FileNotFoundError:
        return 0


def wait_for_runs(work, proc, target, timeout):
    deadline = time.monotonic() + timeout
    while runs_so_far(work) < target:
        if proc.poll() is not None:
            raise SystemExit("the daemon ended before its checks had run")
        if time.monotonic() > deadline:
            raise SystemExit(f"only {runs_so_far(work)} of {target} runs within {timeout} s")
        time.sleep(0.2)


def wait_for_quiet(work, proc, after, quiet_s=0.4, timeout=INTERVAL_S + 60):
    """Waits until a whole batch beyond `after` runs has been noted and no run
    has been noted for `quiet_s`: the figures are then read between two
    batches, not at whatever moment of one, which moves the heap by 1 MB."""
    deadline = time.monotonic() + timeout
    last, since = -1, time.monotonic()
    while True:
        count = runs_so_far(work)
        if count != last:
            last, since = count, time.monotonic()
        elif count >= after + n and count % n == 0 and time.monotonic() - since >= quiet_s:
            return
        if proc.poll() is not None:
            raise SystemExit("the daemon ended before its checks had run")
        if time.monotonic() > deadline:
            raise SystemExit(f"no quiet moment between two batches within {timeout} s")
        time.sleep(0.05)


def peak_rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(l.split()[1]) for l in f if l.startswith("VmHWM:"))


def ask_once(port, ca, users):
    """One request for the table, over TLS when `ca` is set, with credentials when `users` is."""
    scheme = "https" if ca else "http"
    req = urllib.request.Request(f"{scheme}://127.0.0.1:{port}/")
    if users:
        token = base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode()
        req.add_header("Authorization", f"Basic {token}")
    ctx = ssl.create_default_context(cafile=ca) if ca else None
    with urllib.request.urlopen(req, context=ctx, timeout=60) as r:
        r.read()


def rollup(pid):
    out = {}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            parts = line.split()
            if len(parts) == 3 and parts[2] == "kB":
                out[parts[0].rstrip(":")] = int(parts[1])
    return out


def by_mapping(pid, binary):
    """kB of Rss, Pss and Private_Dirty per mapped file (or [heap], [stack],
    anonymous), summed over its mappings."""
    groups = {}
    name = None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            parts = line.split()
            if not parts:
                continue
            if "-" in parts[0] and not parts[0].endswith(":"):
                path = parts[5] if len(parts) > 5 else "[anonymous]"
                if os.path.realpath(path) == binary:
                    name = "korvo (the binary)"
                else:
                    name = os.path.basename(path) if path.startswith("/") else path
                groups.setdefault(name, {"Rss": 0, "Pss": 0, "Private_Dirty": 0})
            elif parts[0].rstrip(":") in ("Rss", "Pss", "Private_Dirty") and name:
                groups[name][parts[0].rstrip(":")] += int(parts[1])
    return groups


def measure(label, work, ca, users, keys):
    port = free_port()
    cfg = os.path.join(work, f"{label}.ini")
    with open(cfg, "w") as f:
        f.write(f"[main]\nconfigs = {work}/checks\nplugins = {work}/plugins\nnotifiers = {work}/notifiers\n"
                f"stateFile = {work}/{label}.json\naddress = 127.0.0.1\nport = {port}\n{keys}")
    try:
        os.remove(os.path.join(work, "runs"))
    except FileNotFoundError:
        pass
    proc = subprocess.Popen([*emulator, korvo], env={"CONFIG_PATH": cfg, "PATH": "/usr/bin:/bin"},
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for_port(port, timeout=60)
        wait_for_runs(work, proc, RUNS_EACH * n, timeout=RUNS_EACH * INTERVAL_S + 60)
        if ca or users:
            ask_once(port, ca, users)
        wait_for_quiet(work, proc, runs_so_far(work))
        r = rollup(proc.pid)
        peak = peak_rss_kb(proc.pid)
        groups = by_mapping(proc.pid, os.path.realpath(korvo))
    finally:
        proc.terminate()
        proc.wait()
    mb = lambda kb: kb / 1024
    print(f"{label:<12} RSS {mb(r['Rss']):5.2f} MB | PSS {mb(r['Pss']):5.2f} MB | private dirty "
          f"{mb(r['Private_Dirty']):5.2f} MB | private clean {mb(r.get('Private_Clean', 0)):5.2f} MB | "
          f"shared clean {mb(r.get('Shared_Clean', 0)):5.2f} MB | peak RSS {mb(peak):5.2f} MB")
    top = sorted(groups.items(), key=lambda kv: -kv[1]["Rss"])
    for name, g in top[:10]:
        print(f"    {name:<28} RSS {g['Rss']:6d} kB  PSS {g['Pss']:6d} kB  private dirty {g['Private_Dirty']:5d} kB")
    return r


# A plugin started just before the daemon stopped may still be writing there.
with tempfile.TemporaryDirectory(ignore_cleanup_errors=True) as work:
    os.chmod(work, 0o755)
    ca, users = make_keys(work)
    make_checks(work)
    tls = f"tlsCertFile = {work}/server.pem\ntlsKeyFile = {work}/server.key\n"
    auth = f"usersFile = {users}\n" if users else ""
    print(f"{n} checks, interval {INTERVAL_S} s, figures between two batches after at least {RUNS_EACH + 1} runs of each; "
          "printed, never asserted")
    print("target without TLS and users: RSS <= 4 MB and private dirty <= 1 MiB")
    cases = [("plain", None, None, ""), ("users", None, users, auth), ("tls", ca, None, tls),
             ("tls+users", ca, users, tls + auth)]
    for label, case_ca, case_users, keys in cases:
        if case_users is None and "users" in label:
            print(f"{label:<12} skipped: htpasswd (apache2-utils) is missing")
            continue
        measure(label, work, case_ca, case_users, keys)
