"""The command line: --check-config (-t) on broken and clean configurations,
--version, --help, and the usage message for anything else."""
import os
import re
import shutil
import socket
import subprocess
from pathlib import Path

import pytest

from conftest import EMULATOR, KORVO_BIN, KORVO_CMD, Daemon, free_port

EXAMPLES = Path(os.environ.get("KORVO_SOURCE", Path(__file__).resolve().parents[2])) / "examples"


def run(args, cwd=None, config=None, command=KORVO_CMD):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
    for k in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
        if k in os.environ:
            env[k] = os.environ[k]
    if config is not None:
        env["CONFIG_PATH"] = str(config)
    return subprocess.run([*command, *args], env=env, cwd=cwd, capture_output=True, text=True, timeout=30)


def layout(tmp_path, main=None, checks=None):
    """A working configuration: one check with its plugin and notifier, then
    the case's changes (a None value removes a key)."""
    d = Daemon(tmp_path)
    d.add_script(d.plugins, "ok", "exit 0\n")
    d.add_script(d.notifiers, "mail", "exit 0\n")
    keys = {"port": str(free_port())}
    keys.update(main or {})
    d.write_config(**keys)
    files = {"web.ini": "[config]\nname = web\nplugin = ok\ninterval = 30s\nnotify = mail --to ops\n"}
    files.update(checks or {})
    for name, text in files.items():
        if text is not None:
            d.add_check(name, text)
    return d


