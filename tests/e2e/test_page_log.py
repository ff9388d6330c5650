"""The change log view end to end: what edits leave in it, its filters and pages, the export read back with openpyxl,
the edit form's link, and the check of the chain, green as written and red once another tool changed a row."""

import datetime
import math
import pathlib
import shutil
import sqlite3
import tempfile

import openpyxl
import pytest
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select

from conftest import dialog_cancel, save_dialog_choose
from page_helpers import (all_meters, app_with_env, call, click_text, ensure_logged_in, is_open, meter, no_toast_for,
                          numbered, press_escape, ready_page, reset_toast, row_button, save_dialog_into, screenshot,
                          seed, set_value, show_page, toast_after, type_into, wait_for, wait_toast)

ACTIONS = ["新增", "修改", "删除", "导入", "撤销导入", "恢复备份", "状态变更", "修改密码", "设置变更", "新增校准记录",
           "修改校准记录", "删除校准记录", "附加证书", "移除证书"]
HEADERS = ["时间", "操作", "编号", "字段", "原值", "新值", "说明"]
LABELS = ["名称", "类型", "型号", "编号", "精度", "规格", "部门", "位置", "校准周期", "上次校准", "待校准", "结果", "结论"]
FIELDS = ["name", "type", "model", "code", "precision_val", "specification", "department", "location", "cycle_days",
          "last_calibration_date", "next_calibration_date", "result", "conclusion"]
RED = "rgb(229, 57, 53)"
FILTERS = ["logFrom", "logTo", "logCode", "logAction"]


@pytest.fixture(autouse=True)
def logged_in(app, driver, password):
    ready_page(app, driver, password)
    for field in FILTERS:
        set_value(driver, field, "")
    driver.find_element(By.ID, "navList").click()


def described(record):
    """A record as the log writes it whole: one "label: value" per line."""
    return "\n".join(f"{label}: {record[key]}" for label, key in zip(LABELS, FIELDS))


def listed(driver, **params):
    """The log as get_change_log answers it, newest first."""
    return call(driver, "get_change_log", {"params": dict(page=1, pageSize=1000, **params)})


def as_shown(entry):
    return [entry["time"], entry["action"], entry["code"], entry["field"], entry["old"], entry["new"], entry["detail"]]


def log_rows(driver):
    return driver.execute_script("""
        return [...document.querySelectorAll('#logTableBody tr')].map(tr => [...tr.cells].map(td => td.textContent));""")


def log_info(driver):
    return driver.find_element(By.ID, "logPageInfo").text


def verify_line(driver):
    return driver.execute_script("""
        const line = document.getElementById('logVerify');
        return [line.textContent, getComputedStyle(line).color];""")


_LOADED = "return document.getElementById('logPageInfo').textContent !== '';"
_CHECKED = "return /通过|断开|失败/.test(document.getElementById('logVerify').textContent);"


def open_log(driver):
    """Presses 操作日志 and waits until the page shows its rows and the chain's check."""
    driver.execute_script("document.getElementById('logPageInfo').textContent = '';"
                          "document.getElementById('logVerify').textContent = '';")
    driver.find_element(By.ID, "navLog").click()
    wait_for(driver, _LOADED, what="the log page")
    wait_for(driver, _CHECKED, timeout=60, what="the chain's check")


def press(driver, label):
    """Presses 查询, 清空 or a page button of the log and waits for the page it asks for."""
    driver.execute_script("document.getElementById('logPageInfo').textContent = '';")
    click_text(driver, "#logPage .filter-actions button, #logPageBtns button", label)
    wait_for(driver, _LOADED, what=f"the log after {label}")


def filter_log(driver, **values):
    for field in FILTERS:
        set_value(driver, field, values.get(field, ""))
    press(driver, "查询")


# ----------------------------------------------------------------------------- the view

NAVIGATION = {"navList": "listPage", "navHelp": "helpPage", "navCompany": "companyPage", "navBackup": "backupPage",
              "navLog": "logPage"}


