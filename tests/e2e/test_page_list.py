"""The ledger list end to end: page buttons and their window, sequence numbers, filters, cells and delete."""

import sqlite3

import pytest
from selenium.webdriver.common.by import By

from conftest import _xdotool
from page_helpers import (EMPTY_TEXT, all_meters, click_text, ensure_logged_in, is_open, meter, numbered,
                          page_buttons, page_info, press_escape, press_search, row_button, screenshot, seed,
                          set_value, show_page, style, table_rows, toast_after, wait_for)


@pytest.fixture(autouse=True)
def logged_in(driver, password):
    ensure_logged_in(driver, password)
    set_filters(driver)


def set_filters(driver, name="", department="", code="", start="", end=""):
    for field, value in [("filterName", name), ("filterDepartment", department), ("filterCode", code),
                         ("filterDateStart", start), ("filterDateEnd", end)]:
        set_value(driver, field, value)


def click_page(driver, label):
    """Presses a page button and waits until the list shows the page it went to."""
    before = page_info(driver)
    click_text(driver, "#pageBtns button", label)
    wait_for(driver, "return document.getElementById('pageInfo').textContent !== arguments[0]", before)


def window_of(buttons):
    numbers = [int(label) for label, _, _ in buttons[1:-1]]
    return numbers[0], numbers[-1]


# ----------------------------------------------------------------------------- the page window

@pytest.mark.parametrize("current, total, window", [
    (1, 10, [1, 7]), (4, 10, [1, 7]), (5, 10, [2, 8]), (6, 10, [3, 9]), (9, 10, [4, 10]), (10, 10, [4, 10]),
    (1, 5, [1, 5]), (3, 5, [1, 5]), (5, 5, [1, 5]), (1, 2, [1, 2]), (2, 7, [1, 7]), (7, 7, [1, 7]),
    (1, 8, [1, 7]), (8, 8, [2, 8]), (50, 100, [47, 53]), (97, 100, [94, 100]), (4, 100, [1, 7]),
])
def test_page_window(driver, current, total, window):
    assert driver.execute_script("return pageWindow(arguments[0], arguments[1])", current, total) == window


def test_page_buttons_walk_through_ten_pages(driver):
    seed(driver, numbered(200))
    show_page(driver, 1)
    expected = {1: (1, 7), 4: (1, 7), 5: (2, 8), 8: (4, 10), 9: (4, 10), 10: (4, 10)}
    for target in [1, 4, 5, 8, 9]:
        if target != 1:
            click_page(driver, str(target))
        buttons = page_buttons(driver)
        assert window_of(buttons) == expected[target]
        assert [b for b in buttons if b[2]] == [(str(target), False, True)]
        assert buttons[0] == ("上一页", target == 1, False) and buttons[-1] == ("下一页", False, False)
        assert page_info(driver) == f"共 200 条，第 {target} / 10 页"
    click_page(driver, "下一页")
    buttons = page_buttons(driver)
    assert window_of(buttons) == (4, 10) and buttons[-1] == ("下一页", True, False)
    rows = table_rows(driver)
    # Newest first, numbered on from the pages before.
    assert [r[0] for r in rows] == [str(n) for n in range(181, 201)]
    assert rows[0][1] == "器具20" and rows[-1][1] == "器具1"
    screenshot(driver, "list-page-10")
    click_page(driver, "上一页")
    assert page_info(driver) == "共 200 条，第 9 / 10 页"


def test_disabled_and_out_of_range_pages_do_nothing(driver):
    seed(driver, numbered(30))
    show_page(driver, 1)
    driver.execute_script("document.getElementById('pageInfo').textContent = 'untouched'")
    click_text(driver, "#pageBtns button", "上一页")
    driver.execute_script("goPage(0); goPage(3); goPage(-1);")
    assert driver.execute_script("return currentPage") == 1
    assert page_info(driver) == "untouched"


