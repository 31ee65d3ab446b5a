"""The state file across restarts and shutdown signals."""
import json
import os
import signal
import stat
import time

import pytest

from conftest import free_port, wait_until

CHECK = "[config]\nname = {name}\nplugin = {plugin}\ninterval = {interval}\n"


def saved(daemon):
    return json.loads(daemon.state.read_text())


def start_and_stop(daemon, sig=signal.SIGTERM, ready=r"^Loaded state from |^Unable to (load|decode)"):
    # The service answers only once the shutdown watcher is in place: a stop signal that comes
    # earlier ends the daemon without a save.
    if not daemon.config.exists():
        daemon.write_config(port=free_port())
    daemon.start(http=True)
    daemon.wait_for_log(ready)
    daemon.signal(sig)
    assert daemon.wait() == 0


@pytest.fixture
def umask027():
    old = os.umask(0o027)
    yield
    os.umask(old)


def test_first_start_logs_the_missing_file_and_sigterm_creates_it(daemon, umask027):
    daemon.add_check("a", CHECK.format(name="a", plugin="p", interval="1h"))
    start_and_stop(daemon)
    assert f"Unable to load state from file: open {daemon.state}: no such file or directory" in daemon.messages()
    assert stat.S_IMODE(daemon.state.stat().st_mode) == 0o640
    records = saved(daemon)
    assert [r["Name"] for r in records] == ["a"]
    assert not daemon.state.read_bytes().endswith(b"\n")


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGQUIT])
def test_every_shutdown_signal_saves_and_exits_zero(daemon, sig):
    start_and_stop(daemon, sig)
    assert daemon.state.read_text() == "null"


def test_restart_restores_the_changing_fields_by_name(daemon):
    daemon.add_check("1", CHECK.format(name="web", plugin="p", interval="1h"))
    daemon.add_check("2", CHECK.format(name="db", plugin="p", interval="1h"))
    daemon.state.write_text(json.dumps([
        {"Name": "web", "Counter": 100, "Status": 2, "CurrentStatus": 1, "Output": "saved\n",
         "Interval": 7, "Plugin": "other"},
        {"name": "DB", "counter": 5},   # names are matched with their case
    ]))
    daemon.state.chmod(0o600)
    start_and_stop(daemon)
    msgs = daemon.messages()
    assert msgs.index("Loading state completed") + 1 == msgs.index(f"Loaded state from {daemon.state}")
    web, db = saved(daemon)
    assert (web["Status"], web["CurrentStatus"], web["Output"]) == (2, 1, "saved\n")
    assert web["Counter"] >= 100 and web["Interval"] == 3600 and web["Plugin"] == "p"
    assert (db["Status"], db["Output"], db["Counter"] < 5) == (0, "Waiting for output", True)
    assert stat.S_IMODE(daemon.state.stat().st_mode) == 0o600


def test_a_symlinked_state_file_stays_a_link(daemon):
    real = daemon.root / "real.json"
    real.write_text("[]")
    daemon.state.symlink_to(real)
    daemon.add_check("a", CHECK.format(name="a", plugin="p", interval="1h"))
    start_and_stop(daemon)
    assert daemon.state.is_symlink()
    assert [r["Name"] for r in json.loads(real.read_text())] == ["a"]


NOBODY = 65534


