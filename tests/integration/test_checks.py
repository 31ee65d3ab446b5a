"""Check runs and notifiers, end to end through the daemon."""
import json

from conftest import emulation_artefact, wait_until


def env_of(path):
    """Parses `env -0` output into a dict."""
    data = path.read_bytes().split(b"\0")
    return dict(e.decode().split("=", 1) for e in data if e)


def due_now(daemon, *names):
    daemon.state.write_text(json.dumps([{"Name": n, "Counter": 1000} for n in names]))


def test_plugin_and_notifier_contracts(daemon):
    out = daemon.root
    daemon.add_script(daemon.plugins, "probe",
                      f'env -0 > {out}/plugin.tmp; mv {out}/plugin.tmp {out}/plugin.env; printf "%s|" "$@" > {out}/plugin.args\n'
                      'echo "line one"; echo "to stderr" >&2; exit 2\n')
    daemon.add_script(daemon.notifiers, "first", f"echo first >> {out}/order; exit 3\n")
    daemon.add_script(daemon.notifiers, "second", f'echo "second $1" >> {out}/order; env -0 > {out}/notify.tmp; mv {out}/notify.tmp {out}/notify.env\n')
    daemon.add_check("c", "[config]\nname = disk check\nplugin = probe\n"
                          "argument = one 'two words' $WARNING_THRESHOLD\n"
                          "description = Root <disk>\nhostname = inner\nwarningThreshold = 80\n"
                          "flowOperator = downwards\nnotify = first\nnotify = second arg\n")
    due_now(daemon, "disk check")
    daemon.start(env={"HOSTNAME": "outer", "KEEP": "me"})
    wait_until(lambda: (out / "notify.env").exists(), what="second notifier")

    penv = env_of(out / "plugin.env")
    assert {k: penv[k] for k in ("WARNING_THRESHOLD", "CRITICAL_THRESHOLD", "FLOW_OPERATOR",
                                 "PLUGIN_NAME", "PLUGINSDIR", "HOSTNAME", "KEEP")} == {
        "WARNING_THRESHOLD": "80", "CRITICAL_THRESHOLD": "0", "FLOW_OPERATOR": "downwards",
        "PLUGIN_NAME": "disk check", "PLUGINSDIR": str(daemon.plugins), "HOSTNAME": "inner", "KEEP": "me"}
    assert (out / "plugin.args").read_text() == "one|two words|80|"

    nenv = env_of(out / "notify.env")
    assert {k: nenv[k] for k in ("NAME", "STATUS", "HOSTNAME", "DESCRIPTION", "MESSAGE")} == {
        "NAME": "disk check", "STATUS": "2", "HOSTNAME": "inner", "DESCRIPTION": "Root <disk>",
        "MESSAGE": "line one\n"}
    assert (out / "order").read_text() == "first\nsecond arg\n"

    daemon.wait_for_log("^Status of check disk check changed from 0 to 2$")
    msgs = daemon.messages()
    i = msgs.index("Running check: disk check")
    # The stderr text ends in a line feed, so an empty line follows it.
    assert msgs[i + 1:i + 6] == [
        "Check disk check errored: to stderr", "",
        "Status of check disk check changed from 0 to 2",
        f"Command is: {daemon.notifiers}/first",
        "Unable to launch alert exit status 3"]


def test_a_plugin_over_its_time_limit_is_killed(daemon):
    daemon.write_config(execTimeoutSec="1")
    daemon.add_script(daemon.plugins, "slow", "echo partial; sleep 30\n")
    daemon.add_check("c", "[config]\nname = slow\nplugin = slow\n")
    due_now(daemon, "slow")
    daemon.start()
    daemon.wait_for_log(f"^Timeout running check {daemon.plugins}/slow$", timeout=10)
    daemon.wait_for_log("^Status of check slow changed from 0 to -1$")


def test_a_missing_plugin_keeps_the_status_and_empties_the_output(daemon):
    daemon.add_check("c", "[config]\nname = ghost\nplugin = nothing-here\n")
    daemon.state.write_text(json.dumps([{"Name": "ghost", "Counter": 1000, "Status": 0, "CurrentStatus": 0}]))
    daemon.start()
    daemon.wait_for_log("^Check ghost errored: .*nothing-here.*not found")
    # exit status 127 from the shell is an ordinary status.
    daemon.wait_for_log("^Status of check ghost changed from 0 to 127$")


@emulation_artefact("qemu-user does not carry the daemon's setpriority over to the shell it starts")
def test_command_nice_lowers_plugins_and_notifiers_only_when_set(daemon):
    """commandNice = 7: the plugin and its notifier run 7 nice levels below the
    daemon (which keeps its own); 40 stops at the kernel's 19; without the key
    both run at the daemon's own priority, as always."""
    import os
    own = os.nice(0)  # the daemon inherits the test's priority
    out = daemon.root
    daemon.add_script(daemon.plugins, "probe", f"nice > {out}/p.tmp; mv {out}/p.tmp {out}/plugin.nice; exit $(( $(cat {out}/run) ))\n")
    daemon.add_script(daemon.notifiers, "note", f"nice > {out}/n.tmp; mv {out}/n.tmp {out}/notifier.nice\n")
    daemon.add_check("c", "[config]\nname = n\nplugin = probe\ninterval = 1h\nnotify = note\n")
    for run, key, expected in ((1, None, own), (2, "7", min(19, own + 7)), (3, "40", 19)):
        (out / "run").write_text(str(run))
        for f in ("plugin.nice", "notifier.nice"):
            (out / f).unlink(missing_ok=True)
        daemon.state.write_text(json.dumps([{"Name": "n", "Counter": 100000}]))  # due at the first pass
        daemon.write_config(commandNice=key)
        daemon.start()
        try:
            # A plugin at nice 19 waits for a CPU behind everything else on a busy machine.
            wait_until(lambda: (out / "notifier.nice").exists(), timeout=60, what="the notifier")
            assert (out / "plugin.nice").read_text().strip() == str(expected), key
            assert (out / "notifier.nice").read_text().strip() == str(expected), key
            with open(f"/proc/{daemon.proc.pid}/stat") as f:
                assert int(f.read().rsplit(")", 1)[1].split()[16]) == own  # the daemon's own nice
        finally:
            daemon.stop()
