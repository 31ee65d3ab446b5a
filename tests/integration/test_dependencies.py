"""Dependencies between checks and the flapping rule: notifications held back with the reasons
parent and flapping, logged and counted, the children's sent once the check they depend on is
OK again, recoveries never held back, cycles and unknown names refused."""
import signal

from conftest import free_port, wait_until
from test_check_config import run as run_korvo
from test_silences import call, metrics

PLUGIN = 'code=$(cat "$PLUGINSDIR/../codes/$PLUGIN_NAME" 2>/dev/null || echo 0)\necho "$PLUGIN_NAME at $code"\nexit "$code"\n'
# Flips between 2 and 0 on every run.
FLIPPER = ('f="$PLUGINSDIR/../flip"\nif [ -e "$f" ]; then rm "$f"; echo up; exit 0; fi\n'
           ': > "$f"; echo down; exit 2\n')
NOTIFIER = 'echo "$NAME $STATUS after=$AFTER_SILENCE flapping=$FLAPPING" >> "$NOTES"\n'


class Site:
    """A daemon whose checks run when a test asks, with exit codes the test sets."""

    def __init__(self, daemon, checks):
        self.d = daemon
        self.notes = daemon.root / "notes"
        self.codes = daemon.root / "codes"
        self.codes.mkdir(exist_ok=True)
        self.runs = {}
        self.changes = {}
        daemon.add_script(daemon.plugins, "p", PLUGIN)
        daemon.add_script(daemon.plugins, "flipper", FLIPPER)
        daemon.add_script(daemon.notifiers, "note", NOTIFIER)
        for name, extra in checks.items():
            plugin = "flipper" if "flap" in extra else "p"
            daemon.add_check(f"{name}.ini",
                             f"[config]\nname = {name}\nplugin = {plugin}\ninterval = 1h\nnotify = note\n{extra}")
        daemon.write_config(port=free_port(), apiPath="/api", metricsPath="/metrics")
        daemon.start(http=True, env={"NOTES": str(self.notes)})

    def code(self, name, code):
        (self.codes / name).write_text(str(code))

    def run(self, name, status):
        """Runs the check now and waits until the run has left `status` as the check's confirmed
        status, the run's last step, after its notifiers."""
        self.runs[name] = self.runs.get(name, 0) + 1
        assert call(self.d.port, "POST", f"/checks/{name}/run")[0] == 200
        self.d.wait_for_log(f"^Running check: {name}$", count=self.runs[name])
        wait_until(lambda: self.check(name)["confirmed"] == status,
                   what=lambda: f"{name} at {status}\n{self.d.log_text()}")

    def run_all(self, names, status):
        """Runs the checks at once (in one pass) and waits until each has ended at `status`."""
        for name in names:
            self.runs[name] = self.runs.get(name, 0) + 1
            assert call(self.d.port, "POST", f"/checks/{name}/run")[0] == 200
        for name in names:
            self.d.wait_for_log(f"^Running check: {name}$", count=self.runs[name])
            wait_until(lambda: self.check(name)["confirmed"] == status,
                       what=lambda: f"{name} at {status}\n{self.d.log_text()}")

    def check(self, name):
        return call(self.d.port, "GET", f"/checks/{name}")[1]["checks"][0]

    def notes_lines(self):
        return self.notes.read_text().splitlines() if self.notes.exists() else []

    def wait_notes(self, count):
        return wait_until(lambda: len(self.notes_lines()) >= count and self.notes_lines(),
                          what=lambda: f"{count} notifications, have {self.notes_lines()}\n{self.d.log_text()}")


def suppressed(port, name, reason):
    prefix = f'korvo_notifications_suppressed_total{{check="{name}",file="{name}.ini",reason="{reason}"}} '
    for line in metrics(port).splitlines():
        if line.startswith(prefix):
            return int(line[len(prefix):])
    return 0


CHILDREN = ["web", "mail", "dns"]


def test_children_of_a_failing_uplink_wait_for_it_and_are_sent_when_it_recovers(daemon):
    s = Site(daemon, {"uplink": "", **{c: "dependsOn = uplink\n" for c in CHILDREN}})
    for name in ["uplink", *CHILDREN]:
        s.code(name, 2)
    s.run("uplink", 2)
    assert s.wait_notes(1) == ["uplink 2 after= flapping="]
    s.run_all(CHILDREN, 2)
    for name in CHILDREN:
        daemon.wait_for_log(f"^Notification for check {name} not sent: depends on uplink, which is not OK$")
    assert s.notes_lines() == ["uplink 2 after= flapping="]
    assert [suppressed(daemon.port, c, "parent") for c in CHILDREN] == [1, 1, 1]
    assert suppressed(daemon.port, "uplink", "parent") == 0
    # The uplink comes back, the children still fail: their notifiers hear of it now, once.
    s.code("uplink", 0)
    s.run("uplink", 0)
    lines = s.wait_notes(1 + 1 + len(CHILDREN))
    assert lines[:2] == ["uplink 2 after= flapping=", "uplink 0 after= flapping="]
    assert sorted(lines[2:]) == sorted(f"{c} 2 after= flapping=" for c in CHILDREN)
    # Nothing more to tell after the next runs.
    s.run_all(CHILDREN, 2)
    assert len(s.notes_lines()) == 2 + len(CHILDREN)


