"""A fleet with the real programs: daemons on loopback scraped by Debian's
Prometheus evaluating dist/prometheus's rules, and Debian's Alertmanager with
dist/prometheus's routes delivering to a webhook of the test's own.

The rules and routes are the shipped files with their waiting times cut to
seconds (`for`, `group_wait`, `group_interval`); everything else is as shipped."""
import json
import os
import re
import threading
import urllib.parse
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

import pytest

from conftest import Daemon, free_port, prometheus_query, wait_until

SOURCE = Path(os.environ.get("KORVO_SOURCE", Path(__file__).resolve().parents[2]))
DIST = SOURCE / "dist" / "prometheus"


def quick_rules(folder):
    """The shipped rules with every `for` cut to one second."""
    text, n = re.subn(r"^(\s+for:) \S+$", r"\1 1s", (DIST / "korvo-rules.yml").read_text(), flags=re.M)
    assert n > 0
    path = folder / "korvo-rules.yml"
    path.write_text(text)
    return path


def quick_routes(hook_port):
    """The shipped Alertmanager configuration, delivering to the test's webhook,
    with the group waits in seconds (the repeat interval stays hours long)."""
    text = (DIST / "alertmanager.yml").read_text()
    for pattern, quick in ((r"http://127\.0\.0\.1:5001/", f"http://127.0.0.1:{hook_port}/"),
                           (r"group_wait: \S+", "group_wait: 6s"),
                           (r"group_interval: \S+", "group_interval: 3s")):
        text, n = re.subn(pattern, quick, text)
        assert n > 0, pattern
    return text


def fleet(tmp_path, names, check_file, plugin_body, api=True):
    """Daemons with one plugin and check each, metrics on /metrics, the control
    API on /api; started, each with its `instance` as Prometheus names it."""
    daemons = []
    for name in names:
        root = tmp_path / name
        root.mkdir()
        d = Daemon(root)
        d.add_script(d.plugins, "flip", plugin_body)
        for filename, text in check_file.items():
            d.add_check(filename, text)
        d.write_config(port=free_port(), metricsPath="/metrics", apiPath="/api" if api else None)
        daemons.append(d.start(http=True))
        d.instance = f"127.0.0.1:{d.port}"
    return daemons


def request(d, path, body=None, method=None):
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(f"http://{d.instance}{path}", data=data, method=method,
                                 headers={"Content-Type": "application/json"} if data else {})
    with urllib.request.urlopen(req, timeout=5) as r:
        return r.status, json.loads(r.read() or b"null")


def run_now(d, check):
    """Brings the check's next run forward, as the status page's Run now does."""
    urllib.request.urlopen(urllib.request.Request(
        f"http://{d.instance}/?check={check}&counter=1000000", method="POST"), timeout=5).read()


def prometheus_get(port, path):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=5) as r:
            reply = json.load(r)
    except OSError:
        return None
    assert reply["status"] == "success", reply
    return reply["data"]


def alerts(port, name):
    """{instance: state} of the alerts `name` in Prometheus, pending or firing."""
    data = prometheus_get(port, "/api/v1/alerts") or {"alerts": []}
    return {a["labels"]["instance"]: a["state"] for a in data["alerts"] if a["labels"]["alertname"] == name}


def last_evaluation(port):
    """When Prometheus last evaluated the korvo rule group (its own clock, RFC 3339), or ""."""
    data = prometheus_get(port, "/api/v1/rules") or {"groups": []}
    return next((g["lastEvaluation"] for g in data["groups"] if g["name"] == "korvo"), "")


def evaluations_after(port, n):
    """Waits until the rules have been evaluated `n` times more."""
    for _ in range(n):
        before = last_evaluation(port)
        wait_until(lambda: last_evaluation(port) not in ("", before), timeout=20,
                   what="an evaluation of the rules")


