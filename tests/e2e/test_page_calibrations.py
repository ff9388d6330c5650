"""Calibration records on the page end to end: the dialog a row's 校准 button opens, its history, entry form and
certificates through the real file dialogs, and what a record changes in the list."""

import datetime
import os
import stat

import pytest
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select

from conftest import _wait_until, _xdotool, dialog_cancel, open_dialog_pick, save_dialog_choose
from page_helpers import (all_meters, app_with_env, call, ensure_logged_in, is_open, meter, press_escape, ready_page,
                          reset_toast, row_button, screenshot, seed, set_value, show_page, toast_after, type_into,
                          wait_for)

HISTORY_HEADERS = ["日期", "类型", "机构", "证书编号", "结果", "结论", "下次校准", "证书", "操作"]

# A PDF small enough to read in a failure message, whole enough for a viewer.
PDF = (b"%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
       b"3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 100]>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n"
       + bytes(range(256)))  # and every byte value, so that a copy that is not byte for byte shows


@pytest.fixture(autouse=True)
def logged_in(app, driver, password):
    ready_page(app, driver, password)
    press_escape(driver)  # a question left open closes first, then the dialog under it


def record(**values):
    """A calibration record with every key; unspecified texts empty, kind 校准, conclusion 合格."""
    r = {"date": "", "kind": "校准", "body": "", "certificateNo": "", "result": "", "conclusion": "合格",
         "nextDate": "", "note": ""}
    r.update(values)
    return r


def seed_meter(driver, **values):
    """Replaces the ledger with one instrument (code CAL-1 unless given), shows it and answers its id."""
    values.setdefault("name", "数字压力表")
    values.setdefault("code", "CAL-1")
    seed(driver, [meter(**values)])
    show_page(driver, 1)
    return all_meters(driver)[0]["id"]


def stored_records(driver, meter_id):
    return call(driver, "list_calibrations", {"meterId": meter_id})


def page_today(driver):
    """The page's local date."""
    y, m, d = driver.execute_script("const d = new Date(); return [d.getFullYear(), d.getMonth() + 1, d.getDate()];")
    return datetime.date(y, m, d)


def history(driver):
    """The history rows as lists of cell texts (the empty row gives one cell)."""
    return driver.execute_script("""
        return [...document.querySelectorAll('#calHistoryBody tr')].map(tr => [...tr.cells].map(td => td.textContent));""")


def wait_history(driver, count, timeout=30):
    """Waits until the history shows count records (0: its empty row) and answers the rows."""
    wait_for(driver, """const rows = document.querySelectorAll('#calHistoryBody tr');
        return arguments[0] === 0 ? rows.length === 1 && rows[0].classList.contains('empty-row')
                                  : rows.length === arguments[0] && !rows[0].classList.contains('empty-row');""",
             count, timeout=timeout, what=f"a history of {count} records")
    return history(driver)


def open_calibrations(driver, code, records=0):
    row_button(driver, code, "校准").click()
    wait_for(driver, "return document.getElementById('calibrationDialog').classList.contains('active') && "
                     "document.getElementById('calMeterCode').textContent === arguments[0];", code)
    return wait_history(driver, records)


def form_values(driver):
    return driver.execute_script("""
        return ['calDate', 'calKind', 'calBody', 'calCertNo', 'calResult', 'calConclusion', 'calNextDate', 'calNote']
            .map(id => document.getElementById(id).value);""")


def fill_form(driver, date=None, kind=None, body=None, cert_no=None, result=None, conclusion=None, note=None):
    if date is not None:
        set_value(driver, "calDate", date, events=True)
    for field, text in [("calBody", body), ("calCertNo", cert_no), ("calResult", result), ("calNote", note)]:
        if text is not None:
            type_into(driver, field, text)
    for field, choice in [("calKind", kind), ("calConclusion", conclusion)]:
        if choice is not None:
            Select(driver.find_element(By.ID, field)).select_by_visible_text(choice)


