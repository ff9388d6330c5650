"""Excel import and export end to end, through the real native dialogs; workbooks checked with openpyxl and
written by LibreOffice, never by the library the page itself uses."""

import datetime
import math
import pathlib
import shutil

import openpyxl
import pytest
from selenium.webdriver.common.by import By

from conftest import ROOT, dialog_cancel, open_dialog_pick
from page_helpers import (all_meters, click_text, convert_with_libreoffice, meter, no_toast_for, numbered, page_info,
                          ready_page, reset_toast, save_dialog_into, screenshot, seed, set_value, show_page, wait_for,
                          wait_toast)

SHEET = "计量器具台账"
HEADERS = ["序号", "名称", "类型", "型号", "编号", "精度", "规格", "部门", "位置", "周期(天)", "上次校准日期",
           "待校准日期", "结果", "结论"]
WIDTHS = [6, 20, 10, 12, 14, 10, 12, 12, 12, 10, 14, 14, 10, 8]
KEYS = ["name", "type", "model", "code", "precision_val", "specification", "department", "location",
        "cycle_days", "last_calibration_date", "next_calibration_date", "result", "conclusion"]
CSV_FIXTURE = ROOT / "tests" / "data" / "page_import.csv"


@pytest.fixture(autouse=True)
def logged_in(app, driver, password):
    ready_page(app, driver, password)


@pytest.fixture(scope="module")
def lo_workbooks(tmp_path_factory):
    """The CSV fixture written by LibreOffice as .xlsx and .xls; 待校准日期 (column 12) kept as text."""
    folder = tmp_path_factory.mktemp("libreoffice")
    return {kind: convert_with_libreoffice(CSV_FIXTURE, folder, kind, column_formats="12/2")
            for kind in ["xlsx", "xls"]}


def run_import(app, driver, path):
    """Presses 导入 Excel, picks path in the open dialog and answers the toast."""
    reset_toast(driver)
    click_text(driver, ".action-bar button", "导入 Excel")
    open_dialog_pick(app, path)
    return wait_toast(driver, timeout=60)


def run_export(app, driver, folder):
    """Presses 导出 Excel, keeps the proposed name in folder; answers the toast and the file written."""
    folder = pathlib.Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    reset_toast(driver)
    click_text(driver, ".action-bar button", "导出 Excel")
    save_dialog_into(app, folder)
    toast = wait_toast(driver, timeout=60)
    files = list(folder.iterdir())
    return toast, files


def read_workbook(path):
    """Checks the layout every export shares and answers the data rows as (cell values, cell types)."""
    book = openpyxl.load_workbook(path)
    assert book.sheetnames == [SHEET, "校准记录"]
    sheet = book[SHEET]
    rows = list(sheet.iter_rows())
    assert [c.value for c in rows[0]] == HEADERS
    widths = [sheet.column_dimensions[openpyxl.utils.get_column_letter(i + 1)].width for i in range(14)]
    assert [math.floor(w) for w in widths] == WIDTHS
    return [([c.value for c in row], [c.data_type for c in row]) for row in rows[1:]]


def as_stored(values):
    """A data row of the export as the record it was written from (openpyxl reads an empty text as None)."""
    record = {key: ("" if value is None else value) for key, value in zip(KEYS, values[1:])}
    return record


# ----------------------------------------------------------------------------- export

def test_export_writes_every_matching_record_whatever_page_the_list_shows(app, driver, tmp_path):
    records = numbered(45, prefix="压力表", department="计量室", last_calibration_date="2024-01-05",
                       next_calibration_date="2025-01-05", cycle_days=365, result="<b>正常</b>")
    records += numbered(5, prefix="温度计", department="化验室")
    records[0]["conclusion"] = ""
    records[1]["conclusion"] = "不合格"
    records[2]["cycle_days"] = -3
    seed(driver, records)
    set_value(driver, "filterName", " 压力 ")
    set_value(driver, "filterDepartment", "计量室")
    show_page(driver, 3)
    (kind, text), files = run_export(app, driver, tmp_path)
    assert (kind, text) == ("success", "导出成功")
    today = datetime.date.today().isoformat()
    assert [f.name for f in files] == [f"计量器具台账_{today}.xlsx"]
    rows = read_workbook(files[0])
    assert len(rows) == 45
    assert [values[0] for values, _ in rows] == list(range(1, 46))
    for values, types in rows:
        assert types[0] == "n" and types[9] == "n"
        assert all(t in ("s", "str") for t in types[1:9] + types[10:])
    expected = [r for r in reversed(records) if r["name"].startswith("压力表")]
    assert [as_stored(values) for values, _ in rows] == expected
    assert rows[-1][0][13] is None  # an empty conclusion is written empty, not as 合格
    assert page_info(driver) == "共 45 条，第 3 / 3 页"  # the list is left as it was


