"""The metrics route: the exposition of a table that tests every corner of the
format, checked by Debian's promtool, and the replies without the key."""
import gzip
import re
import shutil
import signal
import socket
import subprocess

import pytest

from conftest import free_port, wait_until

PROMTOOL = shutil.which("promtool")


def get(port, method, path, extra=""):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n{extra}Connection: close\r\n\r\n".encode())
        out = b""
        while chunk := s.recv(65536):
            out += chunk
        return out


SAMPLE = re.compile(rb'^([a-z_]+)(\{(?:[^"}]|"(?:[^"\\]|\\.)*")*\})? (\S+)$')


def samples(body):
    """{(name, raw label text): value} of an exposition; every series once."""
    out = {}
    for line in body.split(b"\n"):
        if not line or line.startswith(b"#"):
            continue
        m = SAMPLE.match(line)
        assert m, line
        key = (m.group(1).decode(), m.group(2) or b"")
        assert key not in out, line
        out[key] = float(m.group(3))
    return out


def labels(check, file):
    return b'{check="' + check + b'",file="' + file + b'"}'


def test_scrape_of_a_tricky_table_passes_promtool(daemon):
    d = daemon
    d.add_script(d.plugins, "ok", "echo fine\n")
    d.add_script(d.plugins, "killer", "kill -KILL $PPID\n")  # the run's shell dies of a signal
    d.add_script(d.plugins, "slow", "sleep 30\n")
    checks = {
        b"dup-1.ini": b"name = dup\nplugin = ok\n",
        b"dup-2.ini": b"name = dup\nplugin = ok\n",
        b"quotes.ini": b'name = say "hi" \\ back\\slash\nplugin = ok\n',
        b"lines.ini": b'name = """two\nlines"""\nplugin = ok\n',
        b"odd\xff%.ini": b"name = bad\xff\xfe utf8 \xc3\nplugin = ok\n",
        b"killed.ini": b"name = killed\nplugin = killer\n",
        b"slow.ini": b"name = slow\nplugin = slow\ntimeout = 1s\n",
        b"never.ini": b"name = never\nplugin = ok\ninterval = 1h\n",
    }
    for name, text in checks.items():
        (d.checks / name.decode("utf-8", "surrogateescape")).write_bytes(b"[config]\n" + text)
    d.write_config(port=free_port(), metricsPath="/metrics")
    d.start(http=True)
    d.wait_for_log(r"^Timeout running check .*/slow$", timeout=20)
    d.wait_for_log(r"^Status of check killed changed from 0 to -1$", timeout=20)

    def scraped():
        body = get(d.port, "GET", "/metrics").split(b"\r\n\r\n", 1)[1]
        s = samples(body)
        done = s.get(("korvo_check_runs_total", labels(b"slow", b"slow.ini")), 0) >= 1
        return (body, s) if done else None
    body, s = wait_until(scraped, timeout=20, what="the slow check's run in the metrics")

    # As Prometheus asks for it: gzip, the cached part and the fresh part a member each.
    head, packed = get(d.port, "GET", "/metrics", "Accept-Encoding: gzip\r\n").split(b"\r\n\r\n", 1)
    assert b"\r\nContent-Encoding: gzip\r\n" in head
    unpacked = gzip.decompress(packed)
    assert set(samples(unpacked)) == set(s)
    for text in (body, unpacked):
        check = subprocess.run([PROMTOOL, "check", "metrics"], input=text, capture_output=True)
        assert check.returncode == 0 and not check.stdout.strip(), check.stdout + check.stderr

    status = {k[1]: v for k, v in s.items() if k[0] == "korvo_check_status"}
    runs = {k[1]: v for k, v in s.items() if k[0] == "korvo_check_runs_total"}
    last = {k[1] for k in s if k[0] == "korvo_check_last_run_timestamp_seconds"}
    assert status[labels(b"killed", b"killed.ini")] == -1
    assert status[labels(b"slow", b"slow.ini")] == -1
    assert s[("korvo_check_timeouts_total", labels(b"slow", b"slow.ini"))] >= 1
    assert s[("korvo_check_duration_seconds_sum", labels(b"slow", b"slow.ini"))] >= 1
    # Both checks named dup, told apart by their files; the odd names as the format wants them.
    assert runs[labels(b"dup", b"dup-1.ini")] >= 1 and runs[labels(b"dup", b"dup-2.ini")] >= 1
    assert labels(br'say \"hi\" \\ back\\slash', b"quotes.ini") in runs
    assert labels(br"two\nlines", b"lines.ini") in runs
    assert labels("bad\ufffd\ufffd utf8 \ufffd".encode(), b"odd%FF%25.ini") in runs
    # The check that never ran: zero runs, no time of a last run.
    never = labels(b"never", b"never.ini")
    assert runs[never] == 0 and never not in last and status[never] == 0
    assert s[("korvo_check_interval_seconds", never)] == 3600
    assert labels(b"killed", b"killed.ini") in last
    assert len(status) == len(checks)
    assert s[("korvo_state_writes_total", b"")] >= 2  # the two changes to -1
    assert s[("process_open_fds", b"")] > 3
    assert s[("process_start_time_seconds", b"")] > 1.7e9
    # Without the control API, none of its families.
    assert not [k for k in s if k[0] in ("korvo_check_silenced", "korvo_check_acknowledged",
                                         "korvo_notifications_suppressed_total")]