def test_a_silenced_check_raises_no_alert_on_its_host(tmp_path, prometheus):
    daemons = []
    try:
        daemons = fleet(tmp_path, ("a", "b"), {"flip.ini": "[config]\nname = flip\nplugin = flip\n"},
                        "echo 'FLIP CRITICAL'\nexit 2\n")
        a, b = daemons
        status, silence = request(a, "/api/silences", {"check": "flip", "duration": "10m", "reason": "fleet test"})
        assert status == 201 and silence["check"] == "flip", silence

        port = prometheus([a.instance, b.instance], rules=[quick_rules(tmp_path)])
        seen = lambda expr: set(prometheus_query(port, expr))
        wait_until(lambda: seen('korvo_check_status{check="flip"} == 2') == {a.instance, b.instance},
                   timeout=30, what="the failing check on both hosts in Prometheus")
        assert seen('korvo_check_silenced{check="flip",file="flip.ini"} == 1') == {a.instance}
        assert seen('korvo_check_silenced{check="flip",file="flip.ini"} == 0') == {b.instance}

        wait_until(lambda: alerts(port, "KorvoCheckNotOK") == {b.instance: "firing"}, timeout=30,
                   what=lambda: f"the alert firing for b: {alerts(port, 'KorvoCheckNotOK')}")
        # The silenced host stays out through further evaluations, not only until the first.
        evaluations_after(port, 3)
        assert alerts(port, "KorvoCheckNotOK") == {b.instance: "firing"}

        # Its silence ended, the check alerts on the silenced host as well.
        status, _ = request(a, f"/api/silences/{silence['id']}", method="DELETE")
        assert status == 200
        wait_until(lambda: alerts(port, "KorvoCheckNotOK") == {a.instance: "firing", b.instance: "firing"},
                   timeout=30, what=lambda: f"the alert firing for both: {alerts(port, 'KorvoCheckNotOK')}")
    finally:
        for d in daemons:
            d.stop()


class Webhook:
    """Alertmanager's webhook receiver: keeps every message with its path, in order."""

    def __init__(self):
        self.messages = []
        self.lock = threading.Lock()
        hook = self

        class Handler(BaseHTTPRequestHandler):
            def do_POST(self):
                body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
                with hook.lock:
                    hook.messages.append((self.path, body))
                self.send_response(200)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def received(self, path):
        with self.lock:
            return [m for p, m in self.messages if p == path]

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def webhook():
    hook = Webhook()
    yield hook
    hook.close()


def summary(message):
    """(status, {instance: status}) of a webhook message."""
    return message["status"], {a["labels"]["instance"]: a["status"] for a in message["alerts"]}


def test_a_failing_check_reaches_the_pager_once_for_the_fleet_then_resolves(
        tmp_path, prometheus, alertmanager, webhook):
    daemons = []
    try:
        flag = tmp_path / "failing"
        daemons = fleet(
            tmp_path, ("a", "b"),
            {"flip.ini": "[config]\nname = flip\nplugin = flip\nlabels = severity=page, team=ops\n",
             # A warning without a severity of its own: the team's, not the pager's.
             "warn.ini": "[config]\nname = warn\nplugin = flip\nargument = warn\n"},
            f'test "$1" = warn && exit 1\ntest -e {flag} && {{ echo "FLIP CRITICAL"; exit 2; }}\necho "FLIP OK"\n',
            api=False)
        a, b = daemons
        instances = {a.instance: "firing", b.instance: "firing"}
        am = alertmanager(quick_routes(webhook.port))
        port = prometheus([a.instance, b.instance], rules=[quick_rules(tmp_path)], alertmanager=am)
        wait_until(lambda: set(prometheus_query(port, 'korvo_check_status{check="flip",severity="page"} == 0'))
                   == {a.instance, b.instance}, timeout=30, what="the check OK on both hosts in Prometheus")

        flag.touch()
        for d in daemons:
            run_now(d, "flip")
        first = wait_until(lambda: webhook.received("/pager"), timeout=60,
                           what=lambda: f"a message to the pager: {webhook.messages}")[0]
        assert summary(first) == ("firing", instances)
        assert first["groupLabels"] == {"alertname": "KorvoCheckNotOK", "check": "flip"}
        assert {k: first["commonLabels"].get(k) for k in ("severity", "team", "file")} == \
            {"severity": "page", "team": "ops", "file": "flip.ini"}
        for alert in first["alerts"]:
            assert alert["annotations"]["summary"] == f"Check flip on {alert['labels']['instance']} has status 2"

        # The warning went to the team, grouped the same way, and never to the pager.
        team = wait_until(lambda: webhook.received("/team"), timeout=30,
                          what=lambda: f"a message to the team: {webhook.messages}")[0]
        assert summary(team) == ("firing", instances)
        assert team["groupLabels"] == {"alertname": "KorvoCheckNotOK", "check": "warn"}
        assert team["commonLabels"]["severity"] == "warning"

        flag.unlink()
        for d in daemons:
            run_now(d, "flip")
        resolved = wait_until(lambda: [m for m in webhook.received("/pager") if m["status"] == "resolved"],
                              timeout=60, what=lambda: f"the resolved message: {webhook.received('/pager')}")
        assert summary(resolved[0]) == ("resolved", {i: "resolved" for i in instances})
        # Before it, one message with both hosts firing (at most one more while the
        # two resolutions arrived apart), never a second page for the same failure.
        pages = webhook.received("/pager")
        before = pages[:pages.index(resolved[0])]
        assert [summary(m) for m in before[:1]] == [("firing", instances)]
        assert all(summary(m)[0] == "firing" and "resolved" in summary(m)[1].values() for m in before[1:]), before
        assert all(m["groupLabels"]["check"] == "flip" for m in pages)
    finally:
        for d in daemons:
            d.stop()


