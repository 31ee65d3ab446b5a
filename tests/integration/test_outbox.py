"""The outbox: a notifier that fails is tried again with a doubling wait and its notification
delivered late with LATE=1 and CHANGED_AT, across a crash; later changes wait behind it in order;
the cap drops the oldest; without notifyRetryFor a failed notifier is tried once, as always."""
import http.client
import os
import signal
import stat
from datetime import datetime, timezone

from conftest import free_port, wait_until

PLUGIN = 'code=$(cat "$PLUGINSDIR/../codes/$PLUGIN_NAME" 2>/dev/null || echo 2)\necho "$PLUGIN_NAME at $code"\nexit "$code"\n'
# Each run writes one line: its number, its start time and what it was told; it fails while the
# file "down" exists, or for its first $FAILS runs.
NOTIFIER = r'''n=$(($(cat "$COUNT" 2>/dev/null || echo 0) + 1)); echo "$n" > "$COUNT"
printf '%s|%s|%s|%s|%s|%s|%s\n' "$n" "$(date +%s.%N)" "$NAME" "$STATUS" "$LATE" "$CHANGED_AT" "$(printf %s "$MESSAGE")" >> "$NOTES"
[ ! -e "$DOWN" ] && [ "$n" -gt "${FAILS:-0}" ]
'''


def http_call(port, method, path):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        conn.request(method, path, headers={"Host": "127.0.0.1"})
        resp = conn.getresponse()
        return resp.status, resp.read().decode()
    finally:
        conn.close()


class Post:
    """A daemon with one notifier that records every run and fails as a test says."""

    def __init__(self, daemon, names=("web",), fails=0, **keys):
        self.d = daemon
        root = daemon.root
        self.notes, self.count, self.down, self.codes = root / "notes", root / "count", root / "down", root / "codes"
        self.codes.mkdir(exist_ok=True)
        self.fails = fails
        daemon.add_script(daemon.plugins, "p", PLUGIN)
        daemon.add_script(daemon.notifiers, "note", NOTIFIER)
        for name in names:
            daemon.add_check(f"{name}.ini", f"[config]\nname = {name}\nplugin = p\ninterval = 1h\nnotify = note\n")
        daemon.write_config(port=free_port(), apiPath="/api", metricsPath="/metrics", **keys)

    def start(self):
        self.d.port = None
        self.d.start(http=True, env={"NOTES": str(self.notes), "COUNT": str(self.count), "DOWN": str(self.down),
                                     "FAILS": str(self.fails)})

    def start_and_run(self, name="web"):
        """Starts the daemon and runs the check once (its interval is an hour)."""
        runs_before = sum(m == f"Running check: {name}" for m in self.d.messages()) if self.d.stderr_path.exists() else 0
        self.start()
        self.run(name, runs_before)

    def code(self, name, code):
        (self.codes / name).write_text(str(code))

    def run(self, name, runs_before):
        assert http_call(self.d.port, "POST", f"/api/checks/{name}/run")[0] == 200
        self.d.wait_for_log(f"^Running check: {name}$", count=runs_before + 1)

    def runs(self):
        """(number, start time, NAME, STATUS, LATE, CHANGED_AT, MESSAGE) of every notifier run."""
        if not self.notes.exists():
            return []
        out = []
        for line in self.notes.read_text().splitlines():
            n, t, name, status, late, changed, message = line.split("|", 6)
            out.append((int(n), float(t), name, status, late, changed, message))
        return out

    def wait_runs(self, count, timeout=30):
        return wait_until(lambda: len(self.runs()) >= count and self.runs(), timeout,
                          what=lambda: f"{count} notifier runs, have {self.runs()}\n{self.d.log_text()}")

    def metrics(self):
        return http_call(self.d.port, "GET", "/metrics")[1]


def sample(text, series):
    for line in text.splitlines():
        if line.startswith(series + " "):
            return float(line.rsplit(" ", 1)[1])
    return None


def changed_at_seconds(text):
    return datetime.strptime(text, "%Y-%m-%dT%H:%M:%SZ").replace(tzinfo=timezone.utc).timestamp()


def test_a_notifier_failing_three_times_is_retried_on_the_backoff_and_delivered_late(daemon):
    post = Post(daemon, fails=3, notifyRetryFor="1h", notifyRetryWait="1s")
    post.start_and_run()
    runs = post.wait_runs(4)
    assert [r[0] for r in runs] == [1, 2, 3, 4]
    # The first run is the ordinary one; the retries say they are late and when the change was.
    assert [r[4] for r in runs] == ["", "1", "1", "1"]
    first = runs[0][1]
    for r in runs[1:]:
        assert abs(changed_at_seconds(r[5]) - int(first)) <= 1
        assert r[2:4] == ("web", "2") and r[6] == "web at 2"
    # Waits of 1 s, 2 s and 4 s after each failure.
    gaps = [b[1] - a[1] for a, b in zip(runs, runs[1:])]
    for gap, wait in zip(gaps, (1, 2, 4)):
        assert gap >= wait - 0.05, gaps
    daemon.wait_for_log(r"^Notification for check web delivered late \(changed at .*\) by .*/note$")
    msgs = daemon.messages()
    assert sum("not sent: retrying" in m for m in msgs) == 1
    m = post.metrics()
    assert sample(m, 'korvo_notifications_suppressed_total{check="web",file="web.ini",reason="retrying"}') == 1
    assert sample(m, 'korvo_notifications_suppressed_total{check="web",file="web.ini",reason="given_up"}') == 0
    assert sample(m, "korvo_notifications_delivered_late_total") == 1
    assert sample(m, "korvo_outbox_entries") == 0
    assert len(post.runs()) == 4


