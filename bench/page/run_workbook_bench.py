"""Export and import of N records in the real application: wall time of the command, peak memory (RSS summed over
the app's process tree) and the longest main-loop stall seen by a 10 ms timer in the page while the job runs.

    ORVESSA_BINARY=build/orvessa python3 bench/page/run_workbook_bench.py 10000 100000
"""

import os
import pathlib
import sqlite3
import sys
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
import conftest  # noqa: E402
from conftest import App, login  # noqa: E402

COLUMNS = ["name", "type", "model", "code", "precision_val", "specification", "department", "location",
           "cycle_days", "last_calibration_date", "next_calibration_date", "result", "conclusion"]


def tree_rss(pid):
    """RSS in MB of pid and its descendants (the web process and the network process included)."""
    children = {}
    for entry in pathlib.Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                ppid = int((entry / "stat").read_text().rsplit(")", 1)[1].split()[1])
                children.setdefault(ppid, []).append(int(entry.name))
            except (OSError, IndexError, ValueError):
                pass
    total, todo = 0, [pid]
    while todo:
        p = todo.pop()
        todo += children.get(p, [])
        try:
            for line in pathlib.Path(f"/proc/{p}/status").read_text().splitlines():
                if line.startswith("VmRSS:"):
                    total += int(line.split()[1])
        except OSError:
            pass
    return total / 1024


def run(app, name, args):
    peak = [0.0]
    done = threading.Event()

    def sample():
        while not done.is_set():
            peak[0] = max(peak[0], tree_rss(app.pid))
            time.sleep(0.05)

    sampler = threading.Thread(target=sample)
    sampler.start()
    start = time.monotonic()
    result = app.driver.execute_async_script("""
        const done = arguments[arguments.length - 1];
        let last = performance.now(), worst = 0;
        const timer = setInterval(() => { const now = performance.now(); worst = Math.max(worst, now - last - 10);
                                         last = now; }, 10);
        window.__ORVESSA__.invoke(arguments[0], arguments[1]).then(
            r => { clearInterval(timer); done({ ok: true, r, worst }); },
            e => { clearInterval(timer); done({ ok: false, r: String(e), worst }); });""", name, args)
    elapsed = time.monotonic() - start
    done.set()
    sampler.join()
    assert result["ok"], result
    return elapsed, peak[0], result["worst"]


def main():
    counts = [int(a) for a in sys.argv[1:]] or [10_000, 100_000]
    with conftest.xvfb_display() as display:
        app = App(display, pathlib.Path(os.environ["ORVESSA_BINARY"]))
        try:
            login(app.driver, os.environ.get("ORVESSA_TEST_PASSWORD", "246810"))
            work = pathlib.Path(app.folder) / "bench"
            work.mkdir()
            for n in counts:
                with sqlite3.connect(app.db_path, timeout=10) as db:
                    db.execute("DELETE FROM meters")
                    db.executemany(
                        f"INSERT INTO meters ({', '.join(COLUMNS)}) VALUES ({', '.join('?' * 13)})",
                        ((f"压力表{i}", "指针式", "Y-100", f"P-{i}", "1.6级", "0-1.6MPa", "计量室", "1号库", 365,
                          "2024-01-05", "2025-01-05", "正常", "合格") for i in range(n)))
                idle = tree_rss(app.pid)
                target = work / f"export{n}.xlsx"
                t, peak, stall = run(app, "export_meters_file", {"params": {}, "path": str(target)})
                print(f"export {n:>7}: {t:6.2f} s, peak {peak:6.0f} MB (idle {idle:.0f}), longest stall {stall:4.0f} ms")
                # The import reads the file just written: every record updates its own code.
                t, peak, stall = run_import(app, target)
                print(f"import {n:>7}: {t:6.2f} s, peak {peak:6.0f} MB, longest stall {stall:4.0f} ms")
        finally:
            app.stop()


def run_import(app, path):
    # Only files picked in the open dialog may be read: pick it through the real dialog first.
    app.driver.execute_script("window.__ORVESSA__.invoke('shell.open_dialog', {filters: []});")
    conftest.open_dialog_pick(app, path)
    time.sleep(1.0)
    return run(app, "import_meters_file", {"path": str(path)})


if __name__ == "__main__":
    main()