def rule_expr(name):
    """The expression of the alert `name` in the shipped rules."""
    lines = (DIST / "korvo-rules.yml").read_text().split("\n")
    start = lines.index(f"      - alert: {name}")
    at = next(i for i in range(start, len(lines)) if lines[i].strip() == "expr: |")
    body = []
    for line in lines[at + 1:]:
        if line.strip() and not line.startswith(" " * 10):
            break
        body.append(line)
    return "\n".join(body)


# Each rule on performance data, the comparison in it, and the items of
# Debian's plugin it compares.
PERFDATA_RULES = [
    # check_disk: the space used on a mount point against the file system's size.
    ("KorvoDiskFillingUp", ">= korvo_check_perfdata_max", {"/"}),
    # check_load: each load against its critical threshold's high end.
    ("KorvoLoadHigh", "> ignoring(bound)", {"load1", "load5", "load15"}),
]


def test_the_performance_data_rules_match_the_real_plugins_series(tmp_path, prometheus):
    """Each rule, its comparison made a `bool` one, gives one series per item of
    the real plugin as the daemon serves it: the two sides' labels match."""
    (tmp_path / "host").mkdir()
    d = Daemon(tmp_path / "host")
    for plugin in ("check_disk", "check_load"):
        (d.plugins / plugin).symlink_to(Path("/usr/lib/nagios/plugins") / plugin)
    d.add_check("disk.ini", "[config]\nname = disk\nplugin = check_disk\nargument = -w 20% -c 10% -p /\n")
    d.add_check("load.ini", "[config]\nname = load\nplugin = check_load\nargument = -w 50,40,30 -c 100,80,60\n")
    d.write_config(port=free_port(), metricsPath="/metrics", apiPath="/api")
    try:
        d.start(http=True)
        port = prometheus([f"127.0.0.1:{d.port}"])
        for alert, comparison, items in PERFDATA_RULES:
            expr = rule_expr(alert)
            assert expr.count(comparison) == 1, expr
            expr = expr.replace(comparison, comparison.replace(" ", " bool ", 1))

            def labelled():
                data = prometheus_get(port, "/api/v1/query?query=" + urllib.parse.quote(expr))
                return {s["metric"]["label"]: s["metric"]["check"] for s in data["result"]} if data else {}
            result = wait_until(lambda: set(labelled()) >= items and labelled(), timeout=30,
                                what=lambda: f"{items} in the result of {expr}: {labelled()}")
            assert set(result) == items, (alert, result)
    finally:
        d.stop()
