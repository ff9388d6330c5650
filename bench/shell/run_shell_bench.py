#!/usr/bin/python3
"""Times the real application against a bare GTK + WebKitGTK window doing the same job, in the same run.

Usage: bench/shell/run_shell_bench.py [BUILD_DIR]   (a build configured with -DORVESSA_BUILD_BENCH=ON; default build)

Measures, each as app / floor:
  start-up      process start to the page loaded (the login screen), median of 5 starts, app and floor taking
                turns; the app with its database already there, the floor a bare window on the same three page files
  memory        peak PSS of the process and its WebKit processes: idle after start (median), and during the big answer
  round trip    one invoke('get_app_version') vs one bare reply-handler message: best of 5 rounds of 1000 calls
  30 MB answer  get_meters of 100,000 records vs the same JSON as a bare reply string + JSON.parse or a bare
                scheme fetch().json(), whichever is faster: best of 3
  10 MB read    shell.read_file of a picked 10 MB file vs a bare scheme fetch().arrayBuffer() of it: best of 9
The bridge figures are timed inside the page, both programs driven by WebKitWebDriver in the same way; "best of"
because the machine is shared and a neighbour's build only ever adds time.
Runs under its own Xvfb; needs WebKitWebDriver, xdotool and python3-selenium (scripts/install-deps.sh).
"""

import contextlib
import json
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from selenium import webdriver
from selenium.webdriver.webkitgtk.options import Options as WebKitGTKOptions

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

STARTS = 5
ROWS = 100_000
BIG_RUNS = 3
ROUND_TRIPS = 1000
ROUND_ROUNDS = 5
FILE_RUNS = 9


