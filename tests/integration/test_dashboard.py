"""The status page: its route, its headers, and the page itself in headless Chromium."""
import base64
import json
import re
import signal
import socket
import subprocess
from pathlib import Path

import pytest

from conftest import KORVO_BIN, free_port, wait_until

SHOTS = Path(KORVO_BIN).resolve().parent / "screenshots"


def raw(port, data):
    """One request as raw bytes; the whole reply as raw bytes."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(data)
        out = b""
        while chunk := s.recv(65536):
            out += chunk
        return out


def get(port, method, path):
    return raw(port, f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode())


def table(port):
    body = get(port, "GET", "/").split(b"\r\n\r\n", 1)[1]
    return {r["Name"]: r for r in json.loads(body) or []}


# Replies of a daemon without checks, exactly as the service has always sent
# them; a status page must not change one byte of them when it is not enabled.
UNCHANGED = [
    ("/", "GET", "/ui",
     b"HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 4\r\n"
     b"Connection: close\r\n\r\nnull"),
    ("/", "HEAD", "/ui",
     b"HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 4\r\n"
     b"Connection: close\r\n\r\n"),
    ("/", "POST", "/ui?check=x&counter=1",
     b"HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
     b"X-Content-Type-Options: nosniff\r\nContent-Length: 16\r\nConnection: close\r\n\r\nCheck not found\n"),
    # Below where an API path would be: the status path's, as ever.
    ("/", "GET", "/api/checks",
     b"HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 4\r\n"
     b"Connection: close\r\n\r\nnull"),
    ("/", "DELETE", "/api/silences/1",
     b"HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 4\r\n"
     b"Connection: close\r\n\r\nnull"),
    ("/status", "GET", "/api/checks",
     b"HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
     b"X-Content-Type-Options: nosniff\r\nContent-Length: 19\r\nConnection: close\r\n\r\n404 page not found\n"),
    ("/status", "GET", "/ui",
     b"HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
     b"X-Content-Type-Options: nosniff\r\nContent-Length: 19\r\nConnection: close\r\n\r\n404 page not found\n"),
    ("/status", "GET", "/status?x",
     b"HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 4\r\n"
     b"Connection: close\r\n\r\nnull"),
]


@pytest.mark.parametrize("key", [None, ""], ids=["absent", "empty"])
def test_without_a_dashboard_or_api_path_replies_are_unchanged(daemon, key):
    for status_path in ("/", "/status"):
        cases = [c[1:] for c in UNCHANGED if c[0] == status_path]
        daemon.stop()
        daemon.port = None
        daemon.write_config(port=free_port(), jsonStatusPath=status_path, dashboardPath=key, apiPath=key)
        daemon.start(http=True)
        for method, path, expected in cases:
            assert get(daemon.port, method, path) == expected, (status_path, method, path)
        version = get(daemon.port, "GET", "/version")
        assert re.fullmatch(rb"HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
                            rb"Content-Length: \d+\r\nConnection: close\r\n\r\nKorvo, version: .*\n", version)
    assert not [m for m in daemon.messages() if "Dashboard" in m or "API path" in m or "silences" in m]
    assert not (daemon.root / "state.json.silences").exists()


def test_page_route_headers_and_refused_paths(daemon):
    daemon.write_config(port=free_port(), jsonStatusPath="/api/", dashboardPath="/ui")
    daemon.start(http=True)
    reply = get(daemon.port, "GET", "/ui?anything")
    head, body = reply.split(b"\r\n\r\n", 1)
    assert head.startswith(b"HTTP/1.1 200 OK\r\n")
    headers = dict(line.split(": ", 1) for line in head.decode().split("\r\n")[1:])
    assert headers["Content-Type"] == "text/html; charset=utf-8"
    assert int(headers["Content-Length"]) == len(body) < 30 * 1024
    csp = headers["Content-Security-Policy"]
    assert "default-src 'none'" in csp and "connect-src 'self'" in csp
    assert "unsafe-inline" not in csp and re.search(r"script-src 'sha256-[A-Za-z0-9+/]{43}='", csp)
    assert b'<meta name="korvo-status-path" content="/api/">' in body

    head_only = get(daemon.port, "HEAD", "/ui")
    assert head_only == reply[:len(head) + 4]
    assert get(daemon.port, "POST", "/ui").startswith(b"HTTP/1.1 405 Method Not Allowed\r\nAllow: GET, HEAD\r\n")
    # Only the exact path: below it is the status path's business (here: none).
    assert get(daemon.port, "GET", "/ui/").startswith(b"HTTP/1.1 404 ")
    assert get(daemon.port, "GET", "/api/").endswith(b"null")

    # A path the page cannot have: one log line, no page, everything else as before.
    for bad, why in [("ui", 'does not begin with "/"'), ("/version", "clashes with the /version endpoint"),
                     ("/api", "clashes with the status path"), ("/ui/", "is not an exact clean path such as /ui")]:
        daemon.stop()
        daemon.port = None
        daemon.write_config(port=free_port(), jsonStatusPath="/api/", dashboardPath=bad)
        daemon.start(http=True)
        daemon.wait_for_log(f"^Dashboard path {re.escape(bad)} {re.escape(why)}; the status page is not served$")
        assert b"<html" not in get(daemon.port, "GET", "/" + bad.strip("/"))


# --- the page in a real browser -------------------------------------------

CHECKS = {
    # name: (description, plugin body, interval)
    "disk": ("Root file system", 'echo "disk ok: 42% used"\n', "1h"),
    "load": ("Load average", 'printf "load 3.20\\nper core: 1.60\\nsince boot: 4d\\n"; exit 1\n', "1h"),
    "mail": ("Outgoing queue", 'echo "queue holds 900 messages"; exit 2\n', "1h"),
    "killer": ("Ends by a signal", "kill -KILL 0\n", "1h"),
    "html": ("Prints markup", "printf '<img src=x onerror=\"document.title=1\"><b>bold</b> \\377 end\\n'; exit 3\n", "1h"),
    "counter": ("Counts its runs", 'n=$(($(cat "$0.count" 2>/dev/null || echo 0) + 1)); echo $n > "$0.count"; echo "run $n"\n', "45m"),
}


def seconds(text):
    """'in 1h 59m' -> 7140; the page's own short form of a duration."""
    units = {"d": 86400, "h": 3600, "m": 60, "s": 1}
    return sum(int(n) * units[u] for n, u in re.findall(r"(\d+)([dhms])", text))


