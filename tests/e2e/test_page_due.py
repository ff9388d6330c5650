"""Calibration due tracking end to end: the due bar's counts and chips, the 待校准 cells, the window setting,
the export of a due-filtered list and the record form's computed next date."""

import datetime
import pathlib

import openpyxl
import pytest
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select

from page_helpers import (EMPTY_TEXT, all_meters, call, click_text, is_open, meter, page_info, press_escape,
                          ready_page, reset_toast, row_button, save_dialog_into, screenshot, seed, set_value,
                          show_page, table_rows, toast_after, type_into, wait_for, wait_toast)

TODAY = datetime.date.today()


def day(offset):
    return (TODAY + datetime.timedelta(days=offset)).isoformat()


# name, code, next date, status cell class, tooltip
LEDGER = [
    ("过期很久", "D-01", day(-40), "due-overdue", "已超期 40 天"),
    ("昨天到期", "D-02", day(-1), "due-overdue", "已超期 1 天"),
    ("今天到期", "D-03", day(0), "due-soon", "今天到期"),
    ("明天到期", "D-04", day(1), "due-soon", "1 天后到期"),
    ("窗口末日", "D-05", day(30), "due-soon", "30 天后到期"),
    ("窗口之外", "D-06", day(31), "", None),
    ("没有日期", "D-07", "", "", None),
    ("二月三十", "D-08", "2025-02-30", "", None),
    ("待定的", "D-09", "待定", "", None),
    ("斜杠日期", "D-10", "2025/06/30", "", None),
]
BY_STATUS = {"overdue": ["D-01", "D-02"], "soon": ["D-03", "D-04", "D-05"], "nodate": ["D-07", "D-08", "D-09", "D-10"]}
CHIPS = {"overdue": "dueOverdue", "soon": "dueSoon", "nodate": "dueNoDate"}


@pytest.fixture(autouse=True)
def logged_in(app, driver, password):
    ready_page(app, driver, password)
    driver.execute_script("document.getElementById('dueOverdue').classList.contains('active') && toggleDueOverdue();"
                          "document.getElementById('dueSoon').classList.contains('active') && toggleDueSoon();"
                          "document.getElementById('dueNoDate').classList.contains('active') && toggleDueNoDate();")


def seed_ledger(driver):
    seed(driver, [meter(name=name, code=code, department="计量室", next_calibration_date=next_date)
                  for name, code, next_date, _, _ in LEDGER])
    show_page(driver, 1)


def chips(driver):
    return driver.execute_script("""
        return ['dueOverdue', 'dueSoon', 'dueNoDate'].map(id => {
            const el = document.getElementById(id);
            return [el.textContent, el.classList.contains('active')]; });""")


def shown_codes(driver):
    return [row[4] for row in table_rows(driver) if len(row) == 15]


def click_chip(driver, status):
    """Clicks a chip and waits until the list has been loaded again."""
    driver.execute_script("document.getElementById('pageInfo').textContent = '';")
    driver.find_element(By.ID, CHIPS[status]).click()
    wait_for(driver, "return document.getElementById('pageInfo').textContent !== '';", what="the list to load")


def choose_window(driver, days):
    """Picks a window in the drop-down and waits until the list and the counts have been loaded with it."""
    select = Select(driver.find_element(By.ID, "dueWindow"))
    if select.first_selected_option.get_attribute("value") == str(days):
        return
    driver.execute_script("document.getElementById('pageInfo').textContent = '';")
    select.select_by_value(str(days))
    wait_for(driver, "return document.getElementById('pageInfo').textContent !== ''"
             " && document.getElementById('dueSoon').textContent.startsWith(arguments[0])", f"{days} 天",
             what="the window to apply")


