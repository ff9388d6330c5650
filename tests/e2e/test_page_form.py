"""The record form end to end: adding, editing, what it checks, what it sends and what it keeps."""

import sqlite3

import pytest
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select

from conftest import invoke
from page_helpers import (all_meters, call, click_text, ensure_logged_in, is_open, meter, numbered, page_info,
                          press_escape, row_button, screenshot, seed, set_value, show_page, toast_after,
                          type_into, wait_for)

FORM_FIELDS = [("fieldName", "name"), ("fieldType", "type"), ("fieldModel", "model"), ("fieldCode", "code"),
               ("fieldPrecision", "precision_val"), ("fieldSpec", "specification"),
               ("fieldDepartment", "department"), ("fieldLocation", "location"), ("fieldCycle", "cycle_days"),
               ("fieldLastDate", "last_calibration_date"), ("fieldNextDate", "next_calibration_date"),
               ("fieldResult", "result"), ("fieldConclusion", "conclusion")]


@pytest.fixture(autouse=True)
def logged_in(driver, password):
    ensure_logged_in(driver, password)
    press_escape(driver)


def form_values(driver):
    return driver.execute_script("return arguments[0].map(id => document.getElementById(id).value)",
                                 [field for field, _ in FORM_FIELDS])


def open_add(driver):
    click_text(driver, ".action-bar button", "+ 新增")
    wait_for(driver, "return document.getElementById('formModal').classList.contains('active')")


def open_edit(driver, code):
    row_button(driver, code, "编辑").click()
    wait_for(driver, "return document.getElementById('formModal').classList.contains('active')")


def save(driver):
    return toast_after(driver, lambda: click_text(driver, "#formModal .modal-footer button", "保存"))


def stored(driver, code):
    records = [m for m in all_meters(driver) if m["code"] == code]
    assert len(records) == 1
    record = dict(records[0])
    record.pop("id")
    return record


@pytest.mark.parametrize("text, value", [
    ("", 0), ("12", 12), ("12.7", 12), ("-5", -5), ("-0", 0), ("007", 7), ("30天", 30), ("  42x", 42),
    ("\u300015", 15), ("abc", 0), ("-", 0), ("+5", 0), ("1e3", 1), ("9007199254740991", 9007199254740991),
])
def test_cycle_days_is_the_leading_integer(driver, text, value):
    assert driver.execute_script("return parseLeadingInt(arguments[0])", text) == value


# ----------------------------------------------------------------------------- adding

def test_add_sends_trimmed_texts_and_shows_page_one(driver):
    seed(driver, numbered(25))
    show_page(driver, 2)
    open_add(driver)
    assert driver.find_element(By.ID, "formTitle").text == "新增计量器具"
    assert form_values(driver) == [""] * 12 + ["合格"]
    labels = [e.get_attribute("textContent") for e in driver.find_elements(By.CSS_SELECTOR, "#formModal label")]
    assert labels == ["名称*", "类型", "型号", "编号", "精度", "规格", "部门", "存放位置", "校准周期（天）",
                      "上次校准日期", "待校准日期", "校准结果", "结论", "状态", "状态原因"]
    typed = {"fieldName": "  数字压力表 ", "fieldType": "压力", "fieldModel": " Y-100", "fieldCode": "NEW-001",
             "fieldPrecision": "0.4级", "fieldSpec": "0-1.6MPa", "fieldDepartment": "计量室",
             "fieldLocation": "A区 3号柜", "fieldCycle": "12.7", "fieldResult": "正常 "}
    for field, text in typed.items():
        type_into(driver, field, text)
    set_value(driver, "fieldLastDate", "2024-01-05", events=True)
    set_value(driver, "fieldNextDate", "2025-01-04", events=True)
    Select(driver.find_element(By.ID, "fieldConclusion")).select_by_visible_text("不合格")
    screenshot(driver, "form-add")
    assert save(driver) == ("success", "新增成功")
    assert not is_open(driver, "formModal")
    wait_for(driver, "return document.getElementById('pageInfo').textContent === '共 26 条，第 1 / 2 页'")
    assert stored(driver, "NEW-001") == meter(
        name="数字压力表", type="压力", model="Y-100", code="NEW-001", precision_val="0.4级",
        specification="0-1.6MPa", department="计量室", location="A区 3号柜", cycle_days=12,
        last_calibration_date="2024-01-05", next_calibration_date="2025-01-04", result="正常", conclusion="不合格")
    first = driver.find_element(By.CSS_SELECTOR, "#tableBody tr td:nth-child(2)")
    assert first.text == "数字压力表"


