#!/usr/bin/python3
"""Times opening the edit form in the real application at 10,000 and 100,000 records against its floor.

Usage: bench/page/run_edit_bench.py [EXECUTABLE]   (default build/orvessa; an optimised build, initial password
       246810 or ORVESSA_TEST_PASSWORD)

Edit: openEditModal on the oldest record until the filled form has been painted (two animation frames).
Floor, measured in the same run: a bridge round trip of a no-op command, plus opening the empty form until painted,
plus the one-row SELECT of the record on the same database file (python's sqlite3, every column read).
Medians of 15 runs. Runs under its own Xvfb; needs WebKitWebDriver, xdotool and python3-selenium.
"""

import os
import pathlib
import sqlite3
import statistics
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

from conftest import App, invoke, login, xvfb_display  # noqa: E402

RUNS = 15
SELECT = ("SELECT id, name, type, model, code, precision_val, specification, department, location, cycle_days, "
          "last_calibration_date, next_calibration_date, result, conclusion FROM meters WHERE id = ?")

EDIT_JS = r"""
const [id] = arguments;
const done = arguments[arguments.length - 1];
const frame = () => new Promise(r => requestAnimationFrame(() => r()));
closeFormModal();
frame().then(async () => {
  const t0 = performance.now();
  await openEditModal(id);
  await frame(); await frame();
  done(document.getElementById('formModal').classList.contains('active') ? performance.now() - t0 : -1);
});
"""

FLOOR_JS = r"""
const done = arguments[arguments.length - 1];
const frame = () => new Promise(r => requestAnimationFrame(() => r()));
closeFormModal();
frame().then(async () => {
  const t0 = performance.now();
  await window.__ORVESSA__.invoke('get_app_version', {});
  openAddModal();
  await frame(); await frame();
  done(performance.now() - t0);
});
"""


def record(i):
    return {"name": f"压力表-{i}", "type": "指针式", "model": f"Y-{100 + i % 50}", "code": f"C{i:07d}",
            "precision_val": "1.6级", "specification": "0-1.6MPa", "department": ["动力车间", "质检部"][i % 2],
            "location": f"{i % 20}号库", "cycle_days": 180, "last_calibration_date": "2024-01-15",
            "next_calibration_date": "2025-01-15", "result": "正常", "conclusion": "合格"}


def select_ms(db_path, record_id):
    db = sqlite3.connect(db_path)
    try:
        times = []
        for _ in range(RUNS):
            t0 = time.perf_counter()
            db.execute(SELECT, (record_id,)).fetchall()
            times.append((time.perf_counter() - t0) * 1000)
        return statistics.median(times)
    finally:
        db.close()


def main():
    binary = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ROOT / "build" / "orvessa").resolve()
    password = os.environ.get("ORVESSA_TEST_PASSWORD", "246810")
    print("| Records | edit form ms | floor ms (bridge + paint + SELECT) | ratio |")
    print("|---|---|---|---|")
    with xvfb_display() as display:
        for size in (10_000, 100_000):
            app = App(display, binary)
            try:
                driver = app.driver
                assert login(driver, password)
                for start in range(0, size, 20_000):
                    batch = [record(i) for i in range(start, min(size, start + 20_000))]
                    assert invoke(driver, "import_meters", {"dataList": batch}).get("ok")
                oldest = invoke(driver, "get_meters", {"params": {"page": size, "pageSize": 1}})["value"]["data"][0]["id"]
                edits = [driver.execute_async_script(EDIT_JS, oldest) for _ in range(RUNS)]
                assert min(edits) >= 0, "the form did not open"
                floors = [driver.execute_async_script(FLOOR_JS) for _ in range(RUNS)]
                floor = statistics.median(floors) + select_ms(str(app.db_path), oldest)
                edit = statistics.median(edits)
                print(f"| {size:,} | {edit:.1f} | {floor:.1f} | {edit / floor:.2f} |", flush=True)
            finally:
                app.stop()


if __name__ == "__main__":
    main()