def test_recovery_of_a_child_told_of_its_problem_is_sent_while_the_uplink_fails(daemon):
    s = Site(daemon, {"uplink": "", "web": "dependsOn = uplink\n", "dns": "dependsOn = uplink\n"})
    s.run("uplink", 0)
    s.code("web", 2)
    s.run("web", 2)
    assert s.wait_notes(1) == ["web 2 after= flapping="]
    s.code("uplink", 2)
    s.run("uplink", 2)
    s.wait_notes(2)
    # A new problem waits for the uplink; a recovery of a told problem does not.
    s.code("web", 3)
    s.run("web", 3)
    daemon.wait_for_log("^Notification for check web not sent: depends on uplink, which is not OK$")
    s.code("web", 0)
    s.run("web", 0)
    assert s.wait_notes(3) == ["web 2 after= flapping=", "uplink 2 after= flapping=", "web 0 after= flapping="]
    # A problem never told whose check recovered meanwhile has nothing to tell afterwards.
    s.code("dns", 2)
    s.run("dns", 2)
    s.code("dns", 0)
    s.run("dns", 0)
    daemon.wait_for_log("^Notification for check dns not sent: depends on uplink", count=2)
    s.code("uplink", 0)
    s.run("uplink", 0)
    s.wait_notes(4)
    s.run("web", 0)
    s.run("dns", 0)
    assert s.notes_lines()[3:] == ["uplink 0 after= flapping="]


def test_a_check_whose_parent_has_not_run_waits_for_its_first_run(daemon):
    s = Site(daemon, {"uplink": "", "web": "dependsOn = uplink, uplink\n"})
    s.code("web", 2)
    s.run("web", 2)
    daemon.wait_for_log("^Notification for check web not sent: depends on uplink, which is not OK$")
    assert s.notes_lines() == []
    s.run("uplink", 0)
    assert s.wait_notes(1) == ["web 2 after= flapping="]


def test_a_silenced_child_held_for_its_parent_too_waits_for_both(daemon):
    s = Site(daemon, {"uplink": "", "web": "dependsOn = uplink\n"})
    s.code("uplink", 2)
    s.run("uplink", 2)
    s.wait_notes(1)
    status, silence = call(daemon.port, "POST", "/silences", {"check": "web", "duration": "1h"})
    assert status == 201
    s.code("web", 2)
    s.run("web", 2)
    daemon.wait_for_log("^Notification for check web not sent: depends on uplink, which is not OK$")
    s.code("uplink", 0)
    s.run("uplink", 0)
    s.wait_notes(2)
    s.run("web", 2)  # a pass after the uplink's recovery: the silence still holds
    assert s.notes_lines() == ["uplink 2 after= flapping=", "uplink 0 after= flapping="]
    assert call(daemon.port, "DELETE", f"/silences/{silence['id']}")[0] == 200
    assert s.wait_notes(3)[2] == "web 2 after=1 flapping="


def test_cycles_and_unknown_names_are_refused_and_the_checks_run_without_them(daemon):
    s = Site(daemon, {"a": "dependsOn = b\n", "b": "dependsOn = a\n", "c": "dependsOn = c, nowhere\n"})
    daemon.wait_for_log(r'^Check b: dependsOn "a" makes a cycle \(b -> a -> b\); the check runs without it$')
    daemon.wait_for_log(r'^Check c: dependsOn "c" makes a cycle \(c -> c\); the check runs without it$')
    daemon.wait_for_log(r'^Check c: dependsOn "nowhere" names no check; the check runs without it$')
    # b and c notify on their own; a waits for b, as its dependsOn says.
    s.code("b", 2)
    s.run("b", 2)
    s.code("c", 2)
    s.run("c", 2)
    assert sorted(s.wait_notes(2)) == ["b 2 after= flapping=", "c 2 after= flapping="]
    s.code("a", 2)
    s.run("a", 2)
    daemon.wait_for_log("^Notification for check a not sent: depends on b, which is not OK$")

    report = run_korvo(["--check-config"], config=daemon.config)
    assert report.returncode != 0
    assert f'{daemon.checks}/b.ini:6: error: dependsOn "a" makes a cycle (b -> a -> b); the check runs without it' \
        in report.stdout + report.stderr
    assert f'{daemon.checks}/c.ini:6: error: dependsOn "nowhere" names no check; the check runs without it' \
        in report.stdout + report.stderr