@pytest.mark.parametrize("count, page, info, numbers, buttons", [
    (0, 1, "共 0 条，第 1 / 0 页", None, []),
    (7, 1, "共 7 条，第 1 / 1 页", list(range(1, 8)), []),
    (20, 1, "共 20 条，第 1 / 1 页", list(range(1, 21)), []),
    (45, 3, "共 45 条，第 3 / 3 页", list(range(41, 46)),
     [("上一页", False, False), ("1", False, False), ("2", False, False), ("3", False, True), ("下一页", True, False)]),
])
def test_counts_sequence_numbers_and_buttons(driver, count, page, info, numbers, buttons):
    seed(driver, numbered(count))
    show_page(driver, page)
    assert page_info(driver) == info
    rows = table_rows(driver)
    if numbers is None:
        assert rows == [[EMPTY_TEXT]]
        assert style(driver, "#tableBody .empty-row td", "text-align", "color") == ["center", "rgb(153, 153, 153)"]
    else:
        assert [r[0] for r in rows] == [str(n) for n in numbers]
    assert page_buttons(driver) == buttons


def test_a_filter_typed_before_a_page_button_applies_to_that_page(driver):
    seed(driver, numbered(120))
    show_page(driver, 5)
    set_filters(driver, code="器具-000")  # 器具-0001 to 器具-0009
    click_page(driver, "6")
    assert page_info(driver) == "共 9 条，第 6 / 1 页"
    assert table_rows(driver) == [[EMPTY_TEXT]]
    assert page_buttons(driver) == []
    press_search(driver)
    assert page_info(driver) == "共 9 条，第 1 / 1 页"
    assert [r[1] for r in table_rows(driver)] == [f"器具{i}" for i in range(9, 0, -1)]


# ----------------------------------------------------------------------------- filters

FILTER_LEDGER = [
    meter(name="压力表", department="计量室", code="P-001", next_calibration_date="2025-01-10"),
    meter(name="温度计", department="化验室", code="T-001", next_calibration_date="2025-03-01"),
    meter(name="精密压力表", department="计量室", code="P-002", next_calibration_date="2025-06-30"),
    meter(name="天平", department="仓库", code="B-001", next_calibration_date=""),
    meter(name="Manometer", department="计量 室", code="X 1", next_calibration_date="2026-01-01"),
]


@pytest.mark.parametrize("filters, names", [
    ({}, ["Manometer", "天平", "精密压力表", "温度计", "压力表"]),
    ({"name": "压力"}, ["精密压力表", "压力表"]),
    ({"name": "  压力\t"}, ["精密压力表", "压力表"]),              # blanks and tabs trimmed
    ({"name": "\u3000压力\u3000"}, ["精密压力表", "压力表"]),       # ideographic space trimmed
    ({"name": "manometer"}, ["Manometer"]),
    ({"department": " 计量室 "}, ["精密压力表", "压力表"]),
    ({"department": "计量 室"}, ["Manometer"]),                     # an inner blank stays
    ({"code": "P-"}, ["精密压力表", "压力表"]),
    ({"name": "压力", "code": "002"}, ["精密压力表"]),
    ({"start": "2025-03-01"}, ["Manometer", "精密压力表", "温度计"]),  # an empty date is left out
    ({"end": "2025-03-01"}, ["天平", "温度计", "压力表"]),            # an empty date sorts first
    ({"start": "2025-01-10", "end": "2025-06-30"}, ["精密压力表", "温度计", "压力表"]),
    ({"start": "2025-07-01", "end": "2025-01-01"}, []),
    ({"name": "压力", "start": "2025-02-01"}, ["精密压力表"]),
])
def test_filters(driver, filters, names):
    seed(driver, FILTER_LEDGER)
    show_page(driver, 1)
    set_filters(driver, **filters)
    press_search(driver)
    shown = [r[1] for r in table_rows(driver) if len(r) == 15]
    assert shown == names
    assert page_info(driver) == f"共 {len(names)} 条，第 1 / {1 if names else 0} 页"


def test_search_and_reset_go_to_page_one_and_reset_empties_every_filter(driver):
    seed(driver, numbered(50))
    show_page(driver, 3)
    set_filters(driver, name="器具", department="x", code="y", start="2025-01-01", end="2025-12-31")
    press_search(driver)
    assert page_info(driver) == "共 0 条，第 1 / 0 页"
    show_page(driver, 2)
    click_text(driver, ".filter-actions button", "清空")
    wait_for(driver, "return document.getElementById('pageInfo').textContent === '共 50 条，第 1 / 3 页'")
    values = driver.execute_script("return ['filterName', 'filterDepartment', 'filterCode', 'filterDateStart',"
                                   "'filterDateEnd'].map(id => document.getElementById(id).value)")
    assert values == [""] * 5


