#!/usr/bin/python3
"""Times the page's flows in the real application and splits each into the native commands (bridge included) and
the page's own work.

Usage: ORVESSA_BINARY=build-test/orvessa /usr/bin/python3 bench/page/run_page_bench.py [N]   (default 20000
       records; an optimised build, initial password 246810 or ORVESSA_TEST_PASSWORD)

Flows (medians): login to the first page, a page change, a filtered search, opening the edit form, the page's
export of the whole ledger (through the real save dialog) and its import of that workbook (through the real open
dialog; every record updates its own code). "Native" is the same commands made alone from the page in the same run,
with the same concurrency as the page makes them (a list load asks for the page, the due counts and the state counts
at once); "page" is the rest (rendering, the progress line, the toast). The floor of every flow is one bridge round
trip of a no-op command (`get_app_version`), measured in the same run. Runs under its own Xvfb; needs
WebKitWebDriver and xdotool. The workbook jobs against native floors of their own are in run_workbook_bench.py, the
edit form against its floor in run_edit_bench.py.
"""

import os
import pathlib
import shutil
import sqlite3
import statistics
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
sys.path.insert(0, str(HERE))

import conftest  # noqa: E402
from conftest import App, xvfb_display  # noqa: E402
from page_helpers import reset_toast, save_dialog_into, wait_toast  # noqa: E402
from run_workbook_bench import COLUMNS, varied_row  # noqa: E402

QUICK_RUNS = 7
SLOW_RUNS = 3

# Starts an action in the page (a page function, called by name) and resolves when the element's text changes: the
# flow's end as the user sees it.
TIMED_JS = r"""
const [action, watch, ...args] = [...arguments].slice(0, -1);
const done = arguments[arguments.length - 1];
const target = document.getElementById(watch);
target.textContent = '';
const t0 = performance.now();
const observer = new MutationObserver(() => {
  if (target.textContent !== '') { observer.disconnect(); done(performance.now() - t0); }
});
observer.observe(target, { childList: true, characterData: true, subtree: true });
window[action](...args);
"""

# Times groups of commands made alone from the page: the groups one after another, the calls of a group at once.
COMMAND_JS = r"""
const [groups] = arguments;
const done = arguments[arguments.length - 1];
(async () => {
  const t0 = performance.now();
  for (const group of groups) await Promise.all(group.map(([name, args]) => window.__ORVESSA__.invoke(name, args)));
  done(performance.now() - t0);
})().catch(e => done(-1));
"""

EDIT_JS = r"""
const [id] = arguments;
const done = arguments[arguments.length - 1];
document.getElementById('formModal').classList.remove('active');
const t0 = performance.now();
openEditModal(id).then(() => done(document.getElementById('formModal').classList.contains('active')
                                  ? performance.now() - t0 : -1));
"""


def list_load(today, **filters):
    """The calls of one list load with these filters, as the page makes them."""
    params = {"page": 1, "pageSize": 20, "name": "", "department": "", "code": "", "nextDateStart": "",
              "nextDateEnd": "", **filters}
    return [["get_due_summary", {"today": today, "withinDays": 30}], ["get_state_counts", None],
            ["get_meters", {"params": params}]]


def timed(driver, action, watch, *args):
    return driver.execute_async_script(TIMED_JS, action, watch, *args)


def command(driver, groups):
    ms = driver.execute_async_script(COMMAND_JS, groups)
    assert ms >= 0, f"a command failed: {groups}"
    return ms


def wait_window(app, title):
    return conftest._wait_until(
        lambda: conftest._xdotool("search", "--all", "--onlyvisible", "--pid", str(app.pid), "--name", f"^{title}$",
                                  check=False).split(), 60, 0.01, title)[-1]