# (main keys, check files, exit code, a finding that must be printed)
CASES = {
    "clean": ({}, {}, 0, None),
    "unparseable check file": ({}, {"bad.ini": "[config\nname = x\n"},
                               1, r"bad\.ini: error: cannot be parsed, the check is left out: unclosed section"),
    "unknown check key": ({}, {"typo.ini": "[config]\nname = t\nplugin = ok\nintervall = 30s\n"},
                          1, r"typo\.ini:4: error: unknown key intervall in section \[config\]: did you mean interval\?"),
    "unknown policy key": ({}, {"typo.ini": "[config]\nname = t\nplugin = ok\nretryIntervall = 1m\n"},
                           1, r"typo\.ini:4: error: unknown key retryIntervall .*did you mean retryInterval\?"),
    "unknown main key": ({"execTimeout": "5"}, {}, 1,
                         r"config\.ini:\d+: error: unknown key execTimeout in section \[main\]: did you mean execTimeoutSec\?"),
    "key without a near one": ({}, {"x.ini": "[config]\nname = x\nplugin = ok\ncolour = blue\n"},
                               1, r"x\.ini:4: error: unknown key colour in section \[config\]$"),
    "interval without unit": ({}, {"i.ini": "[config]\nname = i\nplugin = ok\ninterval = 10\n"},
                              0, r'i\.ini:4: warning: interval "10" is not a duration \(such as 30s or 5m\); it becomes 5s'),
    "interval under 5s": ({}, {"i.ini": "[config]\nname = i\nplugin = ok\ninterval = 2s\n"},
                          0, r'i\.ini:4: warning: interval "2s" is under 5s; it becomes 5s'),
    "bad confirm": ({}, {"c.ini": "[config]\nname = c\nplugin = ok\nconfirm = 0\n"},
                    0, r'c\.ini:4: warning: confirm "0" is not a whole number of at least 1; it becomes 1'),
    "bad label": ({}, {"c.ini": "[config]\nname = c\nplugin = ok\nlabels = severity=page, check=x\n"},
                  0, r'c\.ini:4: warning: labels entry "check=x" has a name the daemon\'s series use themselves; '
                     r'the check runs without it$'),
    "missing plugin": ({}, {"m.ini": "[config]\nname = m\nplugin = nope --x\n"},
                       1, r"m\.ini:3: error: plugin .*/plugins/nope: no such file or directory"),
    "plugin not executable": ({}, {"n.ini": "[config]\nname = n\nplugin = plain.txt\n"},
                              1, r"n\.ini:3: error: plugin .*/plugins/plain\.txt: not executable"),
    "no plugin": ({}, {"e.ini": "[config]\nname = e\n"}, 1, r"e\.ini: error: no plugin"),
    "action keys": ({}, {"a.ini": "[config]\nname = a\nplugin = ok\naction = systemctl restart nginx\nactionOn = 1\n"
                              "actionAfter = 3\nactionGrace = 20s\nactionLimit = 3\nactionWindow = 1h\n"
                              "hook = ps -eo pid,args\n"}, 0, None),
    "action not found in PATH": ({}, {"a.ini": "[config]\nname = a\nplugin = ok\naction = no-such-tool --now\n"},
                                 1, r'a\.ini:4: error: action "no-such-tool --now" is not a command line whose first '
                                    r'word is an executable \(no-such-tool: not found in PATH\); no action runs'),
    "hook not executable": ({}, {"h.ini": "[config]\nname = h\nplugin = ok\nhook = /etc/passwd -x\n"},
                            1, r'h\.ini:4: error: hook "/etc/passwd -x" .*\(/etc/passwd: not executable\); no hook runs'),
    "bad actionOn": ({}, {"o.ini": "[config]\nname = o\nplugin = ok\naction = true\nactionOn = 256\n"},
                     0, r'o\.ini:5: warning: actionOn "256" is not a status from 1 to 255; it becomes 2'),
    "bad actionWindow": ({}, {"o.ini": "[config]\nname = o\nplugin = ok\naction = true\nactionWindow = 500ms\n"},
                         0, r'o\.ini:5: warning: actionWindow "500ms" is not a duration of at least 1s; it becomes 1h'),
    "missing notifier": ({}, {"w.ini": "[config]\nname = w\nplugin = ok\nnotify = mail\nnotify = pager now\n"},
                         1, r"w\.ini:\d: error: notify .*/notifiers/pager: no such file or directory"),
    "duplicate name": ({}, {"web2.ini": "[config]\nname = web\nplugin = ok\n"},
                       0, r'web2\.ini:2: warning: check name "web" is also used by .*web\.ini'),
    "state folder missing": ({"stateFile": "/nonexistent/dir/state.json"}, {}, 1,
                             r"error: stateFile /nonexistent/dir/state\.json: folder /nonexistent/dir/ cannot be written"),
    "bad port": ({"port": "99999"}, {}, 1, r"config\.ini:\d+: error: .*invalid port"),
    "bad address": ({"address": "192.0.2.1"}, {}, 1, r"config\.ini:\d+: error: .*192\.0\.2\.1.*cannot assign requested address"),
    "check directory missing": ({"configs": "/nonexistent/checks"}, {}, 1,
                                r"error: configs cannot be listed: open /nonexistent/checks/: no such file"),
    "bad execTimeoutSec": ({"execTimeoutSec": "ten"}, {}, 0,
                           r'warning: execTimeoutSec "ten" is not an integer; it becomes 10'),
    "negative commandNice": ({"commandNice": "-5"}, {}, 0,
                             r'config\.ini:\d+: warning: commandNice "-5" is not a whole number from 0 to 19; '
                             r"commands run at the daemon's priority"),
    "commandNice above 19": ({"commandNice": "25"}, {}, 0, r'warning: commandNice "25" is above 19; it acts as 19'),
    "commandNice": ({"commandNice": "10"}, {}, 0, None),
    "allow list unreadable": ({"allow": "127.0.0.1 10.0.0.0/33"}, {}, 1,
                              r'config\.ini:\d+: error: allow: the status service would not start: '
                              r'not an address or network: "10\.0\.0\.0/33"$'),
    "allow entry IPv4-mapped": ({"allow": "127.0.0.1 ::ffff:127.0.0.2"}, {}, 0,
                                r'config\.ini:\d+: warning: allow: "::ffff:127\.0\.0\.2" never matches: IPv4 clients '
                                r'are matched by their IPv4 address; write 127\.0\.0\.2$'),
    "allow entry of a family the address never sees": (
        {"allow": "127.0.0.1 ::1"}, {}, 0,
        r'config\.ini:\d+: warning: allow: "::1" never matches: only IPv4 clients reach the service\'s address$'),
    "request keys": ({"hostNames": "monitor.example, monitor", "headerTimeout": "1m"}, {}, 0, None),
    "bad headerTimeout": ({"headerTimeout": "30"}, {}, 0,
                          r'config\.ini:\d+: warning: headerTimeout "30" is not a positive duration; it becomes 30s'),
    "control API keys": ({"apiPath": "/api", "maxSilence": "1d12h"}, {}, 0, None),
    "bad maxSilence": ({"apiPath": "/api", "maxSilence": "forever"}, {}, 0,
                       r'config\.ini:\d+: warning: maxSilence "forever" is not a duration of 1s or more; it becomes 7d'),
    "outbox keys": ({"notifyRetryFor": "24h", "notifyRetryWait": "1s", "maxOutbox": "500"}, {}, 0, None),
    "bad notifyRetryFor": ({"notifyRetryFor": "a day"}, {}, 0,
                           r'config\.ini:\d+: warning: notifyRetryFor "a day" is not a duration of 1ms or more; '
                           r'failed notifications are not tried again'),
    "bad notifyRetryWait": ({"notifyRetryFor": "1h", "notifyRetryWait": "-5s"}, {}, 0,
                            r'config\.ini:\d+: warning: notifyRetryWait "-5s" is not a duration of 1ms or more; it becomes 30s'),
    "bad maxOutbox": ({"notifyRetryFor": "1h", "maxOutbox": "0"}, {}, 0,
                      r'config\.ini:\d+: warning: maxOutbox "0" is not a whole number of 1 or more; it becomes 10000'),
    "bad hostNames entry": ({"hostNames": "monitor.example monitor:8080"}, {}, 0,
                            r'config\.ini:\d+: warning: hostNames: "monitor:8080" is not a host name \(write the name '
                            r'alone, without scheme, port or path\); it is left out'),
}


