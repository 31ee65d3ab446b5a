"""Start-up: the environment line, the fatal failures, the listing and the first runs."""
import json
import os
import subprocess

from conftest import EMULATOR, KORVO_CMD, PASSED_ON, emulation_artefact, wait_until


def run_fatal(env, tmp_path):
    proc = subprocess.run(KORVO_CMD, env=env, capture_output=True, timeout=20, cwd=tmp_path)
    return proc.returncode, proc.stdout, proc.stderr.decode()


def test_empty_config_path_fails_with_exact_stdout_and_only_the_environment_line(tmp_path):
    code, out, err = run_fatal({"CONFIG_PATH": "", "ZED": "1", "ALPHA": "x=y"}, tmp_path)
    assert code == 1
    assert out == b"Failed to load config file: open : no such file or directory"
    lines = err.splitlines()
    assert len(lines) == 1
    names = lines[0].split(" ", 2)[2]
    if EMULATOR:
        # qemu-user hands the environment over in reverse order: only the names can be checked.
        assert sorted(names.strip("[]").split()) == ["ALPHA", "CONFIG_PATH", "ZED"]
    else:
        assert names == "[CONFIG_PATH ZED ALPHA]"


@emulation_artefact("qemu-user reverses the order of the environment and merges repeated names")
def test_environment_line_lists_names_in_order_once_each(tmp_path):
    # An environment with a repeated name and an entry without "=" cannot be
    # built through subprocess' dict, so go through env(1) with -i.
    cfg = tmp_path / "missing.ini"
    proc = subprocess.run(["/usr/bin/env", "-i", "B=1", "A=2", "B=3", f"CONFIG_PATH={cfg}", *KORVO_CMD],
                          capture_output=True, timeout=20)
    first = proc.stderr.decode().splitlines()[0]
    assert first.split(" ", 2)[2] == "[B A CONFIG_PATH]"
    assert proc.stdout == f"Failed to load config file: open {cfg}: no such file or directory".encode()


def test_syntax_error_and_missing_directory_are_fatal(tmp_path):
    bad = tmp_path / "bad.ini"
    bad.write_text("[main\n")
    code, out, _ = run_fatal({"CONFIG_PATH": str(bad)}, tmp_path)
    assert (code, out) == (1, b"Failed to load config file: unclosed section: [main\n")

    good = tmp_path / "good.ini"
    good.write_text(f"[main]\nconfigs = {tmp_path}/nope\n")
    code, out, _ = run_fatal({"CONFIG_PATH": str(good)}, tmp_path)
    assert (code, out) == (1, f"Failed to read directory contents: open {tmp_path}/nope/: no such file or directory".encode())


def test_listing_order_and_a_subdirectory_entry(daemon):
    for name in ["b", "A", "10", "9", ".hidden"]:
        daemon.add_check(name, f"[config]\nname = {name}\ninterval = 1h\n")
    (daemon.checks / "sub").mkdir()
    daemon.start()
    daemon.wait_for_log(r"^Loaded state from |^Unable to load state from file: ")
    loaded = [m for m in daemon.messages() if m.startswith(("Loaded config file: ", "Failed to parse"))]
    d = daemon.checks
    assert loaded == [f"Loaded config file: {d}/{n}" for n in [".hidden", "10", "9", "A", "b"]] + \
        [f"Failed to parse config file: BOM: read {d}/sub: is a directory"]
    assert f"Unable to load state from file: open {daemon.state}: no such file or directory" in daemon.messages()


def test_first_run_in_the_fifth_pass_then_every_interval(daemon):
    # "early" was saved with Counter 4, so it runs in the first pass; "fresh"
    # starts from 0 and runs in the fifth pass, then every fifth pass.
    daemon.add_check("early", "[config]\nname = early\ninterval = 1h\n")
    daemon.add_check("fresh", "[config]\nname = fresh\ninterval = 5s\n")
    daemon.state.write_text(json.dumps([{"Name": "early", "Counter": 3599}]))
    daemon.start()
    daemon.wait_for_log(r"^Running check: fresh$", count=2, timeout=20)
    stamps = daemon.stamped()
    first = [t for t, m in stamps if m == "Running check: early"][0]
    fresh = [t for t, m in stamps if m == "Running check: fresh"]
    # Log stamps have one-second resolution.
    assert 3 <= fresh[0] - first <= 5
    assert 4 <= fresh[1] - fresh[0] <= 6


def test_closed_standard_streams_get_dev_null_and_checks_still_run(daemon):
    # Started with 0, 1 and 2 closed: the daemon puts /dev/null there, so no
    # pipe or state file takes those numbers and receives log lines.
    daemon.add_script(daemon.plugins, "warn.sh", "echo ok\nexit 1\n")
    daemon.add_check("c", "[config]\nname = c\nplugin = warn.sh\ninterval = 1s\n")
    daemon.write_config()
    env = {"PATH": "/usr/bin:/bin", "CONFIG_PATH": str(daemon.config)}
    for k in PASSED_ON:
        if k in os.environ:
            env[k] = os.environ[k]
    proc = subprocess.Popen(["/bin/sh", "-c", 'exec "$@" <&- >&- 2>&-', "sh", *KORVO_CMD], env=env, cwd=daemon.root)
    try:
        def saved():
            try:
                table = json.loads(daemon.state.read_text())
            except (OSError, ValueError):
                return None
            return table if table and table[0].get("CurrentStatus") == 1 else None
        table = wait_until(saved, timeout=30, what="the state file after the status change")
        assert table[0]["Output"] == "ok\n"
        for fd in (0, 1, 2):
            assert os.readlink(f"/proc/{proc.pid}/fd/{fd}") == "/dev/null"
    finally:
        proc.kill()
        proc.wait()