def rows(driver):
    return driver.execute_script("""
        return [...document.querySelectorAll('#checks tbody tr')].map(tr => ({
          hidden: tr.hidden, name: tr.querySelector('.c-name').textContent,
          badge: tr.querySelector('.badge').textContent, first: tr.querySelector('.c-out .out').textContent,
          next: tr.querySelector('.c-next').textContent, run: tr.querySelector('.run-state').textContent,
          full: tr.querySelector('pre') && tr.querySelector('pre').textContent}));""")


def row(driver, name):
    return next(r for r in rows(driver) if r["name"] == name)


def text(driver, selector):
    return driver.execute_script("const e = document.querySelector(arguments[0]); return e.hidden ? null : e.textContent;", selector)


def screenshot(driver, name, width, height, dark=False):
    SHOTS.mkdir(exist_ok=True)
    driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {"features": [{"name": "prefers-color-scheme", "value": "dark" if dark else "light"}]})
    driver.set_window_size(width, height)
    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": width < 600})
    wait_until(lambda: driver.execute_script("return innerWidth") == width, 5, what="viewport width")
    driver.save_screenshot(str(SHOTS / name))
    driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})


def test_page_in_a_browser(daemon, browser):
    from selenium.webdriver.common.keys import Keys  # present once the browser started

    for i, (name, (desc, body, interval)) in enumerate(CHECKS.items()):
        daemon.add_script(daemon.plugins, name, body)
        daemon.add_check(f"c{i}.ini", f"[config]\nname = {name}\ndescription = {desc}\nplugin = {name}\ninterval = {interval}\n")
    # Every check runs at the first pass, then not again for an hour or more.
    daemon.state.write_text(json.dumps([{"Name": n, "Counter": 100000, "Output": "pending"} for n in CHECKS]))
    daemon.write_config(port=free_port(), dashboardPath="/ui")
    daemon.start(http=True)
    port = daemon.port
    # A run's start resets its counter; its end replaces the output.
    wait_until(lambda: all(r["Output"] != "pending" for r in table(port).values()), 30, what="the first runs")

    browser.get(f"http://127.0.0.1:{port}/ui")
    wait_until(lambda: len(rows(browser)) == len(CHECKS), what="the rows")

    # Summary, order (failing first, then by name) and badges.
    summary = browser.execute_script("return [...document.querySelectorAll('#summary li')].map(li => li.firstChild.textContent + ' ' + li.lastChild.textContent)")
    assert summary == ["1 Critical", "1 Warning", "1 Unknown", "1 Other", "2 OK"]
    assert [(r["name"], r["badge"]) for r in rows(browser)] == [
        ("mail", "CRITICAL"), ("load", "WARNING"), ("html", "UNKNOWN"), ("killer", "KILLED"), ("counter", "OK"), ("disk", "OK")]
    assert re.fullmatch(r"Updated \d\d:\d\d:\d\d", text(browser, "#updated"))
    # The policy lets the page's own style and script run and refuses nothing it needs.
    assert [e for e in browser.get_log("browser") if e["level"] == "SEVERE"] == []
    assert browser.execute_script("return getComputedStyle(document.querySelector('.badge')).borderRadius") == "4px"

    # What a plugin prints is shown as text: the markup as characters, the bad byte as U+FFFD.
    assert row(browser, "html")["first"] == '<img src=x onerror="document.title=1"><b>bold</b> \ufffd end'
    assert browser.execute_script("return document.querySelectorAll('#checks tbody img, #checks tbody b').length") == 0
    assert browser.title != "1"

    # Time to the next run: Interval minus Counter.
    rec = table(port)["counter"]
    shown = seconds(row(browser, "counter")["next"])
    assert abs(shown - (rec["Interval"] - rec["Counter"])) <= 5, (row(browser, "counter"), rec)
    assert 2680 < shown <= 2700 and re.fullmatch(r"in 4[45]m( \d+s)?", row(browser, "counter")["next"])

    # The first line, the whole output on demand; the filter by name, description or output.
    assert row(browser, "load")["first"] == "load 3.20" and row(browser, "load")["full"] is None
    browser.find_element("xpath", "//tr[td[normalize-space()='load']]//button[.='show all']").click()
    assert row(browser, "load")["full"] == "load 3.20\nper core: 1.60\nsince boot: 4d\n"
    filter_box = browser.find_element("id", "filter")

    def type_filter(query):
        filter_box.send_keys(Keys.CONTROL, "a")
        filter_box.send_keys(Keys.BACKSPACE)
        if query:
            filter_box.send_keys(query)

    for query, visible in [("QUEUE", ["mail"]), ("root file", ["disk"]), ("o", ["mail", "load", "html", "counter", "disk"]),
                           ("nothing like it", [])]:
        type_filter(query)
        assert [r["name"] for r in rows(browser) if not r["hidden"]] == visible, query
    type_filter("a")
    # A refresh keeps the filter and the open output.
    stamp = text(browser, "#updated")
    wait_until(lambda: text(browser, "#updated") != stamp, 12, what="a refresh")
    assert [r["name"] for r in rows(browser) if not r["hidden"]] == ["mail", "load", "html", "killer"]
    assert row(browser, "load")["full"] is not None and filter_box.get_attribute("value") == "a"

    type_filter("")
    screenshot(browser, "dashboard-desktop.png", 1280, 560)
    screenshot(browser, "dashboard-phone.png", 390, 1400)
    screenshot(browser, "dashboard-dark.png", 1280, 560, dark=True)
    browser.set_window_size(1280, 900)

    # Run now: the counter is set, the check runs at the next pass, the page shows the new output.
    count = daemon.plugins / "counter.count"
    assert count.read_text().strip() == "1" and row(browser, "counter")["first"] == "run 1"
    browser.find_element("css selector", "button[aria-label='Run counter now']").click()
    wait_until(lambda: row(browser, "counter")["first"] == "run 2", 15, what="the new output")
    assert count.read_text().strip() == "2"
    wait_until(lambda: row(browser, "counter")["run"].startswith("New result at"), 5, what="the run's note")
    assert seconds(row(browser, "counter")["next"]) > 2690

    # The daemon goes away: a clear message and the last table kept; then recovery.
    daemon.signal(signal.SIGTERM)
    assert daemon.wait() == 0
    wait_until(lambda: (text(browser, "#alert") or "").startswith("Cannot reach the Korvo daemon"), 12, what="the message")
    assert len(rows(browser)) == len(CHECKS)
    daemon.start(http=True)
    wait_until(lambda: text(browser, "#alert") is None, 12, what="recovery")
    assert row(browser, "counter")["first"] == "run 2"