def test_the_seventh_button_opens_the_log_as_one_view_among_the_others(driver):
    labels = driver.execute_script("return [...document.querySelectorAll('header nav button')].map(b => b.textContent)")
    assert labels == ["台账列表", "使用说明", "Venkara", "修改密码", "检查更新", "数据备份", "操作日志"]
    for nav in ["navLog", "navHelp", "navLog", "navBackup", "navCompany", "navLog", "navList"]:
        driver.find_element(By.ID, nav).click()
        shown = driver.execute_script("""
            return arguments[0].filter(id => getComputedStyle(document.getElementById(id)).display !== 'none');""",
                                      list(NAVIGATION.values()))
        active = driver.execute_script("return [...document.querySelectorAll('header button.active')].map(b => b.id)")
        assert shown == [NAVIGATION[nav]] and active == [nav], nav
    # The look of its neighbour, once the transition from active has run.
    wait_for(driver, """const look = id => ['background-color', 'border-top-color', 'font-size', 'padding-left'].map(
                            p => getComputedStyle(document.getElementById(id)).getPropertyValue(p)).join();
                        return look('navLog') === look('navBackup');""", what="the button's look")


# ----------------------------------------------------------------------------- what edits leave

def test_an_edit_through_the_form_leaves_its_old_and_new_values(driver):
    seed(driver, [meter(name="压力表", code="LOG-EDIT", cycle_days=30, location="A区")])
    show_page(driver, 1)
    row_button(driver, "LOG-EDIT", "编辑").click()
    wait_for(driver, "return document.getElementById('formModal').classList.contains('active')")
    type_into(driver, "fieldName", "<b>压力表</b> & 新")
    type_into(driver, "fieldCycle", "365")
    assert toast_after(driver, lambda: click_text(driver, "#formModal .modal-footer button", "保存")) == \
        ("success", "修改成功")

    open_log(driver)
    filter_log(driver, logCode="LOG-EDIT")
    rows = log_rows(driver)
    # One row per changed field, in the field order, the newest first; nothing else of the record.
    assert [r[1:] for r in rows[:2]] == [
        ["修改", "LOG-EDIT", "校准周期", "30", "365", ""],
        ["修改", "LOG-EDIT", "名称", "压力表", "<b>压力表</b> & 新", ""],
    ]
    added = meter(name="压力表", code="LOG-EDIT", cycle_days=30, location="A区")
    assert rows[2][1:] == ["新增", "LOG-EDIT", "", "", described(added), "导入"]
    assert rows == [as_shown(e) for e in listed(driver, code="LOG-EDIT")["data"]]
    # Markup shows as text, line breaks as breaks.
    assert driver.execute_script("return document.querySelector('#logTableBody b') === null;")
    new_cell = driver.find_elements(By.CSS_SELECTOR, "#logTableBody tr")[2].find_elements(By.TAG_NAME, "td")[5]
    assert new_cell.value_of_css_property("white-space") == "pre-wrap"
    assert new_cell.size["height"] > 12 * 15  # thirteen lines
    screenshot(driver, "log-record")


def test_a_long_value_wraps_within_its_column(driver):
    long = "很长的说明" * 60
    seed(driver, [meter(name="天平", code="LOG-LONG", result="短")])
    record = all_meters(driver, code="LOG-LONG")[0]
    changed = {k: record[k] for k in FIELDS}
    changed["result"] = long
    call(driver, "update_meter", {"id": record["id"], "data": changed})
    open_log(driver)
    filter_log(driver, logCode="LOG-LONG", logAction="修改")
    rows = log_rows(driver)
    assert len(rows) == 1 and rows[0][1:] == ["修改", "LOG-LONG", "结果", "短", long, ""]
    cell = driver.find_element(By.CSS_SELECTOR, "#logTableBody tr td:nth-child(6)")
    assert cell.size["width"] <= 400 and cell.size["height"] > 60  # wrapped, not one line across the window
    assert driver.execute_script("return document.querySelector('.main-content').scrollWidth <= "
                                 "document.querySelector('.main-content').clientWidth + 1;")