def test_the_chips_count_the_whole_ledger_and_filter_it(driver):
    seed_ledger(driver)
    assert chips(driver) == [["已超期 2", False], ["30 天内到期 3", False], ["未设待校准日期 4", False]]
    assert driver.execute_script("""
        // Between the action bar and the table (the import undo bar, when shown, sits just above the table).
        const bar = document.getElementById('dueSummary');
        const table = document.querySelector('.table-wrapper');
        return bar.previousElementSibling.classList.contains('action-bar')
            && bar.parentElement === table.parentElement
            && (bar.compareDocumentPosition(table) & Node.DOCUMENT_POSITION_FOLLOWING) !== 0;""")
    assert [o.text for o in Select(driver.find_element(By.ID, "dueWindow")).options] == \
        ["提前 7 天", "提前 15 天", "提前 30 天", "提前 60 天", "提前 90 天"]
    assert Select(driver.find_element(By.ID, "dueWindow")).first_selected_option.text == "提前 30 天"

    for status, codes in BY_STATUS.items():
        click_chip(driver, status)
        assert shown_codes(driver) == list(reversed(codes))
        assert page_info(driver) == f"共 {len(codes)} 条，第 1 / 1 页"
        assert [active for _, active in chips(driver)] == [s == status for s in CHIPS]
        # The counts stay those of the whole ledger.
        assert [text for text, _ in chips(driver)] == ["已超期 2", "30 天内到期 3", "未设待校准日期 4"]
        click_chip(driver, status)  # again: the due filter is lifted
        assert len(shown_codes(driver)) == len(LEDGER)
        assert not any(active for _, active in chips(driver))

    # With the filter fields: AND.
    set_value(driver, "filterName", "到期")
    click_chip(driver, "soon")
    assert shown_codes(driver) == ["D-04", "D-03"]
    set_value(driver, "filterName", "过期")
    click_text(driver, ".filter-actions button", "查询")
    wait_for(driver, "return document.querySelector('#tableBody tr').textContent === arguments[0]", EMPTY_TEXT)
    # 清空 empties the fields and lifts the due filter.
    driver.execute_script("document.getElementById('pageInfo').textContent = '';")
    click_text(driver, ".filter-actions button", "清空")
    wait_for(driver, "return document.getElementById('pageInfo').textContent !== '';")
    assert len(shown_codes(driver)) == len(LEDGER)
    assert not any(active for _, active in chips(driver))


def test_a_due_filtered_set_pages(driver):
    seed(driver, [meter(name=f"过期{i}", code=f"P-{i:02d}", next_calibration_date=day(-i)) for i in range(1, 46)]
         + [meter(name="正常", code="OK-1", next_calibration_date=day(100))])
    show_page(driver, 1)
    click_chip(driver, "overdue")
    assert page_info(driver) == "共 45 条，第 1 / 3 页"
    before = page_info(driver)
    click_text(driver, "#pageBtns button", "3")
    wait_for(driver, "return document.getElementById('pageInfo').textContent !== arguments[0]", before)
    assert page_info(driver) == "共 45 条，第 3 / 3 页"
    assert shown_codes(driver) == ["P-05", "P-04", "P-03", "P-02", "P-01"]
    assert [row[0] for row in table_rows(driver)] == ["41", "42", "43", "44", "45"]


def test_the_next_date_cell_keeps_its_text_and_shows_its_status(driver):
    seed_ledger(driver)
    cells = driver.execute_script("""
        return [...document.querySelectorAll('#tableBody tr')].map(tr => {
            const td = tr.cells[11];
            return [tr.cells[4].textContent, td.textContent, td.className, td.getAttribute('title')]; });""")
    expected = [[code, next_date, cls, title] for _, code, next_date, cls, title in reversed(LEDGER)]
    assert cells == expected
    colours = driver.execute_script("""
        return ['.due-overdue', '.due-soon'].map(s => getComputedStyle(document.querySelector('#tableBody ' + s)).color);""")
    assert colours[0] == "rgb(229, 57, 53)"
    assert colours[1] != colours[0] and colours[1] != "rgb(51, 51, 51)"
    screenshot(driver, "due-list")