# --- the page with the control API -------------------------------------------

REPO = Path(__file__).resolve().parents[2]


def test_without_an_api_path_the_page_is_the_page_as_written(daemon):
    source = (REPO / "web" / "dashboard.html").read_bytes()
    for api in (None, ""):
        daemon.stop()
        daemon.port = None
        daemon.write_config(port=free_port(), jsonStatusPath="/st/", dashboardPath="/ui", apiPath=api)
        daemon.start(http=True)
        head, body = get(daemon.port, "GET", "/ui").split(b"\r\n\r\n", 1)
        assert body == source.replace(b'name="korvo-status-path" content=""', b'name="korvo-status-path" content="/st/"')
        csp = re.search(rb"\r\nContent-Security-Policy: ([^\r]*)", head).group(1).decode()
        assert len(re.findall(r"'sha256-", csp)) == 2, csp

    # With one, the page names it and its policy admits the control part's style and script.
    daemon.stop()
    daemon.port = None
    daemon.write_config(port=free_port(), jsonStatusPath="/st/", dashboardPath="/ui", apiPath="/api")
    daemon.start(http=True)
    head, body = get(daemon.port, "GET", "/ui").split(b"\r\n\r\n", 1)
    assert b'<meta name="korvo-api-path" content="/api">' in body and b'<dialog id="quiet"' in body
    csp = re.search(rb"\r\nContent-Security-Policy: ([^\r]*)", head).group(1).decode()
    assert re.search(r"script-src 'sha256-[^']+' 'sha256-[^']+'; style-src 'sha256-[^']+' 'sha256-[^']+';", csp), csp
    assert "unsafe" not in csp and len(body) < 30 * 1024


