#!/usr/bin/python3
"""Times the page's flows in the real application with a ledger of 20,000 records, and splits each into the
native command (bridge included) and the page's own work.

Usage: bench/page/run_page_bench.py [EXECUTABLE]   (default build/orvessa; an optimised build, initial password
       246810 or ORVESSA_TEST_PASSWORD)

Flows (medians): login to first page, a page change, a filtered search, opening the edit form, exporting all
records (through the real save dialog), importing a 10,000-row workbook (through the real open dialog).
"Native" is the same command call(s) made alone from the page in the same run; "page" is the rest (rendering,
SheetJS, building rows). The floor for every flow is a bridge round trip of a no-op command, measured in the
same run. Runs under its own Xvfb; needs WebKitWebDriver, xdotool, python3-selenium and python3-openpyxl.
"""

import os
import pathlib
import statistics
import sys
import tempfile
import time

import openpyxl

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

from conftest import App, _xdotool, invoke, xvfb_display  # noqa: E402
from page_helpers import reset_toast, save_dialog_into, wait_toast  # noqa: E402

LEDGER = 20_000
IMPORT_ROWS = 10_000
QUICK_RUNS = 7
SLOW_RUNS = 3

# Starts an action in the page (a page function, called by name: the page allows no eval) and resolves when the
# element's text changes: the flow's end as the user sees it.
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