def pss_kb(root_pid):
    """PSS of a process and all its descendants, in kB."""
    children = {}
    for entry in pathlib.Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                ppid = int((entry / "stat").read_text().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                continue
            children.setdefault(ppid, []).append(int(entry.name))
    total, stack = 0, [root_pid]
    while stack:
        pid = stack.pop()
        stack.extend(children.get(pid, []))
        try:
            for line in pathlib.Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
                if line.startswith("Pss:"):
                    total += int(line.split()[1])
        except OSError:
            pass
    return total


class PeakPss:
    """Samples the PSS of a process tree every 50 ms in the background."""

    def __init__(self, pid):
        self.pid, self.peak, self.running = pid, 0, True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while self.running:
            self.peak = max(self.peak, pss_kb(self.pid))
            time.sleep(0.05)

    def stop(self):
        self.running = False
        self.thread.join()
        return self.peak


def timed_start(command, cwd, hold):
    started = time.monotonic()
    process = subprocess.Popen(command, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    line = process.stdout.readline()
    elapsed = time.monotonic() - started
    assert line.strip() == "ready", f"{command[0]} said {line!r}"
    sampler = PeakPss(process.pid)
    time.sleep(hold)
    peak = sampler.stop()
    process.wait(30)
    return elapsed * 1000, peak / 1024


_MEASURE_JS = """
const [runs, warm, arg, done] = arguments;
const call = async () => { %s };
(async () => {
  for (let i = 0; i < warm; i++) await call();
  const times = [];
  const start = performance.now();
  for (let i = 0; i < runs; i++) { const t0 = performance.now(); await call(); times.push(performance.now() - t0); }
  done({ times, total: performance.now() - start });
})().catch((e) => done({ error: String(e) }));
"""


def round_trips(driver, body):
    """Best of ROUND_ROUNDS rounds of ROUND_TRIPS sequential calls: µs per call."""
    return min(measure(driver, body, ROUND_TRIPS, 50)["total"] * 1000 / ROUND_TRIPS for _ in range(ROUND_ROUNDS))


def measure(driver, body, runs, warm=0, arg=None):
    """Runs an async JS body runs times in the page (after warm unmeasured runs); times in ms."""
    result = driver.execute_async_script(_MEASURE_JS % body, runs, warm, arg)
    assert "error" not in result, result
    return result


class _BareOptions(WebKitGTKOptions):
    @property
    def default_capabilities(self):
        return {"browserName": "Bare"}


class BareSession:
    """The floor program in its serving mode, driven over WebDriver like the app."""

    def __init__(self, url, build, rows, file):
        options = _BareOptions()
        options.binary_location = str(build / "bench/shell/orvessa_bare_window")
        options.add_argument("serve")
        options.add_argument(str(rows))
        options.add_argument(str(file))
        self.driver = webdriver.Remote(command_executor=url, options=options)
        self.driver.set_script_timeout(600)
        self.pid = None
        for entry in pathlib.Path("/proc").iterdir():
            try:
                if entry.name.isdigit() and os.readlink(entry / "exe") == options.binary_location and \
                        "serve" in (entry / "cmdline").read_text():
                    self.pid = int(entry.name)
            except OSError:
                continue

    def stop(self):
        try:
            self.driver.quit()
        except Exception:
            pass


def record(i):
    return {"name": f"数字压力表 {i}", "type": "压力", "model": "YB-150A", "code": f"JL-{i:06d}",
            "precision_val": "0.4级", "specification": "0-1.6MPa", "department": "质检部", "location": "二号车间",
            "cycle_days": 365, "last_calibration_date": "2024-01-05", "next_calibration_date": "2025-01-05",
            "result": "正常", "conclusion": "合格"}


def main():
    build = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ROOT / "build").resolve()
    import conftest  # the end-to-end fixtures' helpers: Xvfb, WebDriver, dialogs

    results = {}
    work = pathlib.Path(tempfile.mkdtemp(prefix="orvessa-bench-"))
    with contextlib.ExitStack() as stack:
        stack.enter_context(conftest.xvfb_display())
        stack.callback(shutil.rmtree, work, True)
        # ---------------------------------------------------------------- start-up and idle memory
        probe_dir = work / "probe"
        probe_dir.mkdir()
        shutil.copy2(build / "bench/shell/orvessa_app_startup", probe_dir)
        app_cmd = [str(probe_dir / "orvessa_app_startup"), "1.0"]
        # The page loads no third script any more: the bare window's is empty.
        (work / "empty.js").write_bytes(b"")
        bare_cmd = [str(build / "bench/shell/orvessa_bare_window"), "startup", ROOT / "dist/index.html",
                    ROOT / "dist/assets/css/style.css", work / "empty.js", "1.0"]
        bare_cmd = [str(c) for c in bare_cmd]
        timed_start(app_cmd, probe_dir, 0)  # creates the database; later starts find it
        timed_start(bare_cmd, work, 0)
        starts = {"app": [], "bare": []}
        for _ in range(STARTS):
            starts["app"].append(timed_start(app_cmd, probe_dir, 1.0))
            starts["bare"].append(timed_start(bare_cmd, work, 1.0))
        results["start-up (ms)"] = (statistics.median(t for t, _ in starts["app"]),
                                    statistics.median(t for t, _ in starts["bare"]))
        results["memory idle after start (MB PSS)"] = (statistics.median(m for _, m in starts["app"]),
                                                       statistics.median(m for _, m in starts["bare"]))

        # ---------------------------------------------------------------- the bridge: app and floor, same driver
        os.environ["BARE_AUTOMATION"] = "1"
        ten = work / "ten.bin"
        ten.write_bytes(os.urandom(10 * 1024 * 1024))

        app = conftest.App(os.environ["DISPLAY"], build / "orvessa")
        stack.callback(app.stop)
        driver = app.driver
        rt = round_trips(driver, "await window.__ORVESSA__.invoke('get_app_version');")
        handle = conftest.start_invoke(driver, "shell.open_dialog", {})
        conftest.open_dialog_pick(app, ten)
        assert conftest.finish_invoke(driver, handle) == {"ok": True, "value": str(ten)}
        read = measure(driver, """
            const b = await window.__ORVESSA__.invoke('shell.read_file', { path: arg });
            if (b.byteLength !== 10485760) throw 'size';""", FILE_RUNS, 1, str(ten))
        for start in range(0, ROWS, 10_000):
            chunk = [record(i) for i in range(start + 1, start + 10_001)]
            assert conftest.invoke(driver, "import_meters", {"dataList": chunk})["ok"]
        sampler = PeakPss(app.pid)
        big = measure(driver, """
            const v = await window.__ORVESSA__.invoke('get_meters', { params: { page: 1, pageSize: arg } });
            if (v.data.length !== arg) throw 'rows ' + v.data.length;""", BIG_RUNS, 0, ROWS)
        app_big_peak = sampler.stop() / 1024
        big_bytes = driver.execute_async_script("""
            const [rows, done] = arguments;
            window.__ORVESSA__.invoke('get_meters', { params: { page: 1, pageSize: rows } })
              .then((v) => done(new TextEncoder().encode(JSON.stringify(v)).length));""", ROWS)
        app.stop()

        url = stack.enter_context(conftest.webdriver_service(os.environ["DISPLAY"]))
        floor = BareSession(url, build, ROWS, ten)
        stack.callback(floor.stop)
        bare_rt = round_trips(floor.driver, "JSON.parse((await window.bare.post('x')).slice(1));")
        # The reads come before the big answers, whose garbage would otherwise weigh on them.
        bare_read = measure(floor.driver, """
            const b = await (await fetch('bare://app/file')).arrayBuffer();
            if (b.byteLength !== 10485760) throw 'size';""", FILE_RUNS, 1)
        sampler = PeakPss(floor.pid)
        bare_reply = measure(floor.driver, """
            const v = JSON.parse((await window.bare.post('answer')).slice(1));
            if (v.data.length !== arg) throw 'rows';""", BIG_RUNS, 0, ROWS)
        bare_fetch = measure(floor.driver, """
            const v = await (await fetch('bare://app/answer')).json();
            if (v.data.length !== arg) throw 'rows';""", BIG_RUNS, 0, ROWS)
        bare_big_peak = sampler.stop() / 1024
        floor.stop()

        best = lambda r: min(r["times"])
        results["bridge round trip (µs)"] = (rt, bare_rt)
        results[f"{big_bytes / 1e6:.1f} MB answer, {ROWS} records (ms)"] = (
            best(big), min(best(bare_reply), best(bare_fetch)))
        results["floor detail: bare reply string / bare fetch (ms)"] = (best(bare_reply), best(bare_fetch))
        results["memory peak during the big answer (MB PSS)"] = (app_big_peak, bare_big_peak)
        results["10 MB file read (ms)"] = (best(read), best(bare_read))

    print(f"| measure | app | floor | app / floor |")
    print(f"|---|---|---|---|")
    for name, (mine, floor) in results.items():
        print(f"| {name} | {mine:.1f} | {floor:.1f} | {mine / floor:.2f} |")


if __name__ == "__main__":
    main()