def test_the_window_is_stored_and_moves_the_soon_count_and_cells(driver):
    seed_ledger(driver)
    try:
        choose_window(driver, 7)
        assert chips(driver)[1] == ["7 天内到期 2", False]
        assert call(driver, "get_setting", {"key": "due_window_days"}) == 7
        click_chip(driver, "soon")
        assert shown_codes(driver) == ["D-04", "D-03"]
        classes = {row[0]: row[1] for row in driver.execute_script(
            "return [...document.querySelectorAll('#tableBody tr')].map(tr => [tr.cells[4].textContent, "
            "tr.cells[11].className]);")}
        assert classes == {"D-04": "due-soon", "D-03": "due-soon"}
        choose_window(driver, 90)
        assert chips(driver)[1] == ["90 天内到期 4", True]
        assert shown_codes(driver) == ["D-06", "D-05", "D-04", "D-03"]
    finally:
        choose_window(driver, 30)
    assert call(driver, "get_setting", {"key": "due_window_days"}) == 30


def test_the_counts_follow_every_change_and_start_at_zero(driver):
    seed(driver, [])
    show_page(driver, 1)
    assert chips(driver) == [["已超期 0", False], ["30 天内到期 0", False], ["未设待校准日期 0", False]]
    call(driver, "add_meter", {"data": meter(name="新的", code="N-1", next_calibration_date=day(-3))})
    show_page(driver, 1)
    assert chips(driver)[0] == ["已超期 1", False]
    row_button(driver, "N-1", "删除").click()
    wait_for(driver, "return document.getElementById('confirmOverlay').classList.contains('active')")
    toast_after(driver, lambda: driver.find_element(By.ID, "confirmOkBtn").click())
    wait_for(driver, "return document.getElementById('dueOverdue').textContent === '已超期 0'",
             what="the count after the delete")


def test_the_export_writes_the_due_filtered_list(app, driver, tmp_path):
    seed_ledger(driver)
    set_value(driver, "filterDepartment", "计量")
    click_chip(driver, "overdue")
    folder = pathlib.Path(tmp_path)
    reset_toast(driver)
    click_text(driver, ".action-bar button", "导出 Excel")
    save_dialog_into(app, folder)
    assert wait_toast(driver, timeout=60) == ("success", "导出成功")
    files = list(folder.iterdir())
    assert len(files) == 1
    sheet = openpyxl.load_workbook(files[0])["计量器具台账"]
    rows = [[c.value for c in row] for row in sheet.iter_rows()]
    assert rows[0][:5] == ["序号", "名称", "类型", "型号", "编号"]
    assert [(r[0], r[4], r[11]) for r in rows[1:]] == [(1, "D-02", day(-1)), (2, "D-01", day(-40))]

    # Without a chip the export is the whole filtered list again.
    click_chip(driver, "overdue")
    other = folder / "all"
    other.mkdir()
    reset_toast(driver)
    click_text(driver, ".action-bar button", "导出 Excel")
    save_dialog_into(app, other)
    assert wait_toast(driver, timeout=60) == ("success", "导出成功")
    sheet = openpyxl.load_workbook(next(other.iterdir()))["计量器具台账"]
    assert sheet.max_row == len(LEDGER) + 1


# ----------------------------------------------------------------------------- the form's computed next date

def open_add(driver):
    click_text(driver, ".action-bar button", "+ 新增")
    wait_for(driver, "return document.getElementById('formModal').classList.contains('active')")


def next_date(driver):
    return driver.execute_script("""
        const hint = document.getElementById('fieldNextDateAuto');
        return [document.getElementById('fieldNextDate').value, getComputedStyle(hint).display !== 'none'];""")