@pytest.mark.parametrize("ledger, name_filter", [([], ""), (numbered(3), "没有这个")])
def test_nothing_to_export_writes_the_import_template(app, driver, tmp_path, ledger, name_filter):
    seed(driver, ledger)
    set_value(driver, "filterName", name_filter)
    (kind, text), files = run_export(app, driver, tmp_path)
    assert (kind, text) == ("info", "已导出导入模板，请填写数据后导入")
    assert [f.name for f in files] == ["计量器具导入模板.xlsx"]
    assert read_workbook(files[0]) == []


def test_a_cancelled_export_writes_nothing_and_says_nothing(app, driver, tmp_path):
    seed(driver, numbered(2))
    reset_toast(driver)
    click_text(driver, ".action-bar button", "导出 Excel")
    dialog_cancel(app, "保存文件")
    assert no_toast_for(driver, 1.5)


def test_a_failed_write_is_reported(app, driver):
    seed(driver, numbered(2))
    # /proc takes no new files, not even from root.
    (kind, text), _ = run_export(app, driver, "/proc")
    assert kind == "error" and text.startswith("导出失败: ")
    assert len(text) > len("导出失败: ")


# ----------------------------------------------------------------------------- import

LO_LEDGER = {
    "LO-001": meter(name="量具, 带逗号", code="LO-001", cycle_days=-7, last_calibration_date="2024-02-29",
                    next_calibration_date="2024-01-05 10:30", conclusion=""),
    "LO-002": meter(name="温度计", type="玻璃", model="WNG-11", code="LO-002", precision_val="0.5",
                    specification="0-100℃", department="化验室", location="B区", cycle_days=30,
                    last_calibration_date="2023-12-31", next_calibration_date="2024-01-05", result="偏高",
                    conclusion="不合格"),
    "LO-003": meter(name='<b>标记</b> & "引号"', code="LO-003", cycle_days=30, last_calibration_date="",
                    next_calibration_date="2024-13-45", conclusion=""),
    "LO-004": meter(name="天平", code="LO-004", last_calibration_date="45", next_calibration_date="2024.1.5",
                    conclusion="待定"),
    # The row holding only 序号 is blank in the ledger's columns: skipped, and counted in the summary.
}


def stored_by_code(driver):
    result = {}
    for record in all_meters(driver):
        record = dict(record)
        record.pop("id")
        result[record["code"]] = record
    return result


@pytest.mark.parametrize("kind", ["xlsx", "xls"])
def test_import_of_a_libreoffice_workbook(app, driver, lo_workbooks, tmp_path, kind):
    seed(driver, [])
    show_page(driver, 1)
    path = tmp_path / f"ledger import.{kind}"  # a blank in the path
    shutil.copy(lo_workbooks[kind], path)
    assert run_import(app, driver, path) == ("success", "导入完成：新增 4 条，更新 1 条，跳过空行 1 条")
    assert stored_by_code(driver) == LO_LEDGER
    wait_for(driver, "return document.getElementById('pageInfo').textContent === '共 4 条，第 1 / 1 页'")
    names = [td.text for td in driver.find_elements(By.CSS_SELECTOR, "#tableBody td:nth-child(2)")]
    assert '<b>标记</b> & "引号"' in names
    screenshot(driver, f"import-{kind}")


