"""Times the status page over N checks in headless Chromium: the first render,
refreshes with nothing new, and refreshes where every row changed; then the
same with the control API served beside it, timed until the page has also
shown the API's state (silences, performance data)."""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "integration"))
from benchlib import free_port, wait_for_port  # noqa: E402
from browser import start_chromium, stop_chromium  # noqa: E402

korvo, n = sys.argv[1], int(sys.argv[2])
modes = sys.argv[3:] or ["plain", "api"]
STATUSES = [0] * 14 + [1, 1, 2, 3, -1, 7]

# Waits for the page's next refresh, then for the frame that shows it.
NEXT_REFRESH = """
const done = arguments[arguments.length - 1];
new PerformanceObserver((list, obs) => {
  const e = list.getEntriesByName('korvo-refresh')[0];
  if (!e) return;
  obs.disconnect();
  requestAnimationFrame(() => setTimeout(() => done({script: e.duration, frame: performance.now() - e.startTime}), 0));
}).observe({type: 'measure'});
"""

# The same, until the control part has shown the API's state after that refresh.
NEXT_CONTROL = """
const done = arguments[arguments.length - 1];
let start = null;
new PerformanceObserver((list, obs) => {
  for (const e of list.getEntries()) {
    if (e.name === 'korvo-refresh') start = e;
    if (e.name === 'korvo-control-shown' && start) {
      obs.disconnect();
      const script = e.startTime - start.startTime;
      requestAnimationFrame(() => setTimeout(() => done({script, frame: performance.now() - start.startTime}), 0));
      return;
    }
  }
}).observe({entryTypes: ['measure', 'mark']});
"""
FIRST = """
const done = arguments[arguments.length - 1];
const poll = () => { const e = performance.getEntriesByName('korvo-refresh')[0];
  e ? done({script: e.duration}) : setTimeout(poll, 20); };
poll();"""
FIRST_CONTROL = """
const done = arguments[arguments.length - 1];
const poll = () => { const s = performance.getEntriesByName('korvo-refresh-start')[0], e = performance.getEntriesByName('korvo-control-shown')[0];
  s && e ? done({script: e.startTime - s.startTime}) : setTimeout(poll, 20); };
poll();"""


def write_state(path, variant):
    records = []
    for i in range(n):
        status = STATUSES[(i * 7 + variant) % len(STATUSES)]
        out = f"check {i} round {variant}: value {(i * 37 + variant) % 1000} ms | time={i % 97}ms;200;500\n"
        if i % 10 == 0:
            out += "detail line two\ndetail line three\n"
        records.append({"Name": f"check{i}", "Counter": 10, "Status": status, "CurrentStatus": status, "Output": out})
    with open(path, "w") as f:
        json.dump(records, f)


def start(cfg):
    proc = subprocess.Popen([korvo], env={"CONFIG_PATH": cfg, "PATH": "/usr/bin:/bin", "HOSTNAME": "bench-board"},
                            stderr=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    wait_for_port(port, timeout=30, poll=0.01)
    return proc


def stop(proc):
    proc.kill()
    proc.wait()


def line(what, samples):
    script = [s["script"] for s in samples]
    frame = [s["frame"] for s in samples if "frame" in s]
    text = f"{what}: fetch + render median {statistics.median(script):.0f} ms (min {min(script):.0f}, max {max(script):.0f})"
    if frame:
        text += f"; until the frame shows it {statistics.median(frame):.0f} ms (min {min(frame):.0f})"
    print(text + f"; {len(samples)} samples")


def measure(mode, tmp):
    """One daemon, its page loaded and refreshed; prints the figures of `mode`."""
    global port, proc
    api = mode == "api"
    checks = os.path.join(tmp, "checks")
    port = free_port()
    cfg = os.path.join(tmp, f"config-{mode}.ini")
    state = os.path.join(tmp, f"state-{mode}.json")
    with open(cfg, "w") as f:
        f.write(f"[main]\nconfigs = {checks}\nplugins = /bin\nnotifiers = /bin\nstateFile = {state}\n"
                f"address = 127.0.0.1\nport = {port}\ndashboardPath = /ui\n" + ("apiPath = /api\n" if api else ""))
    write_state(state, 0)
    proc = start(cfg)
    print(f"-- {'with apiPath, until the API state is shown too' if api else 'without apiPath'}")
    try:
        page = urllib.request.urlopen(f"http://127.0.0.1:{port}/ui").read()
        table = urllib.request.urlopen(f"http://127.0.0.1:{port}/").read()
        text = f"page: {len(page)} bytes ({len(page) / 1024:.1f} KB); table of {n} checks: {len(table) / 1024:.0f} KB"
        if api:
            listed = urllib.request.urlopen(f"http://127.0.0.1:{port}/api/checks").read()
            text += f"; API list: {len(listed) / 1024:.0f} KB"
        print(text)

        first = []
        for _ in range(5):
            driver.get(f"http://127.0.0.1:{port}/ui")
            first.append(driver.execute_async_script(FIRST_CONTROL if api else FIRST))
        line(f"first load, {n} rows built", first)
        next_refresh = NEXT_CONTROL if api else NEXT_REFRESH
        line("refresh, nothing new", [driver.execute_async_script(next_refresh) for _ in range(5)])
        changed = []
        for variant in (1, 2, 3):
            # Every status and output differs: restart the daemon on a new state file between two refreshes.
            driver.execute_async_script(next_refresh)
            stop(proc)
            write_state(state, variant)
            proc = start(cfg)
            changed.append(driver.execute_async_script(next_refresh))
        line("refresh, every row changed and re-sorted", changed)
        parts = driver.execute_script("return ['korvo-fetch', 'korvo-render'].map(n => performance.getEntriesByName(n).map(e => e.duration))")
        print("  since the last load, fetch + JSON (ms): " + " ".join(f"{d:.0f}" for d in parts[0]))
        print("  since the last load, render (ms):       " + " ".join(f"{d:.0f}" for d in parts[1]))
        rows = driver.execute_script("return document.querySelectorAll('#checks tbody tr').length")
        assert rows == n, rows
    finally:
        stop(proc)


with tempfile.TemporaryDirectory() as tmp:
    checks = os.path.join(tmp, "checks")
    os.mkdir(checks)
    for i in range(n):
        with open(os.path.join(checks, f"check{i:05d}.ini"), "w") as f:
            f.write(f"[config]\nname = check{i}\ndescription = bench check {i} on the board\nplugin = true\ninterval = 1h\n")
    driver, reason = start_chromium(1280, 900)
    if driver is None:
        raise SystemExit(f"no browser: {reason}")
    try:
        driver.set_script_timeout(30)
        for mode in modes:
            measure(mode, tmp)
        print(f"  load average while measuring: {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
    finally:
        stop_chromium(driver)
