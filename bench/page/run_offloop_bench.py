"""The longest stall of the app's event loop (and of the page) while the long commands run, at 10,000 / 100,000 /
1,000,000 records.

    ORVESSA_BINARY=build-test/orvessa python3 bench/page/run_offloop_bench.py [N ...]    (RUNS=3 in the environment)

Per size, in the real application under its own Xvfb, with bench/shell/liborvessa_mainloop_probe.so preloaded:
`take_backup`, `import_meters` of 10,000 records that update known codes, `undo_import` of that import,
`restore_backup` of the snapshot just taken, a `get_meters` filter (name 压力 + department 车间, first page) and
`get_due_summary`. For each: the command's time in the page, `ui` the longest gap of the app's own main loop (the
window frozen), `web` the web process's, `timer` the longest delay of a 10 ms timer in the page and `ping` the
longest round trip of a no-op command sent every 10 ms meanwhile (what a click waits for). Medians of RUNS runs, ms.
A command run on the event loop stalls `ui` and `ping` for its whole time; the floor of a stall is 0.
"""

import os
import pathlib
import sqlite3
import statistics
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
sys.path.insert(0, str(ROOT / "bench" / "page"))
import conftest  # noqa: E402
from conftest import App, login  # noqa: E402
from run_startup_scale import COLUMNS, rows  # noqa: E402
from run_workbook_bench import STALL_LOG, job  # noqa: E402

RUNS = int(os.environ.get("RUNS", "3"))
UPDATES = 10_000


def update(i):
    row = dict(zip(COLUMNS, next(rows(1))))
    row.update(code=f"C{i:07d}", name=f"改名-{i}", cycle_days=365)
    return row


def main():
    counts = [int(a) for a in sys.argv[1:]] or [10_000, 100_000, 1_000_000]
    binary = pathlib.Path(os.environ["ORVESSA_BINARY"]).resolve()
    STALL_LOG.touch()
    probe = binary.parent / "bench/shell/liborvessa_mainloop_probe.so"
    os.environ["LD_PRELOAD"] = " ".join(filter(None, [os.environ.get("LD_PRELOAD"), str(probe)]))
    print(f"load before: {os.getloadavg()}", flush=True)
    print("| records | command | ms | ui loop stall | web loop stall | page timer | ping |\n|---|---|---|---|---|---|---|")
    with conftest.xvfb_display() as display:
        app = App(display, binary)
        try:
            login(app.driver, os.environ.get("ORVESSA_TEST_PASSWORD", "246810"))
            app.driver.set_script_timeout(1200)
            for n in counts:
                with sqlite3.connect(app.db_path, timeout=30) as db:
                    db.execute("DELETE FROM meters")
                    db.executemany(f"INSERT INTO meters ({', '.join(COLUMNS)}) VALUES ({', '.join('?' * 13)})",
                                   rows(n))
                with sqlite3.connect(app.db_path, timeout=30) as db:
                    db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
                updates = [update(i) for i in range(0, n, max(1, n // UPDATES))][:UPDATES]
                results = {}
                for _ in range(RUNS):
                    backup = job(app, "take_backup", None)
                    name = app.driver.execute_async_script(
                        "const done = arguments[0]; window.__ORVESSA__.invoke('list_backups').then((l) => "
                        "done(l[0].name));")
                    steps = [
                        ("take_backup", backup),
                        ("import_meters (10,000 updates)", job(app, "import_meters", {"dataList": updates})),
                        ("undo_import", job(app, "undo_import", None)),
                        ("restore_backup", job(app, "restore_backup", {"name": name})),
                        ("get_meters name 压力 + department 车间",
                         job(app, "get_meters", {"params": {"page": 1, "pageSize": 20, "name": "压力",
                                                            "department": "车间"}})),
                        ("get_due_summary", job(app, "get_due_summary", {"today": "2025-03-01", "withinDays": 30})),
                    ]
                    for what, result in steps:
                        results.setdefault(what, []).append(result)
                for what, runs in results.items():
                    med = {k: statistics.median(r[k] for r in runs) for k in ("ms", "ui", "web", "timer", "ping")}
                    print(f"| {n:,} | {what} | {med['ms']:.0f} | {med['ui']:.0f} | {med['web']:.0f} | "
                          f"{med['timer']:.0f} | {med['ping']:.0f} |", flush=True)
        finally:
            app.stop()
    STALL_LOG.unlink(missing_ok=True)
    print(f"load after: {os.getloadavg()}")


if __name__ == "__main__":
    main()
