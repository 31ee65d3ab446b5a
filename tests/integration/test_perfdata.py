"""Performance data as series: Debian's real plugins scraped, checked by
promtool and queried from a real Prometheus; check labels on every series of
their check; a bad label refused with its line; maxPerfdata."""
import gzip
import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import free_port, wait_until
from test_metrics import get, samples
from test_prometheus import prometheus, query  # noqa: F401 (the fixture)

PROMTOOL = shutil.which("promtool")
PLUGINS = Path("/usr/lib/nagios/plugins")

REAL = {
    "load": "check_load -w 100,100,100 -c 200,200,200",
    "disk": "check_disk -w 10% -c 5% -p /",
    "users": "check_users -w 50 -c 100",
    "procs": "check_procs -w 50000 -c 100000",
    "swap": "check_swap -w 10% -c 5%",
}


def scrape(port, extra=""):
    head, body = get(port, "GET", "/metrics", extra).split(b"\r\n\r\n", 1)
    return head, body


def series(s, name, **want):
    """The samples of family `name` whose labels include `want`."""
    out = {}
    for (family, text), value in s.items():
        if family != name:
            continue
        got = dict(pair.split("=", 1) for pair in text.decode()[1:-1].split('",') if pair)
        got = {k: v.strip('"') for k, v in got.items()}
        if all(got.get(k) == v for k, v in want.items()):
            out[tuple(sorted(got.items()))] = value
    return out


def test_real_plugins_become_series_that_promtool_and_prometheus_take(daemon, prometheus):  # noqa: F811
    d = daemon
    for name, line in REAL.items():
        plugin, argument = line.split(" ", 1)
        labels = "labels = severity=page, team=ops\n" if name == "disk" else ""
        d.add_check(f"{name}.ini", f"[config]\nname = {name}\nplugin = {plugin}\nargument = {argument}\n"
                                   f"interval = 1s\n{labels}")
    d.add_script(d.plugins, "quiet", "echo 'OK - nothing measured'\n")
    d.add_check("quiet.ini", f"[config]\nname = quiet\nplugin = {d.plugins}/quiet\ninterval = 1s\n")
    d.write_config(port=free_port(), metricsPath="/metrics", plugins=str(PLUGINS))
    d.start(http=True)

    def measured():
        _, body = scrape(d.port)
        s = samples(body)
        ran = {c for c in REAL if series(s, "korvo_check_perfdata", check=c)}
        return (body, s) if ran == set(REAL) else None
    body, s = wait_until(measured, timeout=30, what="performance data of every real plugin")

    # As Prometheus asks for it and as curl does: both pass promtool.
    head, packed = scrape(d.port, "Accept-Encoding: gzip\r\n")
    assert b"\r\nContent-Encoding: gzip\r\n" in head
    for text in (body, gzip.decompress(packed)):
        check = subprocess.run([PROMTOOL, "check", "metrics"], input=text, capture_output=True)
        assert check.returncode == 0 and not check.stdout.strip(), check.stdout + check.stderr

    # Each plugin's items, in base units, with thresholds and bounds.
    assert {dict(k)["label"] for k in series(s, "korvo_check_perfdata", check="load")} == {"load1", "load5", "load15"}
    assert series(s, "korvo_check_perfdata_warning", check="load", label="load1", bound="high").popitem()[1] == 100
    assert series(s, "korvo_check_perfdata_critical", check="load", label="load15", bound="high").popitem()[1] == 200
    root = series(s, "korvo_check_perfdata", check="disk", label="/", unit="bytes")
    size = series(s, "korvo_check_perfdata_max", check="disk", label="/", unit="bytes")
    assert len(root) == 1 and len(size) == 1
    assert 0 < list(root.values())[0] <= list(size.values())[0]
    assert series(s, "korvo_check_perfdata_min", check="disk", label="/").popitem()[1] == 0
    assert series(s, "korvo_check_perfdata", check="users", label="users", unit="")
    assert series(s, "korvo_check_perfdata", check="procs", label="procs").popitem()[1] >= 1
    assert series(s, "korvo_check_perfdata", check="swap", label="swap", unit="bytes")
    assert series(s, "korvo_check_perfdata_skipped_total", check="disk").popitem()[1] == 0

    # The labels reach every series of their check, and only of that check.
    for (family, text) in s:
        if b'check="disk"' in text:
            assert b',severity="page",team="ops"' in text, (family, text)
        else:
            assert b"severity" not in text, (family, text)
    # The check without performance data keeps exactly its two labels and no perfdata series.
    quiet = {(f, t) for f, t in s if b'check="quiet"' in t}
    assert quiet and all(t == b'{check="quiet",file="quiet.ini"}' for _, t in quiet)
    assert not [f for f, _ in quiet if f.startswith("korvo_check_perfdata")]

    # A real Prometheus scrapes it and answers a query on a perfdata series with its labels.
    target = f"127.0.0.1:{d.port}"
    port = prometheus([target])
    wait_until(lambda: query(port, 'korvo_check_perfdata{check="disk",label="/",unit="bytes",severity="page"}')
               .get(target, 0) > 0, timeout=30, what="the disk's used bytes in Prometheus")
    wait_until(lambda: target in query(port, 'korvo_check_perfdata_warning{check="load",bound="high"} == 100'),
               timeout=30, what="the load's warning threshold in Prometheus")


def test_a_bad_label_is_refused_and_items_beyond_the_limit_are_dropped(daemon):
    d = daemon
    d.add_script(d.plugins, "five", "echo 'OK | a=1 b=2s c=3% d=4B e=5c'\n")
    d.add_check("five.ini", "[config]\nname = five\nplugin = five\ninterval = 1s\n"
                            "labels = team-x=ops, severity=page, __meta=x\n")
    d.write_config(port=free_port(), metricsPath="/metrics", maxPerfdata="3")
    d.start(http=True)
    d.wait_for_log(r'^Check five: labels entry "team-x=ops" has a name that is not a label name \(letters, digits '
                   r'and _, not first a digit\); the check runs without it$')
    d.wait_for_log(r'^Check five: labels entry "__meta=x" has a name beginning with __, which Prometheus keeps for '
                   r'itself; the check runs without it$')
    key = b'{check="five",file="five.ini",severity="page"}'
    s = wait_until(lambda: (s := samples(scrape(d.port)[1])).get(("korvo_check_perfdata_dropped_total", key), 0)
                   >= 4 and s, timeout=20, what="two runs over the limit")
    d.wait_for_log(r"^Check five printed 5 performance data items; the first 3 are kept \(maxPerfdata\)$")
    assert len([m for m in d.messages() if "performance data items" in m]) == 1  # once per check
    assert {dict(k)["label"] for k in series(s, "korvo_check_perfdata", check="five")} == {"a", "b", "c"}
    assert ("korvo_check_status", key) in s
    assert not series(s, "korvo_check_perfdata_total", check="five")