@pytest.mark.parametrize("cycle, sent", [("", 0), ("-5", -5), ("0", 0), ("365", 365)])
def test_add_sends_the_cycle_as_typed(driver, cycle, sent):
    seed(driver, [])
    show_page(driver, 1)
    open_add(driver)
    type_into(driver, "fieldName", "表")
    type_into(driver, "fieldCycle", cycle)
    assert save(driver) == ("success", "新增成功")
    assert [m["cycle_days"] for m in all_meters(driver)] == [sent]


@pytest.mark.parametrize("name", ["", "   ", "\u3000"])
def test_a_missing_name_is_refused_and_nothing_is_sent(driver, name):
    seed(driver, [])
    show_page(driver, 1)
    open_add(driver)
    type_into(driver, "fieldCode", "X-1")
    set_value(driver, "fieldName", name)
    driver.find_element(By.ID, "fieldCode").click()
    assert save(driver) == ("error", "请填写器具名称")
    assert driver.execute_script("return document.activeElement.id") == "fieldName"
    assert is_open(driver, "formModal")
    assert all_meters(driver) == []


def test_a_duplicate_code_is_reported_and_the_form_keeps_what_was_typed(driver):
    seed(driver, numbered(25))
    show_page(driver, 2)
    open_add(driver)
    type_into(driver, "fieldName", "重复的")
    type_into(driver, "fieldCode", "器具-0003")
    type_into(driver, "fieldResult", "结果")
    assert save(driver) == ("error", "操作失败: 编号 '器具-0003' 已存在，请勿重复添加")
    assert is_open(driver, "formModal")
    values = form_values(driver)
    assert (values[0], values[3], values[11]) == ("重复的", "器具-0003", "结果")
    assert driver.execute_script("return currentPage") == 2
    assert len(all_meters(driver)) == 25
    screenshot(driver, "form-duplicate")


def test_closing_discards_what_was_typed(driver):
    seed(driver, [])
    show_page(driver, 1)
    for close in [lambda: click_text(driver, "#formModal .modal-footer button", "取消"),
                  lambda: driver.find_element(By.CSS_SELECTOR, "#formModal .modal-close").click(),
                  lambda: press_escape(driver)]:
        open_add(driver)
        type_into(driver, "fieldName", "不要了")
        Select(driver.find_element(By.ID, "fieldConclusion")).select_by_visible_text("不合格")
        close()
        assert not is_open(driver, "formModal")
    open_add(driver)
    assert form_values(driver) == [""] * 12 + ["合格"]
    assert all_meters(driver) == []


# ----------------------------------------------------------------------------- editing

def test_edit_shows_the_stored_record_and_saving_untouched_changes_nothing(driver):
    markup = '<b>粗</b> & "引号"'
    record = meter(name=markup, type="类型", model="型号", code="E-1", precision_val="1级", specification="规格",
                   department="部门", location="位置", cycle_days=0, last_calibration_date="2024-01-05",
                   next_calibration_date="2025-01-05", result="<i>好</i>", conclusion="不合格")
    seed(driver, [record] + numbered(24))
    show_page(driver, 2)
    open_edit(driver, "E-1")
    assert driver.find_element(By.ID, "formTitle").text == "编辑计量器具"
    assert form_values(driver) == [markup, "类型", "型号", "E-1", "1级", "规格", "部门", "位置", "",
                                   "2024-01-05", "2025-01-05", "<i>好</i>", "不合格"]
    assert driver.execute_script("return document.querySelector('#formModal b, #formModal i') === null")
    screenshot(driver, "form-edit")
    assert save(driver) == ("success", "修改成功")
    assert not is_open(driver, "formModal")
    wait_for(driver, "return document.getElementById('pageInfo').textContent === '共 25 条，第 1 / 2 页'")
    assert stored(driver, "E-1") == record