QUIET_CHECKS = {
    # name: plugin body; every check runs once at the first pass, then not for an hour
    "disk": 'echo "DISK CRITICAL - / 75% used | /=1536MB;800;1024;0;2048 inodes=12%;80;90 time=12ms"; exit 2\n',
    "load": 'echo "LOAD OK | load1=0.5;2;4;0; load5=U"\n',
    "mail": 'echo "queue holds 3 messages"\n',
}


def api_call(port, method, path, auth, body=None):
    """One request to the API with basic auth; the status and the decoded JSON body."""
    data = json.dumps(body).encode() if body is not None else b""
    token = base64.b64encode(auth.encode()).decode()
    head = (f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic {token}\r\nConnection: close\r\n"
            + (f"Content-Type: application/json\r\nContent-Length: {len(data)}\r\n" if body is not None else "") + "\r\n")
    reply = raw(port, head.encode() + data)
    status = int(reply.split(b" ", 2)[1])
    return status, json.loads(reply.split(b"\r\n\r\n", 1)[1] or b"null")


def as_user(driver, auth):
    """Every request the browser makes carries this user's credentials (None: none). The page
    of an earlier test is left first, and what it logged is dropped."""
    driver.get("about:blank")
    driver.get_log("browser")
    driver.execute_cdp_cmd("Network.enable", {})
    headers = {"Authorization": "Basic " + base64.b64encode(auth.encode()).decode()} if auth else {}
    driver.execute_cdp_cmd("Network.setExtraHTTPHeaders", {"headers": headers})


def quiet_rows(driver):
    return driver.execute_script("""
        const pct = (w) => Math.round(parseFloat(w) * 100) / 100 + '%';
        return Object.fromEntries([...document.querySelectorAll('#checks tbody tr')].map(tr => [tr.children[1].textContent, {
          tag: (tr.querySelector('.qtag') || {}).textContent, note: (tr.querySelector('.qnote') || {}).textContent,
          quiet: [...tr.querySelectorAll('.quiet')].map(q => q.firstChild.textContent),
          buttons: [...tr.querySelectorAll('button.qact')].map(b => b.textContent),
          perf: [...tr.querySelectorAll('.perf li')].map(li => li.firstChild.textContent + ' ' + li.children[1].textContent),
          bars: [...tr.querySelectorAll('.pbar')].map(b => ({level: b.className, label: b.getAttribute('aria-label'),
            fill: pct(b.firstChild.style.width), marks: [...b.querySelectorAll('i')].map(i => i.className + ' ' + pct(i.style.left))}))}]));""")


def control_shown(driver, count=1):
    """Waits until the control part has shown the API's state `count` times since the page loaded."""
    wait_until(lambda: driver.execute_script("return performance.getEntriesByName('korvo-control-shown').length") >= count,
               15, what="the API's state on the page")