def test_an_exported_workbook_imports_back_field_for_field(app, driver, tmp_path):
    records = [meter(name="甲", type="类", model="型", code="R-1", precision_val="0.5", specification="规",
                     department="部", location="位", cycle_days=180, last_calibration_date="2024-01-05",
                     next_calibration_date="2024-07-03", result="合", conclusion="不合格"),
               meter(name="乙", code="R-2", conclusion="", last_calibration_date="2024.1.5", cycle_days=-1),
               meter(name="丙", code="R-3", result="=1+1", precision_val="1001")]
    seed(driver, records)
    (kind, _), files = run_export(app, driver, tmp_path / "out")
    assert kind == "success"
    before = stored_by_code(driver)
    show_page(driver, 1)
    # The dialog is driven by typing; an ASCII name keeps xdotool from remapping keys under load.
    exported = shutil.copy(files[0], tmp_path / "exported.xlsx")
    assert run_import(app, driver, exported) == ("success", "导入完成：新增 0 条，更新 3 条")
    assert stored_by_code(driver) == before


def test_the_first_sheet_decides_and_an_empty_one_has_no_data(app, driver, tmp_path):
    seed(driver, numbered(2))
    header_only = tmp_path / "header-only.xlsx"
    book = openpyxl.Workbook()
    book.active.append(HEADERS)
    book.save(header_only)
    later_sheet = tmp_path / "later-sheet.xlsx"
    book = openpyxl.Workbook()
    book.active.title = "空的"
    other = book.create_sheet("数据")
    other.append(["名称", "编号"])
    other.append(["不应导入", "Z-1"])
    book.save(later_sheet)
    for path in [header_only, later_sheet]:
        assert run_import(app, driver, path) == ("error", "Excel 中没有有效数据")
    assert len(all_meters(driver)) == 2


def test_a_workbook_without_a_conclusion_column_gives_qualified_and_unknown_headers_are_ignored(app, driver,
                                                                                                tmp_path):
    seed(driver, [])
    path = tmp_path / "few-columns.xlsx"
    book = openpyxl.Workbook()
    sheet = book.active
    sheet.append(["名称", "precision_val", "精度", "周期(天)", "周期", "待校准", "上次校准", "存放位置", "code"])
    sheet.append(["甲", "左边的", "右边的", 10, 20, "2025-01-01", "2024-01-01", "柜子", "F-1"])
    sheet.append(["乙", "", None, None, "", None, None, None, None])
    book.save(path)
    assert run_import(app, driver, path) == ("success", "导入完成：新增 2 条")
    assert stored_by_code(driver) == {
        "F-1": meter(name="甲", precision_val="右边的", cycle_days=20, code="F-1"),
        "": meter(name="乙"),
    }


def test_a_cancelled_import_does_nothing(app, driver):
    seed(driver, numbered(1))
    reset_toast(driver)
    click_text(driver, ".action-bar button", "导入 Excel")
    dialog_cancel(app, "打开文件")
    assert no_toast_for(driver, 1.5)
    assert len(all_meters(driver)) == 1


def test_a_damaged_workbook_is_reported(app, driver, lo_workbooks, tmp_path):
    seed(driver, numbered(3))
    show_page(driver, 1)
    damaged = tmp_path / "damaged.xlsx"
    damaged.write_bytes(lo_workbooks["xlsx"].read_bytes()[:1500])
    driver.execute_script("document.getElementById('pageInfo').textContent = 'untouched'")
    kind, text = run_import(app, driver, damaged)
    assert kind == "error" and text.startswith("导入失败: ") and len(text) > len("导入失败: ")
    assert page_info(driver) == "untouched"  # no reload
    assert len(all_meters(driver)) == 3


def test_a_rejected_import_is_reported(app, driver, tmp_path):
    seed(driver, numbered(3))
    show_page(driver, 1)
    path = tmp_path / "huge-cycle.xlsx"
    book = openpyxl.Workbook()
    book.active.append(["名称", "编号", "周期"])
    book.active.append(["正常的", "H-1", "30"])
    book.active.append(["周期太大", "H-2", "99999999999999999999"])  # beyond a 64-bit integer
    book.save(path)
    kind, text = run_import(app, driver, path)
    assert kind == "error" and text.startswith("导入失败: ") and "import_meters" in text
    assert len(all_meters(driver)) == 3