def save_record(driver):
    # Certificates are copied before the toast: give a loaded machine time.
    return toast_after(driver, lambda: driver.find_element(By.ID, "calSaveBtn").click(), timeout=60)


def pick_certificates(app, driver, path):
    driver.find_element(By.ID, "calAttachBtn").click()
    open_dialog_pick(app, path)
    wait_for(driver, "return [...document.querySelectorAll('#calFiles li span')].some(s => s.title === arguments[0]);",
             str(path), what="the picked file in the list")


def pending_names(driver):
    """The names of the files picked to attach (read as text: a clipped name is no shorter)."""
    return driver.execute_script("return [...document.querySelectorAll('#calFiles li span')].map(s => s.textContent);")


def certificate_links(driver):
    """Per history row, the names its certificate links show."""
    return driver.execute_script("""return [...document.querySelectorAll('#calHistoryBody tr')].map(
        tr => [...tr.querySelectorAll('.cert-link')].map(a => a.textContent));""")


def history_button(driver, row, label):
    """A button of a history row (counted from 0, newest first) by its text."""
    for button in driver.find_elements(By.CSS_SELECTOR, f"#calHistoryBody tr:nth-child({row + 1}) button"):
        if button.text == label:
            return button
    raise AssertionError(f"no {label!r} in history row {row}")


def wait_ledger_row(driver, code, last, next_date, conclusion):
    """Waits until the list row shows these dates and conclusion (columns 上次校准, 待校准, 结论)."""
    wait_for(driver, """return [...document.querySelectorAll('#tableBody tr')].some(tr => tr.cells.length === 15 &&
            tr.cells[4].textContent === arguments[0] && tr.cells[10].textContent === arguments[1] &&
            tr.cells[11].textContent === arguments[2] && tr.cells[13].textContent === arguments[3]);""",
             code, last, next_date, conclusion, what=f"the row of {code} to show {last} / {next_date} / {conclusion}")


def confirm_text(driver):
    return (driver.find_element(By.ID, "confirmTitle").text,
            driver.find_element(By.ID, "confirmMessage").get_attribute("textContent"),
            driver.find_element(By.ID, "confirmOkBtn").text)


# ----------------------------------------------------------------------------- recording