def test_pending_notifications_survive_sigkill_and_are_delivered_after_restart(daemon):
    post = Post(daemon, notifyRetryFor="1h", notifyRetryWait="1s")
    post.down.write_text("")
    post.start_and_run()
    daemon.wait_for_log(r"^Notification for check web not sent: retrying")
    outbox = daemon.root / "state.json.outbox"
    wait_until(lambda: outbox.exists() and outbox.stat().st_size > 0, what="the outbox file")
    assert stat.S_IMODE(outbox.stat().st_mode) == 0o600
    post.wait_runs(2)  # one retry failed too
    daemon.proc.send_signal(signal.SIGKILL)
    daemon.wait()
    first = post.runs()[0]
    post.down.unlink()
    post.start()  # the check does not run again: the state file holds the change
    daemon.wait_for_log(r"^Loaded 1 notifications from .*state\.json\.outbox$")
    late = wait_until(lambda: [r for r in post.runs() if r[4] == "1" and r[0] > 2], what=lambda: post.runs())
    assert late[0][2:4] == ("web", "2")
    assert abs(changed_at_seconds(late[0][5]) - int(first[1])) <= 1
    daemon.wait_for_log(r"^Notification for check web delivered late")
    wait_until(lambda: sample(post.metrics(), "korvo_outbox_entries") == 0, what="an empty outbox")


def queue_changes(post, statuses):
    """Fails the notifier and takes the check through `statuses`, one change each."""
    post.down.write_text("")
    post.code("web", statuses[0])
    post.start_and_run()
    post.d.wait_for_log("^Status of check web changed")
    for k, code in enumerate(statuses[1:], start=1):
        post.code("web", code)
        post.run("web", k)
        post.d.wait_for_log("^Status of check web changed", count=k + 1)
    post.d.wait_for_log("not sent: retrying", count=len(statuses))


def test_changes_queued_behind_a_failed_notification_are_delivered_in_order(daemon):
    post = Post(daemon, notifyRetryFor="1h", notifyRetryWait="1s")
    queue_changes(post, [2, 0, 1, 2])
    # Only the first change was ever tried while the notifier failed.
    assert {r[3] for r in post.runs()} == {"2"} and all(r[6] == "web at 2" for r in post.runs())
    tried = len(post.runs())
    post.down.unlink()
    post.wait_runs(tried + 4)
    delivered = post.runs()[tried:]
    assert [(r[3], r[4], r[6]) for r in delivered] == [
        ("2", "1", "web at 2"), ("0", "1", "web at 0"), ("1", "1", "web at 1"), ("2", "1", "web at 2")]
    times = [changed_at_seconds(r[5]) for r in delivered]
    assert times == sorted(times)
    daemon.wait_for_log("delivered late", count=4)


def test_a_full_outbox_drops_the_oldest_first(daemon):
    post = Post(daemon, notifyRetryFor="1h", notifyRetryWait="1s", maxOutbox="2")
    queue_changes(post, [2, 0, 1])
    daemon.wait_for_log(r"^Notification for check web dropped from the full outbox \(maxOutbox 2, changed at ")
    post.down.unlink()
    tried = len(post.runs())
    # The first change was dropped; the later two are delivered.
    wait_until(lambda: len(post.runs()) >= tried + 2, what=lambda: post.runs())
    daemon.wait_for_log("delivered late", count=2)
    assert [(r[3], r[4]) for r in post.runs()[tried:]] == [("0", "1"), ("1", "1")]
    m = post.metrics()
    assert sample(m, "korvo_notifications_dropped_total") == 1
    assert sample(m, "korvo_outbox_entries") == 0


def test_a_notification_past_notify_retry_for_is_given_up_once(daemon):
    post = Post(daemon, notifyRetryFor="3s", notifyRetryWait="1s")
    post.down.write_text("")
    post.start_and_run()
    daemon.wait_for_log(r"^Notification for check web not sent: given_up after \d+ failed runs \(changed at .*\) of .*/note$")
    m = post.metrics()
    assert sample(m, 'korvo_notifications_suppressed_total{check="web",file="web.ini",reason="given_up"}') == 1
    assert sample(m, "korvo_notifications_given_up_total") == 1
    assert sample(m, "korvo_outbox_entries") == 0
    tried = len(post.runs())
    assert all(r[3] == "2" for r in post.runs())
    # Nothing is tried after it was given up, even once the notifier works again.
    post.down.unlink()
    post.code("web", 0)
    post.run("web", 1)
    post.wait_runs(tried + 1)
    assert [(r[3], r[4]) for r in post.runs()[tried:]] == [("0", "")]
    assert sum("given_up" in m for m in daemon.messages()) == 1


def test_without_notify_retry_for_a_failed_notifier_runs_once(daemon):
    # The wait is set, the outbox is not: every change gets exactly one run.
    post = Post(daemon, notifyRetryWait="1s")
    post.down.write_text("")
    post.start_and_run()
    for k, code in enumerate([0, 2, 0], start=1):
        daemon.wait_for_log("^Status of check web changed", count=k)
        post.wait_runs(k)
        post.code("web", code)
        post.run("web", k)
    daemon.wait_for_log("^Status of check web changed", count=4)
    runs = post.wait_runs(4)
    assert [(r[3], r[4], r[5]) for r in runs] == [("2", "", ""), ("0", "", ""), ("2", "", ""), ("0", "", "")]
    msgs = daemon.messages()
    assert sum(m.startswith("Unable to launch alert exit status 1") for m in msgs) == 4
    assert not any("outbox" in m or "not sent" in m for m in msgs)
    assert not (daemon.root / "state.json.outbox").exists()
    m = post.metrics()
    assert "korvo_outbox" not in m and "delivered_late" not in m and "retrying" not in m