# ----------------------------------------------------------------------------- filters and pages

def test_the_filters_select_by_date_code_and_action(driver):
    seed(driver, [meter(name="甲", code="LOG-F1"), meter(name="乙", code="LOG-F10")])
    for record in all_meters(driver):
        data = {k: record[k] for k in FIELDS}
        data["result"] = "已改"
        call(driver, "update_meter", {"id": record["id"], "data": data})
    open_log(driver)
    assert Select(driver.find_element(By.ID, "logAction")).options[0].text == "全部"
    assert [o.text for o in Select(driver.find_element(By.ID, "logAction")).options] == ["全部"] + ACTIONS
    total = listed(driver)["total"]
    assert log_info(driver).startswith(f"共 {total} 条")

    yesterday, today, tomorrow = [(datetime.date.today() + datetime.timedelta(days=d)).isoformat() for d in (-1, 0, 1)]
    cases = [
        ({"logCode": "LOG-F1"}, {"code": "LOG-F1"}),  # exact: not LOG-F10
        ({"logCode": " LOG-F1 "}, {"code": "LOG-F1"}),  # what is typed is trimmed
        ({"logAction": "修改"}, {"action": "修改"}),
        ({"logAction": "修改", "logCode": "LOG-F10"}, {"action": "修改", "code": "LOG-F10"}),
        ({"logFrom": today, "logTo": today}, {"from": today, "to": today}),
        ({"logTo": today}, {"to": today}),
        ({"logFrom": yesterday}, {"from": yesterday}),
    ]
    for fields, params in cases:
        filter_log(driver, **fields)
        expected = listed(driver, **params)
        assert expected["total"] > 0, fields
        assert log_rows(driver) == [as_shown(e) for e in expected["data"][:50]], fields
        assert log_info(driver).startswith(f"共 {expected['total']} 条"), fields
    filter_log(driver, logCode="LOG-F10", logAction="修改")
    assert [r[1:6] for r in log_rows(driver)] == [["修改", "LOG-F10", "结果", "", "已改"]]
    # Every row is from today; a code is never matched by its beginning.
    for fields in [{"logCode": "LOG-F"}, {"logFrom": tomorrow}, {"logTo": yesterday}]:
        filter_log(driver, **fields)
        assert log_rows(driver) == [["暂无操作记录"]], fields
        assert log_info(driver) == "共 0 条，第 1 / 0 页", fields
        assert driver.find_element(By.ID, "logPageBtns").text == ""

    press(driver, "清空")
    assert [driver.find_element(By.ID, f).get_attribute("value") for f in FILTERS] == ["", "", "", ""]
    assert log_info(driver).startswith(f"共 {listed(driver)['total']} 条")


def test_pages_of_fifty_like_the_list(driver):
    seed(driver, numbered(120, prefix="翻页"))
    open_log(driver)
    filter_log(driver, logAction="新增")
    total = listed(driver, action="新增")["total"]
    pages = math.ceil(total / 50)
    assert total >= 120 and pages >= 3
    assert log_info(driver) == f"共 {total} 条，第 1 / {pages} 页"
    assert len(log_rows(driver)) == 50
    buttons = driver.execute_script("""
        return [...document.querySelectorAll('#logPageBtns button')].map(
            b => [b.textContent, b.disabled, b.classList.contains('active')]);""")
    assert buttons[0] == ["上一页", True, False] and buttons[1] == ["1", False, True]
    assert buttons[-1] == ["下一页", False, False]

    press(driver, "2")
    assert log_info(driver) == f"共 {total} 条，第 2 / {pages} 页"
    second = call(driver, "get_change_log", {"params": {"page": 2, "pageSize": 50, "action": "新增"}})["data"]
    assert log_rows(driver) == [as_shown(e) for e in second]
    press(driver, str(pages))
    assert len(log_rows(driver)) == total - 50 * (pages - 1)
    assert driver.execute_script("return document.querySelector('#logPageBtns button:last-child').disabled;")
    press(driver, "上一页")
    assert log_info(driver) == f"共 {total} 条，第 {pages - 1} / {pages} 页"
    screenshot(driver, "log-pages")
    # A new search starts on page one.
    press(driver, "查询")
    assert log_info(driver) == f"共 {total} 条，第 1 / {pages} 页"