# ----------------------------------------------------------------------------- cells

def test_cells_show_every_value_as_text(driver):
    markup = '<img src=x onerror="window.__owned=1"><b>粗</b> &amp; \'单\' "双"'
    seed(driver, [
        meter(name=markup, type="T<", model="M>", code="C&1", precision_val="0.5级", specification="0-10",
              department="D", location="L", cycle_days=0, last_calibration_date="2024-01-05",
              next_calibration_date="2025-01-05", result="<i>正常</i>", conclusion="不合格"),
        meter(name="负周期", code="N-1", cycle_days=-5, conclusion=""),
        meter(name="待定的", code="N-2", cycle_days=365, conclusion="待定"),
        meter(name="带空格的", code="N-3", conclusion=" 不合格"),
        meter(name="合格的", code="N-4", conclusion="合格"),
    ])
    show_page(driver, 1)
    rows = table_rows(driver)
    assert rows[4][:14] == ["5", markup, "T<", "M>", "C&1", "0.5级", "0-10", "D", "L", "0", "2024-01-05",
                            "2025-01-05", "<i>正常</i>", "不合格"]
    # The conclusion as stored; only an empty one reads 合格.
    assert [(r[1], r[9], r[13]) for r in rows[:4]] == [
        ("合格的", "0", "合格"), ("带空格的", "0", " 不合格"), ("待定的", "365", "待定"), ("负周期", "-5", "合格")]
    assert driver.execute_script("return document.querySelectorAll('#tableBody img, #tableBody b, #tableBody i')"
                                 ".length") == 0
    assert driver.execute_script("return window.__owned === undefined")
    red = driver.find_elements(By.CSS_SELECTOR, "#tableBody td:nth-child(14) span")
    assert len(red) == 1 and red[0].text == "不合格"
    assert style(driver, "#tableBody td:nth-child(14) span", "color", "font-weight") == ["rgb(229, 57, 53)", "600"]
    # The row's buttons carry the id and nothing else.
    stored = {m["code"]: m["id"] for m in all_meters(driver)}
    handlers = driver.execute_script("return [...document.querySelectorAll('#tableBody tr')].map(tr => "
                                     "[...tr.querySelectorAll('button')].map(b => b.getAttributeNames().sort().join() "
                                     "=== 'class,data-action,data-id,type' && `${b.dataset.action}(${b.dataset.id})`))")
    assert handlers[4] == [f"calibrations({stored['C&1']})", f"openEditModal({stored['C&1']})",
                           f"confirmDelete({stored['C&1']})"]
    screenshot(driver, "list-cells")


NORMAL = None
RED = ["rgb(229, 57, 53)", "600"]
AMBER = ["rgb(245, 158, 11)", "600"]


@pytest.mark.parametrize("stored, shown, look", [
    ("合格", "合格", NORMAL),
    ("", "合格", NORMAL),
    ("不合格", "不合格", RED),
    ("停用", "停用", RED),
    ("准用", "准用", AMBER),
    ("准用 ", "准用 ", NORMAL),          # not the exact word: shown literally, unstyled
    ("<b>停用</b>", "<b>停用</b>", NORMAL),
])
def test_the_conclusion_cell_shows_the_stored_text(driver, stored, shown, look):
    seed(driver, [meter(name="器具", code="K-1", conclusion=stored)])
    show_page(driver, 1)
    assert table_rows(driver)[0][13] == shown
    spans = driver.find_elements(By.CSS_SELECTOR, "#tableBody td:nth-child(14) span")
    if look is None:
        assert spans == []
    else:
        assert len(spans) == 1 and style(driver, "#tableBody td:nth-child(14) span", "color", "font-weight") == look


# ----------------------------------------------------------------------------- delete

def delete_by_code(driver, code):
    row_button(driver, code, "删除").click()
    wait_for(driver, "return document.getElementById('confirmOverlay').classList.contains('active')")
    before = page_info(driver)
    kind, text = toast_after(driver, lambda: driver.find_element(By.ID, "confirmOkBtn").click())
    wait_for(driver, "return document.getElementById('pageInfo').textContent !== arguments[0]", before)
    return kind, text