@pytest.mark.parametrize("last, cycle, expected", [
    ("2024-01-05", "365", "2025-01-04"),
    ("2024-02-29", "365", "2025-02-28"),
    ("2023-12-31", "1", "2024-01-01"),
    ("2024-01-31", "29", "2024-02-29"),
    ("2024-01-05", "0", ""),
    ("2024-01-05", "-5", ""),
    ("", "365", ""),
    ("9999-12-01", "31", ""),  # past the last date the field can show
])
def test_the_form_computes_the_next_date(driver, last, cycle, expected):
    open_add(driver)
    type_into(driver, "fieldCycle", cycle)
    set_value(driver, "fieldLastDate", last, events=True)
    assert next_date(driver) == [expected, expected != ""]
    press_escape(driver)


def test_the_computed_date_follows_its_inputs_and_is_saved_as_shown(driver):
    seed(driver, [])
    show_page(driver, 1)
    open_add(driver)
    type_into(driver, "fieldName", "自动日期")
    type_into(driver, "fieldCode", "A-1")
    set_value(driver, "fieldLastDate", "2024-01-05", events=True)
    assert next_date(driver) == ["", False]
    type_into(driver, "fieldCycle", "180")
    assert next_date(driver) == ["2024-07-03", True]
    assert driver.find_element(By.ID, "fieldNextDateAuto").text == "按周期自动计算"
    screenshot(driver, "due-form")
    type_into(driver, "fieldCycle", "30")  # still the form's own value: computed again
    assert next_date(driver) == ["2024-02-04", True]
    assert toast_after(driver, lambda: click_text(driver, "#formModal .modal-footer button", "保存")) == \
        ("success", "新增成功")
    assert all_meters(driver)[0]["next_calibration_date"] == "2024-02-04"


def test_the_form_never_overwrites_a_typed_or_stored_date(driver):
    seed(driver, [meter(name="有日期", code="S-1", cycle_days=30, last_calibration_date="2024-01-05",
                        next_calibration_date="2024-03-01"),
                  meter(name="非标日期", code="S-2", cycle_days=30, last_calibration_date="2024-01-05",
                        next_calibration_date="待定"),
                  meter(name="没日期", code="S-3", cycle_days=30, last_calibration_date="2024-01-05")])
    show_page(driver, 1)

    # Typed by the user: kept through later changes of the last date and the cycle.
    open_add(driver)
    set_value(driver, "fieldNextDate", "2030-01-01", events=True)
    set_value(driver, "fieldLastDate", "2024-01-05", events=True)
    type_into(driver, "fieldCycle", "10")
    assert next_date(driver) == ["2030-01-01", False]
    # Typed over a computed one: the user's from then on.
    set_value(driver, "fieldNextDate", "", events=True)
    type_into(driver, "fieldCycle", "20")
    assert next_date(driver) == ["2024-01-25", True]
    set_value(driver, "fieldNextDate", "2024-02-02", events=True)
    type_into(driver, "fieldCycle", "40")
    assert next_date(driver) == ["2024-02-02", False]
    press_escape(driver)

    # Stored: kept; and the record opened and saved unchanged keeps its empty date.
    for code, shown, stored in [("S-1", "2024-03-01", "2024-03-01"), ("S-2", "", "待定"), ("S-3", "", "")]:
        row_button(driver, code, "编辑").click()
        wait_for(driver, "return document.getElementById('formModal').classList.contains('active')")
        assert next_date(driver) == [shown, False]
        if code == "S-3":
            assert toast_after(driver, lambda: click_text(driver, "#formModal .modal-footer button", "保存")) == \
                ("success", "修改成功")
            assert [m for m in all_meters(driver) if m["code"] == code][0]["next_calibration_date"] == ""
            continue
        set_value(driver, "fieldLastDate", "2024-06-01", events=True)
        type_into(driver, "fieldCycle", "90")
        assert next_date(driver) == [shown, False]
        assert toast_after(driver, lambda: click_text(driver, "#formModal .modal-footer button", "保存")) == \
            ("success", "修改成功")
        record = [m for m in all_meters(driver) if m["code"] == code][0]
        assert (record["last_calibration_date"], record["cycle_days"], record["next_calibration_date"]) == \
            ("2024-06-01", 90, stored)
        show_page(driver, 1)
    assert not is_open(driver, "formModal")
