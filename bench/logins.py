#!/usr/bin/env python3
"""Password checks under load: how long a first login takes alone and beside a
wrong-password flood from many addresses, and how long a known and an unknown
name take to be refused. Prints figures only; the targets are shown, never
asserted:
  first login beside the flood: under a second (about 9 verifications at most);
  unknown name against known name: within 20% (the same bcrypt cost).

The daemon is KORVO_BIN (default build/korvo, the release build); users: one at
cost 04 listed first, then one at cost 10 (about 60 ms a verification). Clients
bind to addresses of 127/8, which Linux routes to loopback, so each flood
address is one of its own. The flood: ADDRESSES addresses with 3 wrong
passwords each, all at once; once one of them is answered 401, a first login
from a fresh address is timed.
Usage: bench/logins.py [ROUNDS] [ADDRESSES]"""
import base64
import http.client
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

from benchlib import free_port, wait_for_port

ROOT = Path(__file__).resolve().parents[1]
KORVO = os.environ.get("KORVO_BIN", str(ROOT / "build" / "korvo"))


def get(port, auth, source):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60, source_address=(source, 0))
    t = time.monotonic()
    try:
        conn.request("GET", "/", headers={"Authorization": "Basic " + base64.b64encode(auth.encode()).decode()})
        resp = conn.getresponse()
        resp.read()
        return resp.status, time.monotonic() - t
    finally:
        conn.close()


def daemon(work):
    (work / "checks").mkdir(parents=True)
    users = work / "users"
    for i, (name, cost) in enumerate((("cheap", 4), ("admin", 10))):
        subprocess.run(["htpasswd", "-bB" + ("c" if i == 0 else ""), "-C", str(cost), str(users), name, "right one"],
                       check=True, capture_output=True)
    users.chmod(0o600)
    port = free_port()
    (work / "config.ini").write_text(f"[main]\nconfigs = {work}/checks\nstateFile = {work}/state.json\n"
                                     f"address = 127.0.0.1\nport = {port}\nusersFile = {users}\n")
    proc = subprocess.Popen([KORVO], env={"CONFIG_PATH": str(work / "config.ini"), "PATH": "/usr/bin:/bin"},
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for_port(port)
    return proc, port


def source(round_, i):
    return f"127.{10 + round_}.{i // 250}.{i % 250 + 1}"


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    addresses = int(sys.argv[2]) if len(sys.argv) > 2 else 40
    # A fresh daemon for each measurement of a first login: a credential that
    # verified once is remembered and never costs bcrypt again.
    alone, beside, busy, known, unknown = [], [], [], [], []
    for r in range(1, rounds + 1):
        with tempfile.TemporaryDirectory() as tmp:
            proc, port = daemon(Path(tmp))
            try:
                if r == 1:
                    for i in range(9):
                        known.append(get(port, "admin:wrong", source(0, 2000 + 2 * i))[1])
                        unknown.append(get(port, "nobody:wrong", source(0, 2001 + 2 * i))[1])
                alone.append(get(port, "admin:right one", source(r, 1001))[1])
                proc.terminate()
                proc.wait()
                proc, port = daemon(Path(tmp) / "again")
                answers = []
                flood = [threading.Thread(target=lambda s: answers.append(get(port, "admin:wrong", s)),
                                          args=(source(r, a),), daemon=True) for a in range(addresses) for _ in range(3)]
                for t in flood:
                    t.start()
                while not any(status == 401 for status, _ in list(answers)):
                    time.sleep(0.005)
                beside.append(get(port, "admin:right one", source(r, 1000))[1])
                for t in flood:
                    t.join()
                busy.append(sum(1 for status, _ in answers if status == 503))
            finally:
                proc.terminate()
                proc.wait()
    ms = lambda xs: f"{statistics.median(xs) * 1000:.1f} ms"
    print(f"daemon: {KORVO}")
    print(f"first login alone (cost 10), median of {rounds} daemons: {ms(alone)}")
    print(f"first login beside {addresses} addresses x 3 wrong passwords, median of {rounds} rounds: {ms(beside)} "
          f"(max {max(beside) * 1000:.1f} ms); flood attempts answered 503 per round: {busy}")
    k, u = statistics.median(known), statistics.median(unknown)
    print(f"refusal of a known name {ms(known)}, of an unknown name {ms(unknown)} (median of 9 each): "
          f"{(u - k) / k * 100:+.1f}%")


if __name__ == "__main__":
    main()