@pytest.fixture
def quiet_daemon(daemon, tmp_path):
    users = tmp_path / "users"
    for i, (name, password) in enumerate([("admin", "s3cret pass"), ("reader", "read only")]):
        subprocess.run(["htpasswd", "-bB" + ("c" if i == 0 else ""), "-C", "5", str(users), name, password],
                       check=True, capture_output=True)
    users.chmod(0o600)
    for i, (name, body) in enumerate(QUIET_CHECKS.items()):
        daemon.add_script(daemon.plugins, name, body)
        daemon.add_check(f"q{i}.ini", f"[config]\nname = {name}\nplugin = {name}\ninterval = 1h\n")
    daemon.state.write_text(json.dumps([{"Name": n, "Counter": 100000, "Output": "pending"} for n in QUIET_CHECKS]))
    daemon.write_config(port=free_port(), dashboardPath="/ui", apiPath="/api", usersFile=str(users), controlUsers="admin")
    daemon.start(http=True)
    wait_until(lambda: all(c["output"] != "pending" for c in api_call(daemon.port, "GET", "/api/checks", "reader:read only")[1]["checks"]),
               30, what="the first runs")
    return daemon


def test_a_control_user_silences_acknowledges_and_ends_from_the_page(quiet_daemon, browser):
    port = quiet_daemon.port
    as_user(browser, "admin:s3cret pass")
    try:
        browser.get(f"http://127.0.0.1:{port}/ui")
        control_shown(browser)
        shown = quiet_rows(browser)
        assert {n: r["buttons"] for n, r in shown.items()} == {n: ["Silence…"] for n in QUIET_CHECKS}

        # Silence for an hour with a reason: the row says who, why and until when; the API lists it.
        browser.find_element("css selector", "button[aria-label='Silence or acknowledge disk']").click()
        assert browser.execute_script("return document.getElementById('quiet').open")
        browser.find_element("id", "quiet-reason").send_keys("replacing <b>the</b> disk")
        browser.find_element("css selector", "#quiet button[data-for='1h']").click()
        wait_until(lambda: quiet_rows(browser)["disk"]["tag"] == "Silenced", 10, what="the silence on the page")
        assert not browser.execute_script("return document.getElementById('quiet').open")
        silences = api_call(port, "GET", "/api/silences", "reader:read only")[1]["silences"]
        assert [(s["check"], s["reason"], s["by"]) for s in silences] == [("disk", "replacing <b>the</b> disk", "admin")]
        line = quiet_rows(browser)["disk"]["quiet"][0]
        assert re.fullmatch(r"Silenced until (\w+ \d+ )?\d\d:\d\d by admin: replacing <b>the</b> disk", line), line
        assert browser.execute_script("return document.querySelectorAll('#checks tbody b').length") == 0
        assert quiet_rows(browser)["disk"]["buttons"] == ["End silence", "Silence…"]
        screenshot(browser, "dashboard-control.png", 1280, 560)
        browser.set_window_size(1280, 900)

        # Acknowledge the failing check; an OK check is not offered it.
        browser.find_element("css selector", "button[aria-label='Silence or acknowledge mail']").click()
        assert not browser.find_element("id", "quiet-ack").is_displayed()
        browser.find_element("id", "quiet-cancel").click()
        browser.find_element("css selector", "button[aria-label='Silence or acknowledge disk']").click()
        browser.find_element("id", "quiet-reason").send_keys("known")
        browser.find_element("id", "quiet-ack").click()
        wait_until(lambda: len(quiet_rows(browser)["disk"]["quiet"]) == 2, 10, what="the acknowledgement on the page")
        assert quiet_rows(browser)["disk"]["quiet"][1] == "Acknowledged by admin: known; until its status changes"
        ack = api_call(port, "GET", "/api/checks/disk", "reader:read only")[1]["checks"][0]["acknowledgement"]
        assert (ack["by"], ack["reason"]) == ("admin", "known")

        # End both: the API holds neither, the row is back to its plain form.
        browser.find_element("css selector", "button[aria-label='End the silence of disk']").click()
        wait_until(lambda: quiet_rows(browser)["disk"]["tag"] == "Acknowledged", 10, what="the silence ended")
        assert api_call(port, "GET", "/api/silences", "reader:read only")[1]["silences"] == []
        browser.find_element("css selector", "button[aria-label='Take back the acknowledgement of disk']").click()
        wait_until(lambda: quiet_rows(browser)["disk"]["quiet"] == [], 10, what="the acknowledgement taken back")
        assert api_call(port, "GET", "/api/checks/disk", "reader:read only")[1]["checks"][0]["acknowledgement"] is None

        # What the API refuses is said beside the row: here a silence someone else has just ended.
        status, silence = api_call(port, "POST", "/api/silences", "admin:s3cret pass", {"check": "mail", "duration": "15m"})
        assert status == 201
        wait_until(lambda: quiet_rows(browser)["mail"]["tag"] == "Silenced", 10, what="the silence made elsewhere")
        assert api_call(port, "DELETE", f"/api/silences/{silence['id']}", "admin:s3cret pass")[0] == 200
        browser.find_element("css selector", "button[aria-label='End the silence of mail']").click()
        wait_until(lambda: quiet_rows(browser)["mail"]["note"], 10, what="the refusal")
        assert quiet_rows(browser)["mail"]["note"] == f"Not done: no silence with id {silence['id']}"
        wait_until(lambda: quiet_rows(browser)["mail"]["tag"] == "", 10, what="the row as the API has it")
        refused = [e for e in browser.get_log("browser") if e["level"] == "SEVERE"]
        assert [e for e in refused if f"/api/silences/{silence['id']}" not in e["message"]] == [], refused
    finally:
        as_user(browser, None)