@pytest.mark.parametrize("count, page, code, info_after", [
    (21, 2, "器具-0001", "共 20 条，第 1 / 1 页"),   # the only row of the last page: back one page
    (22, 2, "器具-0002", "共 21 条，第 2 / 2 页"),   # one of two rows: stays
    (41, 3, "器具-0001", "共 40 条，第 2 / 2 页"),
    (45, 2, "器具-0020", "共 44 条，第 2 / 3 页"),
    (1, 1, "器具-0001", "共 0 条，第 1 / 0 页"),     # the last record of the ledger: stays on page 1
])
def test_delete_steps_back_only_when_the_page_would_be_empty(driver, count, page, code, info_after):
    seed(driver, numbered(count))
    show_page(driver, page)
    assert delete_by_code(driver, code) == ("success", "删除成功")
    assert not is_open(driver, "confirmOverlay")
    assert page_info(driver) == info_after
    assert code not in [m["code"] for m in all_meters(driver)]
    if count == 1:
        assert table_rows(driver) == [[EMPTY_TEXT]]


def test_the_question_names_the_record_as_text_and_cancel_or_escape_keep_it(driver):
    name = '<b>压力表</b> "甲"'
    seed(driver, [meter(name=name, code="Q-1"), meter(name="乙", code="Q-2")])
    show_page(driver, 1)
    for close in [lambda: click_text(driver, ".confirm-actions button", "取消"), lambda: press_escape(driver)]:
        row_button(driver, "Q-1", "删除").click()
        wait_for(driver, "return document.getElementById('confirmOverlay').classList.contains('active')")
        assert driver.find_element(By.ID, "confirmTitle").text == "确认删除"
        assert driver.find_element(By.ID, "confirmMessage").get_attribute("textContent") == \
            f'确定要删除 "{name}" 吗？此操作不可恢复。'
        assert driver.execute_script("return document.querySelector('#confirmMessage b') === null")
        ok = driver.find_element(By.ID, "confirmOkBtn")
        assert (ok.text, ok.get_attribute("class")) == ("确定删除", "btn btn-danger")
        screenshot(driver, "confirm-delete")
        close()
        assert not is_open(driver, "confirmOverlay")
    assert len(all_meters(driver)) == 2
    assert page_info(driver) == "共 2 条，第 1 / 1 页"


def test_a_failed_delete_keeps_the_question_open_and_can_be_retried(app, driver):
    seed(driver, numbered(3))
    show_page(driver, 1)
    row_button(driver, "器具-0002", "删除").click()
    wait_for(driver, "return document.getElementById('confirmOverlay').classList.contains('active')")
    blocker = sqlite3.connect(app.db_path, timeout=1)
    try:
        blocker.execute("BEGIN IMMEDIATE")  # another writer holds the database
        kind, text = toast_after(driver, lambda: driver.find_element(By.ID, "confirmOkBtn").click())
    finally:
        blocker.rollback()
        blocker.close()
    assert kind == "error" and text.startswith("删除失败: 删除失败: ") and "locked" in text
    assert is_open(driver, "confirmOverlay")
    assert page_info(driver) == "共 3 条，第 1 / 1 页"
    kind, text = toast_after(driver, lambda: driver.find_element(By.ID, "confirmOkBtn").click())
    assert (kind, text) == ("success", "删除成功")
    wait_for(driver, "return document.getElementById('pageInfo').textContent === '共 2 条，第 1 / 1 页'")
    assert [m["code"] for m in all_meters(driver)] == ["器具-0003", "器具-0001"]


def test_a_narrow_window_scrolls_the_table_sideways_instead_of_clipping_it(app, driver):
    seed(driver, numbered(3, prefix="一个名字相当长的计量器具", specification="0-1.6MPa 精密型", location="A区 3号柜"))
    show_page(driver, 1)
    _xdotool("windowsize", "--sync", app.window, "700", "600")
    try:
        wait_for(driver, "return innerWidth === 700")
        sizes = driver.execute_script("""
            const main = document.querySelector('.main-content');
            return { scroll: main.scrollWidth, client: main.clientWidth,
                     wrapper: document.querySelector('.table-wrapper').offsetWidth,
                     table: document.querySelector('.data-table').offsetWidth };""")
        assert sizes["wrapper"] >= sizes["table"]
        assert sizes["scroll"] > sizes["client"]
        screenshot(driver, "list-narrow")
    finally:
        _xdotool("windowsize", "--sync", app.window, "1400", "900")