# ----------------------------------------------------------------------------- export

def test_the_export_writes_what_the_filters_select(app, driver, tmp_path):
    seed(driver, [meter(name="<i>导出</i>", code="LOG-X", location="一\n二"), meter(name="别的", code="LOG-Y")])
    record = all_meters(driver, code="LOG-X")[0]
    data = {k: record[k] for k in FIELDS}
    data["result"] = "0012"
    call(driver, "update_meter", {"id": record["id"], "data": data})
    open_log(driver)
    filter_log(driver, logCode="LOG-X")
    shown = log_rows(driver)
    assert len(shown) == 2

    reset_toast(driver)
    before = datetime.date.today().isoformat()
    driver.find_element(By.ID, "logExportBtn").click()
    save_dialog_into(app, tmp_path)
    assert wait_toast(driver, timeout=60) == ("success", "导出成功（2 条）")
    names = [f.name for f in tmp_path.iterdir()]
    assert names in ([f"操作日志_{before}.xlsx"], [f"操作日志_{datetime.date.today().isoformat()}.xlsx"])

    book = openpyxl.load_workbook(tmp_path / names[0])
    assert book.sheetnames == ["操作日志"]
    rows = list(book["操作日志"].iter_rows())
    assert [c.value for c in rows[0]] == HEADERS
    # Every cell a text cell (openpyxl reads an empty one as None), the code-like result as written.
    assert all(c.data_type in ("s", "str") for row in rows[1:] for c in row if c.value is not None)
    assert [["" if c.value is None else c.value for c in row] for row in rows[1:]] == shown
    assert rows[1][5].value == "0012"
    assert "位置: 一\n二" in rows[2][5].value

    # Cancelled in the dialog: nothing written, nothing said.
    reset_toast(driver)
    driver.find_element(By.ID, "logExportBtn").click()
    dialog_cancel(app, "保存文件")
    assert no_toast_for(driver, 1.5)
    assert [f.name for f in tmp_path.iterdir()] == names


def test_the_export_is_refused_among_the_ledgers_own_files(app, driver):
    open_log(driver)
    target = app.data_dir / "backups" / "log.xlsx"  # typed: ASCII only
    reset_toast(driver)
    driver.find_element(By.ID, "logExportBtn").click()
    save_dialog_choose(app, target)
    assert wait_toast(driver, timeout=60) == \
        ("error", f"导出失败: 写入文件被拒绝: 不能覆盖台账的数据库、锁文件或备份: {target}")
    assert not target.exists()
    assert driver.find_element(By.ID, "logExportBtn").is_enabled()


# ----------------------------------------------------------------------------- the form's link