def test_a_record_with_a_certificate_changes_the_row_the_due_bar_and_the_history(app, driver, tmp_path):
    meter_id = seed_meter(driver, name="<b>压力表</b>", cycle_days=365, last_calibration_date="2020-01-10",
                          next_calibration_date="2021-01-10", conclusion="合格")
    wait_for(driver, "return document.getElementById('dueOverdue').textContent === '已超期 1';")
    assert open_calibrations(driver, "CAL-1") == [["暂无校准记录"]]
    assert driver.find_element(By.ID, "calMeterName").get_attribute("textContent") == "<b>压力表</b>"
    headers = driver.execute_script("return [...document.querySelectorAll('#calHistory th')].map(th => th.textContent)")
    assert headers == HISTORY_HEADERS

    # A new record starts today, its next date one cycle on.
    today = page_today(driver)
    next_date = (today + datetime.timedelta(days=365)).isoformat()
    assert form_values(driver) == [today.isoformat(), "校准", "", "", "", "合格", next_date, ""]
    assert driver.find_element(By.ID, "calNextDateAuto").text == "按周期 365 天自动计算"

    pdf = tmp_path / "cert.pdf"  # typed into the dialog: ASCII keeps xdotool reliable
    pdf.write_bytes(PDF)
    fill_form(driver, kind="检定", body='省计量院 <i>"一所"</i>', cert_no="JD-2024-001", result="示值误差 +0.01MPa",
              conclusion="准用", note="复检 & 备注")
    pick_certificates(app, driver, pdf)
    assert pending_names(driver) == ["cert.pdf"]
    assert save_record(driver) == ("success", "保存成功")

    rows = wait_history(driver, 1)
    assert rows[0][:7] == [today.isoformat(), "检定", '省计量院 <i>"一所"</i>', "JD-2024-001", "示值误差 +0.01MPa", "准用",
                           next_date]
    assert certificate_links(driver) == [["cert.pdf"]]
    assert driver.execute_script("return document.querySelector('#calibrationDialog b, #calibrationDialog i')") is None
    [stored] = stored_records(driver, meter_id)
    assert dict(stored, id=0, files=[]) == dict(
        record(date=today.isoformat(), kind="检定", body='省计量院 <i>"一所"</i>', certificateNo="JD-2024-001",
               result="示值误差 +0.01MPa", conclusion="准用", nextDate=next_date, note="复检 & 备注"),
        id=0, meterId=meter_id, files=[])
    assert [(f["name"], f["size"]) for f in stored["files"]] == [("cert.pdf", len(PDF))]

    # The form is ready for the next record; the row and the due bar follow the new record.
    assert form_values(driver) == [today.isoformat(), "校准", "", "", "", "合格", next_date, ""]
    assert pending_names(driver) == []
    wait_ledger_row(driver, "CAL-1", today.isoformat(), next_date, "准用")
    wait_for(driver, "return document.getElementById('dueOverdue').textContent === '已超期 0';")
    screenshot(driver, "calibrations-recorded")

    # The certificate saved through the save dialog is the file attached, byte for byte.
    copy = tmp_path / "saved" / "copy.pdf"
    copy.parent.mkdir()
    history_button(driver, 0, "另存").click()
    assert toast_after(driver, lambda: save_dialog_choose(app, copy)) == ("success", "证书已保存")
    assert copy.read_bytes() == PDF

    # Removed after a question; the record stays.
    history_button(driver, 0, "移除").click()
    wait_for(driver, "return document.getElementById('confirmOverlay').classList.contains('active')")
    assert confirm_text(driver) == ("确认删除证书", '确定要删除证书 "cert.pdf" 吗？此操作不可恢复。', "确定删除")
    assert toast_after(driver, lambda: driver.find_element(By.ID, "confirmOkBtn").click()) == ("success", "证书已删除")
    wait_for(driver, "return document.querySelectorAll('#calHistoryBody .cert-link').length === 0")
    assert [r["files"] for r in stored_records(driver, meter_id)] == [[]]
    assert is_open(driver, "calibrationDialog") and not is_open(driver, "confirmOverlay")


def test_picking_files_and_cancelling_the_dialog(app, driver, tmp_path):
    meter_id = seed_meter(driver, cycle_days=30)
    open_calibrations(driver, "CAL-1")
    first, second = tmp_path / "a.pdf", tmp_path / "b.png"
    first.write_bytes(PDF)
    second.write_bytes(b"\x89PNG\r\n\x1a\n" + bytes(64))
    pick_certificates(app, driver, first)
    pick_certificates(app, driver, second)
    pick_certificates(app, driver, first)  # picked again: listed once
    assert pending_names(driver) == ["a.pdf", "b.png"]
    driver.find_element(By.ID, "calAttachBtn").click()
    dialog_cancel(app, "打开文件")
    driver.find_element(By.CSS_SELECTOR, "#calFiles li:first-child button").click()  # × drops a.pdf
    assert pending_names(driver) == ["b.png"]
    assert save_record(driver) == ("success", "保存成功")
    wait_history(driver, 1)
    assert [[f["name"] for f in r["files"]] for r in stored_records(driver, meter_id)] == [["b.png"]]


# ----------------------------------------------------------------------------- editing and deleting