def test_edit_keeps_a_stored_date_and_conclusion_the_form_cannot_show(driver):
    record = meter(name="导入的", code="K-1", last_calibration_date="2024.1.5", next_calibration_date="2024-02-30",
                   conclusion="待定")
    seed(driver, [record])
    show_page(driver, 1)
    open_edit(driver, "K-1")
    values = form_values(driver)
    assert (values[9], values[10], values[12]) == ("", "", "待定")
    notes = driver.execute_script("return ['fieldLastDateKept', 'fieldNextDateKept'].map(id => "
                                  "[document.getElementById(id).textContent, "
                                  "getComputedStyle(document.getElementById(id)).display])")
    assert notes == [["原值：2024.1.5（不修改则保留）", "block"], ["原值：2024-02-30（不修改则保留）", "block"]]
    options = [o.text for o in Select(driver.find_element(By.ID, "fieldConclusion")).options]
    assert options == ["合格", "不合格", "准用", "停用", "待定"]
    screenshot(driver, "form-kept-values")
    assert save(driver) == ("success", "修改成功")
    assert stored(driver, "K-1") == record

    # Changing a field replaces its kept value; the untouched one stays.
    open_edit(driver, "K-1")
    set_value(driver, "fieldLastDate", "2024-03-01", events=True)
    assert driver.execute_script("return getComputedStyle(document.getElementById('fieldLastDateKept')).display") \
        == "none"
    Select(driver.find_element(By.ID, "fieldConclusion")).select_by_visible_text("合格")
    assert save(driver) == ("success", "修改成功")
    assert stored(driver, "K-1") == dict(record, last_calibration_date="2024-03-01", conclusion="合格")

    # Clearing a kept date by picking one and emptying it again stores it empty.
    call(driver, "update_meter", {"id": all_meters(driver)[0]["id"], "data": record})
    show_page(driver, 1)
    open_edit(driver, "K-1")
    set_value(driver, "fieldNextDate", "2024-02-01", events=True)
    set_value(driver, "fieldNextDate", "", events=True)
    assert save(driver) == ("success", "修改成功")
    assert stored(driver, "K-1")["next_calibration_date"] == ""

    # The next add starts clean: the four choices, no notes.
    open_add(driver)
    assert len(Select(driver.find_element(By.ID, "fieldConclusion")).options) == 4
    assert driver.execute_script("return getComputedStyle(document.getElementById('fieldNextDateKept')).display") \
        == "none"


def test_an_empty_stored_conclusion_opens_as_qualified(driver):
    seed(driver, [meter(name="空结论", code="EC-1", conclusion="")])
    show_page(driver, 1)
    open_edit(driver, "EC-1")
    assert form_values(driver)[12] == "合格"
    assert len(Select(driver.find_element(By.ID, "fieldConclusion")).options) == 4


@pytest.mark.parametrize("conclusion", ["准用", "停用"])
def test_restricted_and_withdrawn_open_as_themselves_and_an_untouched_save_keeps_them(driver, conclusion):
    record = meter(name="限用的", code="Z-1", conclusion=conclusion)
    seed(driver, [record])
    show_page(driver, 1)
    open_edit(driver, "Z-1")
    assert form_values(driver)[12] == conclusion
    options = [o.text for o in Select(driver.find_element(By.ID, "fieldConclusion")).options]
    assert options == ["合格", "不合格", "准用", "停用"]
    assert save(driver) == ("success", "修改成功")
    assert stored(driver, "Z-1") == record


def test_edit_of_a_record_deleted_meanwhile_reports_it_missing(driver):
    seed(driver, [meter(name="将被删除", code="D-1")])
    show_page(driver, 1)
    call(driver, "delete_meter", {"id": all_meters(driver)[0]["id"]})
    assert toast_after(driver, lambda: row_button(driver, "D-1", "编辑").click()) == ("error", "未找到该记录")
    assert not is_open(driver, "formModal")


def test_edit_finds_a_record_on_any_page_of_a_large_ledger(driver):
    seed(driver, numbered(620))
    show_page(driver, 31)
    assert page_info(driver) == "共 620 条，第 31 / 31 页"
    open_edit(driver, "器具-0001")
    assert form_values(driver)[:4] == ["器具1", "", "", "器具-0001"]
    type_into(driver, "fieldResult", "改过")
    assert save(driver) == ("success", "修改成功")
    assert stored(driver, "器具-0001")["result"] == "改过"
    wait_for(driver, "return document.getElementById('pageInfo').textContent === '共 620 条，第 1 / 31 页'")


def test_a_rejected_update_keeps_the_form_open(app, driver):
    seed(driver, [meter(name="锁住的", code="L-1")])
    show_page(driver, 1)
    open_edit(driver, "L-1")
    type_into(driver, "fieldResult", "新结果")
    blocker = sqlite3.connect(app.db_path, timeout=1)
    try:
        blocker.execute("BEGIN IMMEDIATE")
        kind, text = save(driver)
    finally:
        blocker.rollback()
        blocker.close()
    assert kind == "error" and text.startswith("操作失败: 更新失败: ")
    assert is_open(driver, "formModal") and form_values(driver)[11] == "新结果"
    assert save(driver) == ("success", "修改成功")
    assert stored(driver, "L-1")["result"] == "新结果"
    assert invoke(driver, "get_meters", {"params": {}})["value"]["total"] == 1
