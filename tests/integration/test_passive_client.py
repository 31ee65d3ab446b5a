"""`korvo exec` and `korvo submit` against a daemon with passive checks: the command's own exit
code, its output passed on and submitted within the limit, the token, and a daemon that cannot
be reached (the job still ends with its code, and the ttl catches the missing result)."""
import os
import re
import subprocess

import pytest

from conftest import KORVO_CMD, emulation_artefact, free_port, wait_until
from test_client import korvo
from test_passive import Site, call


def url(daemon):
    return {"KORVO_URL": f"http://127.0.0.1:{daemon.port}/api"}


@pytest.mark.parametrize("command,code,status,output", [
    (["sh", "-c", "echo backed up; echo 12 files >&2"], 0, 0, "backed up\n12 files\n"),
    (["sh", "-c", "echo disk full; exit 3"], 3, 3, "disk full\n"),
    (["sh", "-c", "kill -TERM $$"], 128 + 15, 3, "killed by signal 15"),
    pytest.param(["/nonexistent/job"], 127, 3, "/nonexistent/job: No such file or directory",
                 marks=emulation_artefact("qemu-user runs posix_spawn's child as a plain fork, so a command "
                                          "that cannot start is seen as one that exited with 127")),
])
def test_exec_submits_the_commands_result_and_exits_with_its_code(daemon, command, code, status, output):
    s = Site(daemon, {"job": "ttl = 1h\n"})
    got, out, err = korvo("exec", "job", "--", *command, env=url(daemon))
    assert got == code, err
    if status == 0:
        assert out == "backed up\n" and err == "12 files\n"
    # The start came first, then the result, judged as a run.
    wait_until(lambda: s.check("job")["status"] == status and s.check("job")["output"] == output,
               what=lambda: f"the result, have {s.check('job')}")
    if status:
        assert s.wait_notes(1)[0] == f"job {status} {output.splitlines()[0]}"


def test_exec_keeps_the_limit_of_a_large_output(daemon):
    s = Site(daemon, {"job": "ttl = 1h\n"}, maxOutputBytes="1000")
    # 200 KB, with a character of two bytes over the cut and a byte that is no UTF-8.
    r = subprocess.run([*KORVO_CMD, "exec", "job", "--", "sh", "-c",
                        "printf '\\377'; head -c 102400 /dev/zero | sed 's/\\x0/é/g'"],
                       env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"), **url(daemon)}, capture_output=True)
    assert r.returncode == 0 and len(r.stdout) == 204801, r.stderr
    wait_until(lambda: s.check("job")["output"] != "Waiting for output", what="the result")
    kept = s.check("job")["output"]
    assert kept.startswith("\ufffd") and "\ufffd" not in kept[1:] and 998 <= len(kept.encode()) <= 1000


def test_exec_with_the_daemon_down_still_exits_with_the_commands_code_and_the_ttl_fires(daemon):
    s = Site(daemon, {"job": "ttl = 4s\n"})
    down = {"KORVO_URL": f"http://127.0.0.1:{free_port()}/api", "KORVO_RETRY_SECONDS": "0.05"}
    got, out, err = korvo("exec", "job", "--", "sh", "-c", "echo ran; exit 4", env=down)
    assert got == 4 and out == "ran\n"
    assert re.fullmatch(r"korvo: the result of job was not submitted: .+ \(tried 4 times\)\n", err), err
    [note] = s.wait_notes(1)
    assert re.fullmatch(r"job 2 No result for [45]s", note), note


def test_submit_and_its_refusals(daemon, tmp_path):
    users = tmp_path / "users"
    subprocess.run(["htpasswd", "-cbB", "-C", "5", str(users), "admin", "s3cret"], check=True, capture_output=True)
    users.chmod(0o600)
    daemon.add_check("job.ini", "[config]\nname = job\nttl = 1h\ntoken = job-token-1\nnotify = note\n")
    (daemon.checks / "job.ini").chmod(0o600)
    s = Site(daemon, {"other": "ttl = 1h\ntoken = other-token\n"}, usersFile=str(users), controlUsers="admin")
    (daemon.checks / "other.ini").chmod(0o600)
    env = {**url(daemon), "KORVO_TOKEN": "job-token-1"}
    cases = [
        (["submit", "job", "1", "two", "words"], env, 0, ""),
        (["submit", "job", "x"], env, 64, 'korvo: status "x" is not a whole number from 0 to 255; usage: korvo submit NAME STATUS [OUTPUT...]\n'),
        (["submit", "job"], env, 64, "korvo: usage: korvo submit NAME STATUS [OUTPUT...]\n"),
        (["submit", "other", "0"], env, 77, None),
        (["submit", "job", "0"], {**url(daemon), "KORVO_TOKEN": "wrong"}, 77, "korvo: token refused (401)\n"),
        (["submit", "job", "0"], url(daemon), 77, None),
        (["submit", "job", "2", "by admin"], {**url(daemon), "KORVO_USER": "admin", "KORVO_PASSWORD": "s3cret"}, 0, ""),
        (["exec"], env, 64, "korvo: usage: korvo exec NAME -- COMMAND [ARGS...]\n"),
        (["exec", "job", "--"], env, 64, "korvo: usage: korvo exec NAME -- COMMAND [ARGS...]\n"),
    ]
    for args, e, code, err in cases:
        got, _, stderr = korvo(*args, env=e)
        assert got == code, (args, stderr)
        if err is not None:
            assert stderr == err, args
    assert s.wait_notes(2) == ["job 1 two words", "job 2 by admin"]
    # A token only the job knows, and it never reaches the log.
    got, _, err = korvo("exec", "job", "--", "true", env={**url(daemon), "KORVO_TOKEN": "wrong"})
    assert got == 0 and err == "korvo: the result of job was not submitted: token refused (401)\n"
    assert "token-1" not in daemon.log_text()