def test_edit_loads_a_record_and_saving_updates_it_with_a_certificate_attached(app, driver, tmp_path):
    meter_id = seed_meter(driver, cycle_days=365)
    older = call(driver, "add_calibration", {"meterId": meter_id, "record": record(
        date="2023-04-01", kind="检定", body="市计量所", certificateNo="OLD-1", result="合格", conclusion="不合格",
        nextDate="2024-04-01", note="旧")})
    call(driver, "add_calibration", {"meterId": meter_id, "record": record(date="2024-04-02", nextDate="2025-04-02")})
    show_page(driver, 1)
    rows = open_calibrations(driver, "CAL-1", records=2)
    assert [r[0] for r in rows] == ["2024-04-02", "2023-04-01"]  # newest first

    history_button(driver, 1, "编辑").click()
    assert form_values(driver) == ["2023-04-01", "检定", "市计量所", "OLD-1", "合格", "不合格", "2024-04-01", "旧"]
    assert driver.find_element(By.ID, "calFormTitle").text == "编辑校准记录"
    assert driver.find_element(By.ID, "calCancelEdit").is_displayed()
    assert driver.execute_script("return [...document.querySelectorAll('#calHistoryBody tr')]"
                                 ".map(tr => tr.classList.contains('cal-editing'))") == [False, True]
    # A stored next date is the record's own: a new date does not replace it.
    fill_form(driver, date="2023-04-03", result="复核合格", conclusion="合格")
    assert form_values(driver)[6] == "2024-04-01"
    png = tmp_path / "page2.png"
    png.write_bytes(b"\x89PNG\r\n\x1a\n" + bytes(range(200)))
    pick_certificates(app, driver, png)
    assert save_record(driver) == ("success", "修改成功")
    wait_for(driver, "return document.querySelector('#calHistoryBody tr:nth-child(2) .cert-link') !== null")

    by_id = {r["id"]: r for r in stored_records(driver, meter_id)}
    assert dict(by_id[older], files=None) == dict(
        record(date="2023-04-03", kind="检定", body="市计量所", certificateNo="OLD-1", result="复核合格",
               conclusion="合格", nextDate="2024-04-01", note="旧"), id=older, meterId=meter_id, files=None)
    assert [f["name"] for f in by_id[older]["files"]] == ["page2.png"]
    assert len(by_id) == 2
    # Back to a new record.
    assert driver.find_element(By.ID, "calFormTitle").text == "新增校准记录"
    assert not driver.find_element(By.ID, "calCancelEdit").is_displayed()

    # 取消编辑 leaves the record as stored.
    history_button(driver, 0, "编辑").click()
    fill_form(driver, body="不保存的")
    driver.find_element(By.ID, "calCancelEdit").click()
    assert form_values(driver)[2] == ""
    assert driver.find_element(By.ID, "calFormTitle").text == "新增校准记录"
    assert [r["body"] for r in stored_records(driver, meter_id)] == ["", "市计量所"]


def test_delete_asks_first_and_escape_closes_only_the_question(driver):
    meter_id = seed_meter(driver, cycle_days=365)
    keep = call(driver, "add_calibration", {"meterId": meter_id, "record": record(
        date="2023-04-01", nextDate="2024-04-01", conclusion="合格")})
    call(driver, "add_calibration", {"meterId": meter_id, "record": record(
        date="2024-04-02", kind="检定", nextDate="2025-04-02", conclusion="停用")})
    show_page(driver, 1)
    wait_ledger_row(driver, "CAL-1", "2024-04-02", "2025-04-02", "停用")
    open_calibrations(driver, "CAL-1", records=2)

    history_button(driver, 0, "删除").click()
    wait_for(driver, "return document.getElementById('confirmOverlay').classList.contains('active')")
    assert confirm_text(driver) == ("确认删除", "确定要删除 2024-04-02 的检定记录吗？其证书一并删除，此操作不可恢复。",
                                    "确定删除")
    press_escape(driver)
    wait_for(driver, "return !document.getElementById('confirmOverlay').classList.contains('active')")
    assert is_open(driver, "calibrationDialog")
    # The overlay's button went back to the ledger's own delete.
    assert driver.find_element(By.ID, "confirmOkBtn").get_attribute("data-action") == "confirmCallback"
    assert len(stored_records(driver, meter_id)) == 2

    history_button(driver, 0, "删除").click()
    wait_for(driver, "return document.getElementById('confirmOverlay').classList.contains('active')")
    assert toast_after(driver, lambda: driver.find_element(By.ID, "confirmOkBtn").click()) == ("success", "删除成功")
    assert [r[0] for r in wait_history(driver, 1)] == ["2023-04-01"]
    assert [r["id"] for r in stored_records(driver, meter_id)] == [keep]
    wait_ledger_row(driver, "CAL-1", "2023-04-01", "2024-04-01", "合格")
    assert not is_open(driver, "confirmOverlay") and is_open(driver, "calibrationDialog")
    press_escape(driver)
    wait_for(driver, "return !document.getElementById('calibrationDialog').classList.contains('active')")


