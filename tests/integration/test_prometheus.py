"""Two daemons scraped by a real Prometheus server (Debian's prometheus) on
loopback: what its query API sees of both, and a status change reaching it."""
import urllib.request

# `prometheus` and `query` are imported from here by other scenario files.
from conftest import Daemon, free_port, prometheus, prometheus_query as query, wait_until  # noqa: F401


def test_prometheus_sees_both_daemons_and_a_status_change(tmp_path, prometheus):
    daemons = []
    try:
        for name in ("a", "b"):
            root = tmp_path / name
            root.mkdir()
            d = Daemon(root)
            flag = root / "flag"
            d.add_script(d.plugins, "flip", f"test -e {flag} && exit 2\nexit 0\n")
            d.add_check("flip.ini", "[config]\nname = flip\nplugin = flip\n")
            d.write_config(port=free_port(), metricsPath="/metrics")
            daemons.append(d.start(http=True))
        a, b = (f"127.0.0.1:{d.port}" for d in daemons)
        port = prometheus([a, b])

        def both(expr, ok):
            values = query(port, expr)
            return values if set(values) == {a, b} and all(ok(v) for v in values.values()) else None
        wait_until(lambda: both("up", lambda v: v == 1), timeout=30, what="both targets up")
        runs = wait_until(lambda: both('korvo_check_runs_total{check="flip"}', lambda v: v >= 1),
                          timeout=30, what="a run of each daemon's check")
        assert both('korvo_check_status{check="flip",file="flip.ini"}', lambda v: v == 0)

        # The plugin of the first daemon flips; its next run is brought forward.
        (daemons[0].root / "flag").touch()
        urllib.request.urlopen(urllib.request.Request(
            f"http://{a}/?check=flip&counter=1000000", method="POST"), timeout=5).read()
        daemons[0].wait_for_log("^Status of check flip changed from 0 to 2$", timeout=20)
        status = wait_until(lambda: (v := query(port, 'korvo_check_status{check="flip"}')).get(a) == 2 and v,
                            timeout=30, what="the new status in Prometheus")
        assert status[b] == 0
        changes = query(port, "korvo_check_status_changes_total")
        assert changes == {a: 1, b: 0}
        assert query(port, 'korvo_check_runs_total{check="flip"}')[a] > runs[a]
    finally:
        for d in daemons:
            d.stop()