def test_the_form_link_opens_the_log_of_that_record(driver):
    seed(driver, [meter(name="链接", code=" LOG-LINK", department="甲"), meter(name="无编号", code="")])
    show_page(driver, 1)
    click_text(driver, ".action-bar button", "+ 新增")
    wait_for(driver, "return document.getElementById('formModal').classList.contains('active')")
    assert not driver.find_element(By.ID, "formLogLink").is_displayed()  # a new record has no log yet
    press_escape(driver)

    row_button(driver, "", "编辑").click()
    wait_for(driver, "return document.getElementById('formModal').classList.contains('active')")
    assert not driver.find_element(By.ID, "formLogLink").is_displayed()  # without a code no rows are its own
    press_escape(driver)

    set_value(driver, "logAction", "删除")  # left over from before: the link lifts it
    row_button(driver, "LOG-LINK", "编辑").click()  # the cell's text as shown, without the blank
    wait_for(driver, "return document.getElementById('formModal').classList.contains('active')")
    link = driver.find_element(By.ID, "formLogLink")
    assert link.is_displayed() and link.text == "修改记录"
    screenshot(driver, "log-form-link")
    driver.execute_script("document.getElementById('logPageInfo').textContent = '';")
    link.click()
    wait_for(driver, _LOADED, what="the record's log")
    assert not is_open(driver, "formModal")
    assert is_open(driver, "logPage") and not driver.find_element(By.ID, "listPage").is_displayed()
    assert driver.execute_script("return [...document.querySelectorAll('header button.active')].map(b => b.id)") == \
        ["navLog"]
    assert [driver.find_element(By.ID, f).get_attribute("value") for f in FILTERS] == ["", "", " LOG-LINK", ""]
    rows = log_rows(driver)
    assert rows and all(r[2] == " LOG-LINK" for r in rows)  # the stored code, blank and all
    assert rows == [as_shown(e) for e in listed(driver, code=" LOG-LINK")["data"]]
    wait_for(driver, _CHECKED, timeout=60)
    driver.find_element(By.ID, "navList").click()
    assert driver.find_element(By.ID, "listPage").is_displayed() and not is_open(driver, "logPage")


# ----------------------------------------------------------------------------- the chain's check

def test_the_check_passes_on_a_log_written_by_the_application(driver):
    seed(driver, numbered(3, prefix="校验"))
    call(driver, "set_setting", {"key": "due_window_days", "value": 60})
    call(driver, "set_setting", {"key": "due_window_days", "value": 30})
    open_log(driver)
    total = listed(driver)["total"]
    assert verify_line(driver) == [f"日志校验通过（{total} 条）", "rgb(15, 157, 88)"]
    screenshot(driver, "log-verified")


def test_a_row_changed_by_another_tool_shows_red_and_stays_as_it_is(display, binary, password):
    data = pathlib.Path(tempfile.mkdtemp(prefix="orvessa-log-"))
    try:
        first = app_with_env(display, binary, {"ORVESSA_DATA_DIR": str(data)})
        try:
            ensure_logged_in(first.driver, password)
            seed(first.driver, numbered(4, prefix="篡改"))
            open_log(first.driver)
            assert verify_line(first.driver)[0].startswith("日志校验通过")
            rows = listed(first.driver)["total"]
        finally:
            first.stop()
        target = rows - 2  # one of the 新增 rows, with rows after it
        with sqlite3.connect(data / "meter.db") as db:
            before = db.execute("SELECT new FROM change_log WHERE id = ?", (target,)).fetchone()[0]
            db.execute("UPDATE change_log SET new = replace(new, '篡改', '改过') WHERE id = ?", (target,))
        db.close()

        second = app_with_env(display, binary, {"ORVESSA_DATA_DIR": str(data)})
        try:
            driver = second.driver
            ensure_logged_in(driver, password)
            open_log(driver)
            line = f"日志链在第 {target} 条处断开: 第 {target} 条记录被改动或插入"
            assert verify_line(driver) == [line, RED]
            screenshot(driver, "log-broken")
            # The changed row is shown as it now is; nothing repairs it, and later writes do not hide the break.
            shown = [r for r in log_rows(driver) if "改过" in r[5]]
            assert len(shown) == 1 and shown[0][5] == before.replace("篡改", "改过")
            call(driver, "add_meter", {"data": meter(name="之后", code="LOG-AFTER")})
            driver.find_element(By.ID, "navList").click()
            open_log(driver)
            assert verify_line(driver) == [line, RED]
        finally:
            second.stop()
        with sqlite3.connect(data / "meter.db") as db:
            assert db.execute("SELECT new FROM change_log WHERE id = ?", (target,)).fetchone()[0] == \
                before.replace("篡改", "改过")
        db.close()
    finally:
        shutil.rmtree(data, ignore_errors=True)