def write_viewer(folder):
    """A desktop entry that GIO takes as the system's viewer of PDF files: it keeps a copy of what it was given and
    notes its path. Answers the environment that makes it the default."""
    (folder / "data" / "applications").mkdir(parents=True)
    (folder / "config").mkdir()
    (folder / "tmp").mkdir()
    script = folder / "viewer.sh"
    script.write_text('#!/bin/sh\ncp "$1" "$(dirname "$0")/opened.bin"\necho "$1" > "$(dirname "$0")/opened.txt"\n')
    script.chmod(0o755)
    (folder / "data" / "applications" / "orvessa-test-viewer.desktop").write_text(
        f"[Desktop Entry]\nType=Application\nName=Test viewer\nExec={script} %f\nMimeType=application/pdf;\n")
    (folder / "config" / "mimeapps.list").write_text(
        "[Default Applications]\napplication/pdf=orvessa-test-viewer.desktop\n")
    return {"XDG_DATA_HOME": str(folder / "data"), "XDG_CONFIG_HOME": str(folder / "config"),
            "TMPDIR": str(folder / "tmp")}


def test_a_certificate_link_opens_a_read_only_copy_in_the_systems_viewer(display, binary, password, tmp_path):
    viewer = tmp_path / "viewer"
    app = app_with_env(display, binary, write_viewer(viewer))
    try:
        driver = app.driver
        ensure_logged_in(driver, password)
        seed_meter(driver)
        open_calibrations(driver, "CAL-1")
        pdf = tmp_path / "cert.pdf"
        pdf.write_bytes(PDF)
        pick_certificates(app, driver, pdf)
        assert save_record(driver) == ("success", "保存成功")
        wait_for(driver, "return document.querySelector('#calHistoryBody .cert-link') !== null")
        reset_toast(driver)
        driver.find_element(By.CSS_SELECTOR, "#calHistoryBody .cert-link").click()
        opened_note = viewer / "opened.txt"
        _wait_until(lambda: opened_note.exists() and opened_note.read_text().endswith("\n"), 30, 0.1, "the viewer")
        opened = opened_note.read_text().strip()
        assert os.path.basename(opened) == "cert.pdf" and opened.startswith(str(viewer / "tmp"))
        assert (viewer / "opened.bin").read_bytes() == PDF
        assert os.stat(opened).st_mode & (stat.S_IWUSR | stat.S_IWGRP | stat.S_IWOTH) == 0
        assert driver.execute_script("return window.__toasts.filter(t => t[0] === 'error');") == []
    finally:
        app.stop()


# ----------------------------------------------------------------------------- the interval suggestion