# Times a command made alone from the page (bridge and native body, nothing rendered).
COMMAND_JS = r"""
const [calls] = arguments;
const done = arguments[arguments.length - 1];
(async () => {
  const t0 = performance.now();
  for (const [name, args] of calls) await window.__ORVESSA__.invoke(name, args);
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

# The page's own import work on bytes already read: parse, map the rows; answers [ms, items].
PARSE_JS = r"""
const [path] = arguments;
const done = arguments[arguments.length - 1];
window.__ORVESSA__.invoke('shell.read_file', { path }).then(buffer => {
  const t0 = performance.now();
  const book = XLSX.read(new Uint8Array(buffer), { type: 'array' });
  const rows = XLSX.utils.sheet_to_json(book.Sheets[book.SheetNames[0]], { defval: '' });
  const items = rows.map(rowToItem);
  window.__benchItems = items;
  done([performance.now() - t0, items.length]);
});
"""


def median(values):
    return statistics.median(values)


def record(i):
    return {"name": ["压力表", "温度计", "天平", "卡尺"][i % 4] + str(i), "type": "类型", "model": f"M-{i % 97}",
            "code": f"B{i:07d}", "precision_val": "1.6级", "specification": "0-1.6MPa",
            "department": ["计量室", "一车间", "二车间", "化验室"][(i // 4) % 4], "location": "A区",
            "cycle_days": 365, "last_calibration_date": "2024-01-05", "next_calibration_date": "2025-01-05",
            "result": "正常", "conclusion": "合格" if i % 7 else "不合格"}


def write_import_workbook(path):
    book = openpyxl.Workbook(write_only=True)
    sheet = book.create_sheet("台账")
    sheet.append(["序号", "名称", "类型", "型号", "编号", "精度", "规格", "部门", "位置", "周期(天)", "上次校准日期",
                  "待校准日期", "结果", "结论"])
    for i in range(IMPORT_ROWS):
        r = record(LEDGER + i)
        sheet.append([i + 1, r["name"], r["type"], r["model"], r["code"], r["precision_val"], r["specification"],
                      r["department"], r["location"], r["cycle_days"], r["last_calibration_date"],
                      r["next_calibration_date"], r["result"], r["conclusion"]])
    book.save(path)


def timed(driver, action, watch, *args):
    return driver.execute_async_script(TIMED_JS, action, watch, *args)


def command(driver, calls):
    ms = driver.execute_async_script(COMMAND_JS, calls)
    assert ms >= 0, f"a command failed: {calls[0][0]}"
    return ms


def wait_window(app, title):
    end = time.monotonic() + 60
    while time.monotonic() < end:
        found = _xdotool("search", "--all", "--onlyvisible", "--pid", str(app.pid), "--name", f"^{title}$",
                         check=False).split()
        if found:
            return found[-1]
        time.sleep(0.01)
    raise TimeoutError(title)


def main():
    binary = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ROOT / "build" / "orvessa").resolve()
    password = os.environ.get("ORVESSA_TEST_PASSWORD", "246810")
    work = pathlib.Path(tempfile.mkdtemp(prefix="orvessa-page-bench-"))
    results = []
    with xvfb_display() as display:
        app = App(display, binary)
        driver = app.driver
        try:
            records = [record(i) for i in range(LEDGER)]
            assert invoke(driver, "import_meters", {"dataList": records})["value"] == [LEDGER, 0]
            params = {"page": 1, "pageSize": 20, "name": "", "department": "", "code": "", "nextDateStart": "",
                      "nextDateEnd": ""}
            floor = median([command(driver, [["get_app_version", {}]]) for _ in range(50)])

            # Login to the first page: the first run is the real one, the others repeat doLogin in place.
            driver.find_element("id", "loginPassword").send_keys(password)
            login = [timed(driver, "doLogin", "pageInfo") for _ in range(QUICK_RUNS)]
            native = [command(driver, [["verify_password", {"pwd": password}], ["get_meters", {"params": params}]])
                      for _ in range(QUICK_RUNS)]
            results.append(("login → first page", login, native))

            pages = [timed(driver, "goPage", "pageInfo", p) for p in [500, 2, 999, 3, 700, 4, 1000]]
            native = [command(driver, [["get_meters", {"params": dict(params, page=p)}]])
                      for p in [500, 2, 999, 3, 700, 4, 1000]]
            results.append(("page change", pages, native))

            driver.execute_script("document.getElementById('filterName').value = '压力';"
                                  "document.getElementById('filterDepartment').value = '车间';")
            searches = [timed(driver, "search", "pageInfo") for _ in range(QUICK_RUNS)]
            native = [command(driver, [["get_meters", {"params": dict(params, name="压力", department="车间")}]])
                      for _ in range(QUICK_RUNS)]
            results.append(("filtered search", searches, native))
            driver.execute_script("resetFilter()")

            oldest = invoke(driver, "get_meters", {"params": {"page": LEDGER, "pageSize": 1}})["value"]["data"][0]["id"]
            edits = [driver.execute_async_script(EDIT_JS, oldest) for _ in range(QUICK_RUNS)]
            assert min(edits) >= 0
            native = [command(driver, [["get_meters", {"params": {"page": 1, "pageSize": 999999}}]])
                      for _ in range(QUICK_RUNS)]
            results.append(("open the edit form", edits, native))
            driver.execute_script("closeFormModal()")

            # Export: from the button to the dialog, and from the chosen name to the toast; the user's time in
            # the dialog is left out.
            exports, native = [], []
            for run in range(SLOW_RUNS):
                folder = work / f"export{run}"
                folder.mkdir()
                reset_toast(driver)
                t0 = time.monotonic()
                driver.execute_script("exportExcel()")
                wait_window(app, "保存文件")
                t1 = time.monotonic()
                save_dialog_into(app, folder)
                t2 = time.monotonic()
                assert wait_toast(driver, 300) == ("success", "导出成功")
                t3 = time.monotonic()
                exports.append(((t1 - t0) + (t3 - t2)) * 1000)
                saved = next(folder.iterdir())
                # The same export again from the bridge: only the path chosen in the dialog may be written.
                native.append(command(driver, [["export_meters_file", {"params": dict(params, page=1,
                                                                                      pageSize=999999),
                                                                       "path": str(saved)}]]))
            results.append((f"export all {LEDGER:,} records", exports, native))

            # Import: from the chosen file to the toast (read, parse, import_meters).
            workbook = work / "import.xlsx"
            write_import_workbook(workbook)
            imports, native, parse = [], [], []
            for run in range(SLOW_RUNS):
                reset_toast(driver)
                driver.execute_script("importExcel()")
                window = wait_window(app, "打开文件")
                _xdotool("windowfocus", "--sync", window, check=False)
                time.sleep(0.3)
                _xdotool("key", "--window", window, "--clearmodifiers", "ctrl+l")
                time.sleep(0.2)
                _xdotool("type", "--delay", "5", str(workbook))
                time.sleep(0.3)
                t0 = time.monotonic()
                _xdotool("key", "Return")
                _, text = wait_toast(driver, 300)
                imports.append((time.monotonic() - t0) * 1000)
                assert text.startswith("导入完成"), text
                ms, count = driver.execute_async_script(PARSE_JS, str(workbook))
                assert count == IMPORT_ROWS
                parse.append(ms)
                native.append(driver.execute_async_script(r"""
                    const done = arguments[arguments.length - 1];
                    const t0 = performance.now();
                    window.__ORVESSA__.invoke('shell.read_file', { path: arguments[0] })
                      .then(() => window.__ORVESSA__.invoke('import_meters', { dataList: window.__benchItems }))
                      .then(() => done(performance.now() - t0));""", str(workbook)))
            results.append((f"import a {IMPORT_ROWS:,}-row workbook", imports, native))
        finally:
            app.stop()

    print(f"Ledger of {LEDGER:,} records; floor: bridge round trip of get_app_version = {floor:.2f} ms (median)")
    print()
    print("| Flow | total ms | native ms | page ms | page share | total / floor |")
    print("|---|---|---|---|---|---|")
    for name, totals, natives in results:
        total, nat = median(totals), median(natives)
        page = max(total - nat, 0.0)
        print(f"| {name} | {total:.1f} | {nat:.1f} | {page:.1f} | {page / total:.0%} | {total / floor:.0f} |")
    print()
    print(f"Import parse in the page alone (XLSX.read + sheet_to_json + mapping): {median(parse):.0f} ms (median)")


if __name__ == "__main__":
    main()