def test_a_read_only_user_sees_the_state_without_buttons(quiet_daemon, browser):
    port = quiet_daemon.port
    status, silence = api_call(port, "POST", "/api/silences", "admin:s3cret pass",
                               {"check": "*", "duration": "4h", "reason": "board upgrade"})
    assert status == 201, silence
    as_user(browser, "reader:read only")
    try:
        browser.get(f"http://127.0.0.1:{port}/ui")
        control_shown(browser)
        shown = quiet_rows(browser)
        assert {n: (r["tag"], r["buttons"]) for n, r in shown.items()} == {n: ("Silenced", []) for n in QUIET_CHECKS}
        assert all(r["quiet"][0].endswith(" by admin: board upgrade (every check)") for r in shown.values()), shown
        assert browser.execute_script("return document.querySelectorAll('#checks button.qact').length") == 0
        # Still none after a refresh, and nothing refused by the policy or failing in the console.
        control_shown(browser, 2)
        assert browser.execute_script("return document.querySelectorAll('#checks button.qact').length") == 0
        assert [e for e in browser.get_log("browser") if e["level"] == "SEVERE"] == []
    finally:
        as_user(browser, None)


def test_performance_data_under_the_output(quiet_daemon, browser):
    port = quiet_daemon.port
    if "perfdata" not in api_call(port, "GET", "/api/checks", "reader:read only")[1]["checks"][0]:
        pytest.skip("the API's check list carries no performance data in this build")
    as_user(browser, "reader:read only")
    try:
        browser.get(f"http://127.0.0.1:{port}/ui")
        control_shown(browser)
        shown = quiet_rows(browser)
        # Scaled values, and a bar where thresholds or a maximum are given.
        assert shown["disk"]["perf"] == ["/ 1.5 GB", "inodes 12%", "time 12 ms"]
        assert shown["disk"]["bars"] == [
            {"level": "pbar s-critical", "label": "/: 1.5 GB of 2 GB; warning above 800 MB; critical above 1 GB",
             "fill": "75%", "marks": ["pmark pw 39.06%", "pmark pc 50%"]},
            {"level": "pbar s-ok", "label": "inodes: 12%; warning above 80%; critical above 90%",
             "fill": "13.33%", "marks": ["pmark pw 88.89%", "pmark pc 100%"]}]
        assert shown["load"]["perf"] == ["load1 0.5", "load5 unknown"]
        assert [b["level"] for b in shown["load"]["bars"]] == ["pbar s-ok"]
        assert shown["mail"]["perf"] == [] and shown["mail"]["bars"] == []

        assert [e for e in browser.get_log("browser") if e["level"] == "SEVERE"] == []
    finally:
        as_user(browser, None)


def test_a_passive_check_shows_when_its_result_is_due(daemon, browser):
    daemon.add_script(daemon.plugins, "p", "echo fine\n")
    daemon.add_check("a.ini", "[config]\nname = active\nplugin = p\ninterval = 1h\n")
    daemon.add_check("b.ini", "[config]\nname = backup\nttl = 26h\n")
    daemon.write_config(port=free_port(), dashboardPath="/ui", apiPath="/api")
    daemon.start(http=True)
    as_user(browser, None)
    browser.get(f"http://127.0.0.1:{daemon.port}/ui")
    control_shown(browser)
    shown = quiet_rows(browser)
    assert shown["active"]["quiet"] == []
    [line] = shown["backup"]["quiet"]
    assert re.fullmatch(r"Result expected within 26h; due by .+", line), line
    assert [e for e in browser.get_log("browser") if e["level"] == "SEVERE"] == []