def test_the_interval_suggestion_is_applied_as_an_edit_of_the_instrument(driver):
    meter_id = seed_meter(driver, cycle_days=365, type="压力", department="计量室", location="A区",
                          last_calibration_date="2023-01-05", next_calibration_date="2024-01-05")
    open_calibrations(driver, "CAL-1")
    assert not driver.find_element(By.ID, "calIntervalHint").is_displayed()
    press_escape(driver)
    wait_for(driver, "return !document.getElementById('calibrationDialog').classList.contains('active')")

    call(driver, "add_calibration", {"meterId": meter_id, "record": record(
        date="2024-02-01", conclusion="不合格", result="超差", nextDate="2025-02-01")})
    show_page(driver, 1)
    before = all_meters(driver)[0]
    open_calibrations(driver, "CAL-1", records=1)
    wait_for(driver, "return !document.getElementById('calIntervalHint').hidden")
    assert driver.find_element(By.ID, "calIntervalText").text == \
        "建议周期 183 天（当前 365 天）：最近一次校准（2024-02-01）结论为不合格，建议缩短周期"
    screenshot(driver, "calibrations-interval")

    assert toast_after(driver, lambda: driver.find_element(By.ID, "calApplyInterval").click()) == \
        ("success", "校准周期已改为 183 天")
    wait_for(driver, """return [...document.querySelectorAll('#tableBody tr')].some(tr => tr.cells.length === 15 &&
        tr.cells[4].textContent === 'CAL-1' && tr.cells[9].textContent === '183');""")
    assert all_meters(driver)[0] == dict(before, cycle_days=183)
    # The suggestion is read again for the new cycle, and new records are proposed from it.
    wait_for(driver, """const hint = document.getElementById('calIntervalHint');
        return hint.hidden || document.getElementById('calIntervalText').textContent.includes('（当前 183 天）');""")
    fill_form(driver, date="2024-03-01")
    assert form_values(driver)[6] == (datetime.date(2024, 3, 1) + datetime.timedelta(days=183)).isoformat()


# ----------------------------------------------------------------------------- the next date

@pytest.mark.parametrize("cycle, date, proposed", [
    (365, "2024-03-15", "2025-03-15"),
    (30, "2024-01-31", "2024-03-01"),   # through a leap February
    (1, "2023-12-31", "2024-01-01"),
    (0, "2024-03-15", ""),              # no cycle: left to the native side
    (-5, "2024-03-15", ""),
])
def test_the_next_date_is_proposed_from_the_cycle(driver, cycle, date, proposed):
    seed_meter(driver, cycle_days=cycle)
    open_calibrations(driver, "CAL-1")
    fill_form(driver, date=date)
    assert form_values(driver)[6] == proposed
    hint = driver.find_element(By.ID, "calNextDateAuto")
    assert hint.is_displayed() == (proposed != "")


def test_a_next_date_the_user_sets_stays_and_an_emptied_one_is_proposed_again(driver):
    meter_id = seed_meter(driver, cycle_days=10)
    open_calibrations(driver, "CAL-1")
    fill_form(driver, date="2024-05-01")
    assert form_values(driver)[6] == "2024-05-11"
    set_value(driver, "calNextDate", "2024-06-30", events=True)
    assert not driver.find_element(By.ID, "calNextDateAuto").is_displayed()
    fill_form(driver, date="2024-05-02")
    assert form_values(driver)[6] == "2024-06-30"
    set_value(driver, "calNextDate", "", events=True)
    fill_form(driver, date="2024-05-03")
    assert form_values(driver)[6] == "2024-05-13"
    set_value(driver, "calNextDate", "2024-07-01", events=True)
    assert save_record(driver) == ("success", "保存成功")
    wait_history(driver, 1)
    assert [(r["date"], r["nextDate"]) for r in stored_records(driver, meter_id)] == [("2024-05-03", "2024-07-01")]


# ----------------------------------------------------------------------------- refusals

@pytest.mark.parametrize("date, next_date, message", [
    ("", "", "保存失败: 校准日期无效"),
    ("tomorrow", "", "保存失败: 校准日期无效"),
    ("2024-03-01", "2024-03-01", "保存失败: 下次校准日期应晚于校准日期"),
])
def test_a_refused_record_shows_the_message_and_keeps_the_form(driver, date, next_date, message):
    meter_id = seed_meter(driver, cycle_days=365)
    open_calibrations(driver, "CAL-1")
    if date == "tomorrow":
        date = (page_today(driver) + datetime.timedelta(days=1)).isoformat()
    fill_form(driver, body="省计量院", cert_no="X-1")
    set_value(driver, "calDate", date, events=True)
    set_value(driver, "calNextDate", next_date, events=True)
    assert save_record(driver) == ("error", message)
    assert is_open(driver, "calibrationDialog")
    assert form_values(driver)[0:4] == [date, "校准", "省计量院", "X-1"]
    assert stored_records(driver, meter_id) == []
    assert driver.find_element(By.ID, "calSaveBtn").is_enabled()