def test_check_config_finds_a_missing_tls_and_users_module(tmp_path):
    d = layout(tmp_path, {"usersFile": str(tmp_path / "users")})
    (tmp_path / "users").write_text("")
    assert run(["--check-config"], config=d.config).returncode == 0  # the build's module, beside the binary
    alone = tmp_path / "alone"
    alone.mkdir()
    shutil.copy2(KORVO_BIN, alone / "korvo")
    r = run(["--check-config"], config=d.config, command=[*EMULATOR, str(alone / "korvo")])
    assert r.returncode == 1, r.stdout + r.stderr
    assert re.search(r"config\.ini:\d+: error: usersFile: the status service would not start: cannot load the TLS "
                     r"and users module \S+/korvo/korvo-secure\.so: .*No such file or directory$", r.stdout, re.M), r.stdout


@pytest.mark.parametrize("case", list(CASES))
def test_check_config_findings(tmp_path, case):
    main, checks, code, finding = CASES[case]
    d = layout(tmp_path, main, checks)
    (d.plugins / "plain.txt").write_text("not a program\n")
    r = run(["--check-config"], config=d.config)
    assert r.returncode == code, r.stdout + r.stderr
    lines = r.stdout.splitlines()
    assert re.fullmatch(r".*: \d+ check files, \d+ errors, \d+ warnings", lines[-1]), r.stdout
    if finding is None:
        assert len(lines) == 1, r.stdout
        assert lines[-1].endswith(", 0 errors, 0 warnings")
    else:
        assert any(re.search(finding, line) for line in lines[:-1]), r.stdout
    assert r.stderr == ""
    assert not d.state.exists()  # nothing was started


def test_short_option_and_unloadable_configuration(tmp_path):
    r = run(["-t"], config=tmp_path / "missing.ini")
    assert r.returncode == 1
    assert "missing.ini: error: cannot be loaded: open " in r.stdout
    assert "no such file or directory" in r.stdout


def test_port_held_by_a_running_daemon_is_only_a_warning(tmp_path):
    d = layout(tmp_path)
    with socket.socket() as s:
        port = free_port()
        s.bind(("127.0.0.1", port))
        s.listen()
        d.write_config(port=port)
        r = run(["-t"], config=d.config)
    assert r.returncode == 0, r.stdout
    assert "address already in use (a running Korvo may hold it)" in r.stdout


def test_examples_pass(tmp_path):
    shutil.copytree(EXAMPLES, tmp_path / "ex")
    cfg = tmp_path / "ex" / "config.ini"
    cfg.write_text(re.sub(r"^port = \d+$", f"port = {free_port()}", cfg.read_text(), flags=re.M))
    r = run(["--check-config"], cwd=tmp_path / "ex", config=cfg)
    assert r.returncode == 0, r.stdout
    assert ", 0 errors," in r.stdout.splitlines()[-1]


def test_version_help_and_usage():
    v = run(["--version"])
    assert v.returncode == 0 and re.fullmatch(r"Korvo, version: .+, build date: .+, commit ID: .+\n", v.stdout)
    h = run(["--help"])
    assert h.returncode == 0 and "--check-config" in h.stdout and h.stderr == ""
    for args in (["--bogus"], ["extra"], ["-t", "more"], ["-h"]):
        u = run(args)
        assert u.returncode == 2, args
        assert u.stdout == "" and u.stderr.startswith("Usage: korvo"), args