def main():
    binary = pathlib.Path(os.environ.get("ORVESSA_BINARY", ROOT / "build" / "orvessa")).resolve()
    ledger = int(sys.argv[1]) if len(sys.argv) > 1 else 20_000
    password = os.environ.get("ORVESSA_TEST_PASSWORD", "246810")
    work = pathlib.Path(tempfile.mkdtemp(prefix="orvessa-page-bench-"))
    results = []
    print(f"load before: {os.getloadavg()}", flush=True)
    with xvfb_display() as display:
        app = App(display, binary)
        driver = app.driver
        try:
            with sqlite3.connect(app.db_path, timeout=10) as db:
                db.executemany(f"INSERT INTO meters ({', '.join(COLUMNS)}) VALUES ({', '.join('?' * 13)})",
                               (varied_row(i) for i in range(ledger)))
            today = driver.execute_script("const d = new Date(); return d.getFullYear() + '-' + "
                                          "String(d.getMonth() + 1).padStart(2, '0') + '-' + "
                                          "String(d.getDate()).padStart(2, '0');")
            floor = statistics.median([command(driver, [[["get_app_version", None]]]) for _ in range(50)])

            # Login to the first page: the first run is the real one, the others repeat doLogin in place.
            driver.find_element("id", "loginPassword").send_keys(password)
            logins = [timed(driver, "doLogin", "pageInfo") for _ in range(QUICK_RUNS)]
            native = [command(driver, [[["verify_password", {"pwd": password}]], list_load(today)])
                      for _ in range(QUICK_RUNS)]
            results.append(("login → first page", logins, native))
            time.sleep(1)  # the backup warnings' call after the login

            pages = [500, 2, 999, 3, 700, 4, ledger // 20]
            changes = [timed(driver, "goPage", "pageInfo", p) for p in pages]
            native = [command(driver, [list_load(today, page=p)]) for p in pages]
            results.append(("page change", changes, native))

            driver.execute_script("document.getElementById('filterName').value = '压力';"
                                  "document.getElementById('filterDepartment').value = '车间';")
            searches = [timed(driver, "search", "pageInfo") for _ in range(QUICK_RUNS)]
            native = [command(driver, [list_load(today, name="压力", department="车间")]) for _ in range(QUICK_RUNS)]
            results.append(("filtered search (name + department)", searches, native))
            driver.execute_script("resetFilter()")

            oldest = driver.execute_async_script(
                "const done = arguments[arguments.length - 1]; window.__ORVESSA__.invoke('get_meters', "
                "{params: {page: arguments[0], pageSize: 1}}).then(r => done(r.data[0].id));", ledger)
            edits = [driver.execute_async_script(EDIT_JS, oldest) for _ in range(QUICK_RUNS)]
            assert min(edits) >= 0
            native = [command(driver, [[["get_meter", {"id": oldest}], ["get_meter_state", {"id": oldest}]]])
                      for _ in range(QUICK_RUNS)]
            results.append(("open the edit form", edits, native))
            driver.execute_script("closeFormModal()")

            # Export: from the button to the dialog, and from the chosen name to the toast; the user's time in the
            # dialog is left out.
            exports, native, saved = [], [], None
            for run in range(SLOW_RUNS):
                folder = work / f"export{run}"
                folder.mkdir()
                reset_toast(driver)
                t0 = time.monotonic()
                driver.execute_script("exportExcel()")
                wait_window(app, conftest.SAVE_TITLE)
                t1 = time.monotonic()
                save_dialog_into(app, folder)
                t2 = time.monotonic()
                assert wait_toast(driver, 300) == ("success", "导出成功")
                t3 = time.monotonic()
                exports.append(((t1 - t0) + (t3 - t2)) * 1000)
                saved = next(folder.iterdir())
                # The same export again from the bridge: only the path chosen in the dialog may be written.
                native.append(command(driver, [[["export_meters_file", {"params": {}, "path": str(saved)}]]]))
            results.append((f"export all {ledger:,} records", exports, native))

            # Import: from the chosen file to the toast (the job, its progress line, the toast). An ASCII name:
            # xdotool cannot type the proposed Chinese one into the dialog.
            workbook = work / "import.xlsx"
            shutil.copy2(saved, workbook)
            imports, native = [], []
            for run in range(SLOW_RUNS):
                time.sleep(1)
                reset_toast(driver)
                driver.execute_script("importExcel()")
                window = conftest._dialog(app, conftest.OPEN_TITLE)
                conftest._xdotool("key", "--window", window, "--clearmodifiers", "ctrl+l")
                time.sleep(0.2)
                conftest._xdotool("type", "--delay", "5", str(workbook))
                time.sleep(0.3)
                t0 = time.monotonic()
                conftest.accept_dialog(app, window, conftest.OPEN_TITLE)
                kind, text = wait_toast(driver, 300)
                imports.append((time.monotonic() - t0) * 1000)
                assert text.startswith("导入完成"), text
                time.sleep(1)  # the list reload after the toast
                native.append(command(driver, [[["import_meters_file", {"path": str(workbook)}]]]))
            results.append((f"import a {ledger:,}-row workbook", imports, native))
        finally:
            app.stop()
            shutil.rmtree(work, ignore_errors=True)

    print(f"Ledger of {ledger:,} records; floor: bridge round trip of get_app_version = {floor:.2f} ms (median); "
          f"load after {os.getloadavg()}")
    print()
    print("| Flow | total ms | native ms | page ms | page share | total / floor |")
    print("|---|---|---|---|---|---|")
    for name, totals, natives in results:
        total, nat = statistics.median(totals), statistics.median(natives)
        page = max(total - nat, 0.0)
        print(f"| {name} | {total:.1f} | {nat:.1f} | {page:.1f} | {page / total:.0%} | {total / floor:.0f} |")


if __name__ == "__main__":
    main()