def test_a_status_change_counts_runs_changes_and_notifiers(daemon):
    d = daemon
    flag = d.root / "flag"
    d.add_script(d.plugins, "flip", f'test -e {flag} && exit 2\nexit 0\n')
    d.add_script(d.notifiers, "note", "exit 0\n")
    d.add_script(d.notifiers, "fails", "exit 3\n")
    d.add_check("flip.ini", "[config]\nname = flip\nplugin = flip\nnotify = note\nnotify = fails\n")
    d.write_config(port=free_port(), metricsPath="/metrics")
    d.start(http=True)
    key = labels(b"flip", b"flip.ini")

    def scrape():
        return samples(get(d.port, "GET", "/metrics").split(b"\r\n\r\n", 1)[1])
    wait_until(lambda: scrape()[("korvo_check_runs_total", key)] >= 1, timeout=20, what="a first run")
    before = scrape()
    assert before[("korvo_check_status_changes_total", key)] == 0
    flag.touch()
    d.wait_for_log("^Status of check flip changed from 0 to 2$", timeout=20)
    after = wait_until(lambda: (s := scrape())[("korvo_notifier_runs_total", b"")] >= 2 and s,
                       timeout=20, what="both notifiers counted")
    assert after[("korvo_check_status", key)] == 2
    assert after[("korvo_check_status_changes_total", key)] == 1
    assert after[("korvo_notifier_failures_total", b"")] == 1
    assert after[("korvo_state_writes_total", b"")] == 1
    assert after[("korvo_state_write_failures_total", b"")] == 0
    assert after[("korvo_check_last_run_timestamp_seconds", key)] > before[
        ("korvo_check_last_run_timestamp_seconds", key)]


def test_counters_follow_their_check_through_a_reload(daemon):
    d = daemon
    d.add_script(d.plugins, "ok", "exit 0\n")
    for name in ("a", "b"):
        d.add_check(f"{name}.ini", f"[config]\nname = {name}\nplugin = ok\n")
    d.write_config(port=free_port(), metricsPath="/metrics")
    d.start(http=True)

    def scrape():
        s = samples(get(d.port, "GET", "/metrics").split(b"\r\n\r\n", 1)[1])
        return {k[1]: v for k, v in s.items() if k[0] == "korvo_check_runs_total"}
    before = wait_until(lambda: (r := scrape()) and min(r.values()) >= 1 and r, timeout=20, what="a run of each")

    # b leaves, c comes in front of a; a's file and name stay, so a keeps its counts.
    (d.checks / "b.ini").unlink()
    d.add_check("0c.ini", "[config]\nname = c\nplugin = ok\ninterval = 1h\n")
    d.config.write_text(d.config.read_text().replace("metricsPath = /metrics", "metricsPath = /elsewhere"))
    d.signal(signal.SIGHUP)
    d.wait_for_log(r'^Reload: metricsPath changed from "/metrics" to "/elsewhere"; it takes effect at the next start$')
    d.wait_for_log(r"^Reloaded configuration: 2 checks, added 1 \(c\), removed 1 \(b\)")
    after = scrape()  # still on the running path
    assert set(after) == {labels(b"c", b"0c.ini"), labels(b"a", b"a.ini")}
    assert after[labels(b"c", b"0c.ini")] == 0
    assert after[labels(b"a", b"a.ini")] >= before[labels(b"a", b"a.ini")]


EMPTY_TABLE = (b"HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 4\r\n"
               b"Connection: close\r\n\r\n")
NOT_FOUND = (b"HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
             b"X-Content-Type-Options: nosniff\r\nContent-Length: 19\r\nConnection: close\r\n\r\n"
             b"404 page not found\n")


@pytest.mark.parametrize("key", [None, ""], ids=["absent", "empty"])
def test_without_a_metrics_path_replies_are_unchanged(daemon, key):
    cases = [
        ("/", "GET", "/metrics", EMPTY_TABLE + b"null"),
        ("/", "HEAD", "/metrics", EMPTY_TABLE),
        ("/", "POST", "/metrics?check=x&counter=1",
         b"HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
         b"X-Content-Type-Options: nosniff\r\nContent-Length: 16\r\nConnection: close\r\n\r\nCheck not found\n"),
        ("/status", "GET", "/metrics", NOT_FOUND),
    ]
    for status_path in ("/", "/status"):
        daemon.stop()
        daemon.port = None
        daemon.write_config(port=free_port(), jsonStatusPath=status_path, metricsPath=key)
        daemon.start(http=True)
        for method, path, expected in [c[1:] for c in cases if c[0] == status_path]:
            assert get(daemon.port, method, path) == expected, (status_path, method, path)
    assert not [m for m in daemon.messages() if "Metrics path" in m]


@pytest.mark.parametrize("path, status_path, problem", [
    ("metrics", "/", 'does not begin with "/"'),
    ("/version", "/", "clashes with the /version endpoint"),
    ("/status", "/status/", "clashes with the status path"),
    ("/metrics/", "/", "is not an exact clean path such as /metrics"),
])
def test_a_path_that_cannot_be_a_route_is_logged_and_not_served(daemon, path, status_path, problem):
    daemon.write_config(port=free_port(), jsonStatusPath=status_path, metricsPath=path)
    daemon.start(http=True)
    daemon.wait_for_log(f"^Metrics path {re.escape(path)} {re.escape(problem)}; metrics are not served$")
    assert b"korvo_" not in get(daemon.port, "GET", "/" + path.lstrip("/"))