@pytest.mark.skipif(os.geteuid() != 0, reason="giving a link to another owner needs root")
@pytest.mark.parametrize("folder_mode,folder_owner,link_owner,followed", [
    # A link another user planted in /tmp-like folder is the attack: never followed.
    (0o1777, 0, NOBODY, False),
    # The daemon's own link there, or one the folder's owner made, is followed as the kernel would.
    (0o1777, 0, 0, True),
    (0o1777, NOBODY, NOBODY, True),
    # Outside a sticky world-writable folder any link is followed, as before.
    (0o0777, 0, NOBODY, True),
    (0o0755, 0, NOBODY, True),
])
def test_links_the_kernel_protects_are_not_followed(daemon, folder_mode, folder_owner, link_owner, followed):
    folder = daemon.root / "shared"
    folder.mkdir()
    os.chmod(folder, folder_mode)
    os.chown(folder, folder_owner, folder_owner)
    victim = daemon.root / "victim"
    victim.write_text("[]")
    link = folder / "state.json"
    link.symlink_to(victim)
    os.lchown(link, link_owner, link_owner)
    daemon.add_check("a", CHECK.format(name="a", plugin="p", interval="1h"))
    daemon.write_config(port=free_port(), stateFile=str(link))
    start_and_stop(daemon)
    assert link.is_symlink()
    if followed:
        assert [r["Name"] for r in json.loads(victim.read_text())] == ["a"]
        return
    assert victim.read_text() == "[]"
    why = (f"open {link}: permission denied (a link in a sticky world-writable folder, owned by neither this "
           "user nor the folder's owner; not followed)")
    msgs = daemon.messages()
    assert "Unable to load state from file: " + why in msgs
    assert "Unable to write data to state file: " + why in msgs


def test_an_unwritable_path_at_shutdown_is_logged_and_exit_is_zero(daemon):
    daemon.write_config(port=free_port(), stateFile=str(daemon.root / "missing" / "state.json"))
    start_and_stop(daemon)
    path = daemon.root / "missing" / "state.json"
    assert f"Unable to write data to state file: open {path}: no such file or directory" in daemon.messages()


def test_a_damaged_file_is_reported_and_the_checks_start_clean(daemon):
    daemon.add_check("a", CHECK.format(name="a", plugin="p", interval="1h"))
    daemon.state.write_text('[{"Name":"a","Status":3,"Counter":"x"}]')
    start_and_stop(daemon)
    assert any(m.startswith("Unable to decode JSON from state data: ") for m in daemon.messages())
    assert saved(daemon)[0]["Status"] == 0

    daemon.state.write_text("")
    daemon.start()
    daemon.wait_for_log("^Unable to decode JSON from state data: unexpected end of JSON input$")


def test_sigterm_does_not_wait_for_a_running_plugin(daemon):
    marker = daemon.root / "plugin-finished"
    daemon.add_script(daemon.plugins, "slow", f"sleep 2; touch {marker}\n")
    daemon.add_check("a", CHECK.format(name="a", plugin="slow", interval="5s"))
    daemon.state.write_text(json.dumps([{"Name": "a", "Counter": 10}]))
    daemon.start()
    daemon.wait_for_log("^Running check: a$")
    time.sleep(0.2)  # let the shell start the plugin
    t0 = time.monotonic()
    daemon.signal(signal.SIGTERM)
    assert daemon.wait() == 0
    assert time.monotonic() - t0 < 1.5
    assert not marker.exists()
    wait_until(marker.exists, 10, what="the plugin to finish on its own")


def test_a_status_change_saves_the_old_status_beside_the_new(daemon):
    daemon.add_script(daemon.plugins, "crit", "echo disk full; exit 2\n")
    daemon.add_check("a", CHECK.format(name="a", plugin="crit", interval="5s"))
    daemon.state.write_text(json.dumps([{"Name": "a", "Counter": 10}]))
    daemon.start()
    daemon.wait_for_log("^Status of check a changed from 0 to 2$")
    rec = saved(daemon)[0]
    assert (rec["Status"], rec["CurrentStatus"], rec["Output"]) == (0, 2, "disk full\n")
    # The notifier of a check without notify entries is the directory itself; its lines follow
    # the change line once that notifier has ended.
    daemon.wait_for_log("^Unable to launch alert exit status ")
    msgs = daemon.messages()
    i = msgs.index("Status of check a changed from 0 to 2")
    assert msgs[i + 1] == f"Command is: {daemon.notifiers}/"
    assert msgs[i + 2].startswith("Unable to launch alert exit status ")