def test_saving_a_record_deleted_meanwhile_reports_it_missing(driver):
    meter_id = seed_meter(driver)
    gone = call(driver, "add_calibration", {"meterId": meter_id, "record": record(date="2024-01-01")})
    show_page(driver, 1)
    open_calibrations(driver, "CAL-1", records=1)
    history_button(driver, 0, "编辑").click()
    call(driver, "delete_calibration", {"id": gone})
    assert save_record(driver) == ("error", "保存失败: 未找到该记录")
    assert stored_records(driver, meter_id) == []


def test_opening_an_instrument_deleted_meanwhile_reports_it_missing(driver):
    meter_id = seed_meter(driver)
    call(driver, "delete_meter", {"id": meter_id})
    assert toast_after(driver, lambda: row_button(driver, "CAL-1", "校准").click()) == ("error", "未找到该记录")
    assert not is_open(driver, "calibrationDialog")


# ----------------------------------------------------------------------------- the page's rules

def test_every_action_in_the_dialog_is_wired_and_values_show_as_text(driver):
    markup = '<img src=x onerror="window.__owned=1"><b>粗</b>'
    meter_id = seed_meter(driver, name=markup, code="<i>C</i>")
    call(driver, "add_calibration", {"meterId": meter_id, "record": record(
        date="2024-01-01", kind="检定", body=markup, certificateNo=markup, result=markup, conclusion="不合格",
        note=markup)})
    show_page(driver, 1)
    rows = open_calibrations(driver, "<i>C</i>", records=1)
    assert rows[0][1:6] == ["检定", markup, markup, markup, "不合格"]
    assert driver.find_element(By.ID, "calMeterName").get_attribute("textContent") == markup
    history_button(driver, 0, "编辑").click()
    assert form_values(driver)[1:6] == ["检定", markup, markup, markup, "不合格"]
    assert save_record(driver) == ("success", "修改成功")
    wait_history(driver, 1)
    stored = stored_records(driver, meter_id)[0]
    assert [stored[k] for k in ["body", "certificateNo", "result", "note"]] == [markup] * 4
    assert driver.execute_script("return document.querySelectorAll('#calibrationDialog img, #calibrationDialog b, "
                                 "#calibrationDialog i').length") == 0
    assert driver.execute_script("return window.__owned === undefined")
    actions = driver.execute_script("""
        return [...document.querySelectorAll('#calibrationDialog [data-action], #tableBody [data-action]')]
            .map(e => [e.dataset.action, typeof window[e.dataset.action]]);""")
    assert {"calibrations", "editCalibration", "confirmDeleteCalibration", "saveCalibration", "pickCertificates",
            "closeCalibrationDialog"} <= {name for name, _ in actions}
    assert [a for a in actions if a[1] != "function"] == []
    assert driver.execute_script("""
        return [...document.querySelectorAll('#calibrationDialog *')]
            .filter(e => e.getAttributeNames().some(n => n.startsWith('on'))).length;""") == 0


def test_the_row_buttons_fit_on_one_line(app, driver):
    seed_meter(driver, name="一个名字相当长的计量器具" * 3, specification="0-1.6MPa 精密型", location="A区 3号柜")
    try:
        for width in [1400, 700]:
            _xdotool("windowsize", "--sync", app.window, str(width), "900")
            wait_for(driver, "return innerWidth === arguments[0]", width)
            assert driver.execute_script("""
                const buttons = [...document.querySelectorAll('#tableBody tr:first-child .col-actions button')];
                const tops = new Set(buttons.map(b => Math.round(b.getBoundingClientRect().top)));
                return [buttons.map(b => b.textContent), tops.size,
                        buttons.every(b => b.getBoundingClientRect().height < 30)];""") == [["校准", "编辑", "删除"], 1, True]
    finally:
        _xdotool("windowsize", "--sync", app.window, "1400", "900")