def test_flipping_plugin_notifies_once_flapping_then_once_after_a_quiet_window(daemon):
    s = Site(daemon, {"flaky": "flapChanges = 4\nflapWindow = 5s\n"})
    statuses = [2, 0, 2, 0, 2, 0, 2]
    for k, status in enumerate(statuses):
        s.run("flaky", status)
        if k < 4:
            s.wait_notes(k + 1)
    daemon.wait_for_log("^Notification for check flaky not sent: flapping$", count=len(statuses) - 4)
    assert s.notes_lines() == ["flaky 2 after= flapping=", "flaky 0 after= flapping=", "flaky 2 after= flapping=",
                               "flaky 0 after= flapping=1"]
    assert suppressed(daemon.port, "flaky", "flapping") == len(statuses) - 4
    # A whole window without a change: once more, with the current status.
    assert s.wait_notes(5)[4] == "flaky 2 after= flapping=0"
    # Flapping no more: the next change is an ordinary notification.
    s.run("flaky", 0)
    assert s.wait_notes(6)[5] == "flaky 0 after= flapping="


def test_the_end_of_flapping_under_a_silence_is_held_back_like_any_notification(daemon):
    s = Site(daemon, {"flaky": "flapChanges = 4\nflapWindow = 5s\n"})
    for k, status in enumerate([2, 0, 2, 0, 2]):
        s.run("flaky", status)
        if k < 4:
            s.wait_notes(k + 1)
    assert s.notes_lines()[3] == "flaky 0 after= flapping=1"
    silence = call(daemon.port, "POST", "/silences", {"check": "flaky", "duration": "1h", "reason": "fixing"})[1]
    # The quiet window passes under the silence: no FLAPPING=0, a line and a count instead.
    daemon.wait_for_log("^Notification for check flaky not sent: silenced until .* by 127.0.0.1: fixing$")
    assert len(s.notes_lines()) == 4
    assert suppressed(daemon.port, "flaky", "silenced") == 1
    # The silence ends: the notifiers, told of 0 when flapping started, hear of the 2 it ended at.
    assert call(daemon.port, "DELETE", f"/silences/{silence['id']}")[0] == 200
    assert s.wait_notes(5)[4] == "flaky 2 after=1 flapping="


def test_without_the_keys_every_change_is_sent_and_no_new_reason_is_counted(daemon):
    s = Site(daemon, {"uplink": "", "web": "renotify = 1ns\n"})
    for name in ("uplink", "web"):
        s.code(name, 2)
    s.run("uplink", 2)
    s.wait_notes(1)
    for k in range(3):
        s.run("web", 2)
        s.wait_notes(2 + k)
    assert s.notes_lines() == ["uplink 2 after= flapping="] + ["web 2 after= flapping="] * 3
    assert "not sent" not in daemon.log_text()
    exposition = metrics(daemon.port)
    assert 'reason="parent"' not in exposition and 'reason="flapping"' not in exposition


def test_a_reload_resolves_the_whole_table_again(daemon):
    s = Site(daemon, {"uplink": "", "web": ""})
    s.code("uplink", 2)
    s.run("uplink", 2)
    s.wait_notes(1)
    # web comes to depend on uplink, and uplink on web: the edge that closes the cycle goes.
    daemon.add_check("web.ini", "[config]\nname = web\nplugin = p\ninterval = 1h\nnotify = note\ndependsOn = uplink\n")
    daemon.add_check("uplink.ini", "[config]\nname = uplink\nplugin = p\ninterval = 1h\nnotify = note\n"
                                   "dependsOn = web\n")
    daemon.signal(signal.SIGHUP)
    daemon.wait_for_log(r"^Reloaded configuration: 2 checks, added 0, removed 0, changed 2 \(uplink, web\), unchanged 0$")
    daemon.wait_for_log(r'^Check web: dependsOn "uplink" makes a cycle \(web -> uplink -> web\); '
                        r'the check runs without it$')
    s.code("web", 2)
    s.run("web", 2)
    assert s.wait_notes(2)[1] == "web 2 after= flapping="
    # uplink, which kept its dependency on web, now waits for it.
    s.code("uplink", 3)
    s.run("uplink", 3)
    daemon.wait_for_log("^Notification for check uplink not sent: depends on web, which is not OK$")


def test_a_child_held_for_a_check_a_reload_removes_is_sent_then(daemon):
    s = Site(daemon, {"uplink": "", "web": "dependsOn = uplink\n"})
    s.code("uplink", 2)
    s.run("uplink", 2)
    s.code("web", 2)
    s.run("web", 2)
    daemon.wait_for_log("^Notification for check web not sent: depends on uplink, which is not OK$")
    assert s.wait_notes(1) == ["uplink 2 after= flapping="]
    (daemon.checks / "uplink.ini").unlink()
    daemon.signal(signal.SIGHUP)
    daemon.wait_for_log(r'^Check web: dependsOn "uplink" names no check; the check runs without it$')
    # Nothing is left to wait for: the notifiers hear of web's problem without another run.
    assert s.wait_notes(2) == ["uplink 2 after= flapping=", "web 2 after= flapping="]
