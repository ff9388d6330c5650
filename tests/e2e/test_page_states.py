"""Instrument states on the page end to end: the form's state and reason, the badge in the list, the 已封存 and 已报废
chips with their counts and lists, how they combine with the due chips and 清空, and the export of a chosen state."""

import contextlib
import datetime
import sqlite3

import openpyxl
import pytest
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select

from page_helpers import (all_meters, call, click_text, is_open, meter, numbered, page_info, ready_page, reset_toast,
                          row_button, save_dialog_into, screenshot, seed, show_page, table_rows, toast_after,
                          type_into, wait_for, wait_toast)

TODAY = datetime.date.today()

STATE_CHIPS = {"封存": "stateSealed", "报废": "stateScrapped"}
DUE_CHIPS = {"overdue": "dueOverdue", "soon": "dueSoon", "nodate": "dueNoDate"}
ALL_CHIPS = list(DUE_CHIPS.values()) + list(STATE_CHIPS.values())


def day(offset):
    return (TODAY + datetime.timedelta(days=offset)).isoformat()


# code, name, next date, state given to it: two of each state, overdue, due soon and undated among them.
LEDGER = [
    ("S-01", "在用超期", day(-5), "在用"),
    ("S-02", "在用临期", day(3), "在用"),
    ("S-03", "在用无日期", "", "在用"),
    ("S-04", "封存超期", day(-9), "封存"),
    ("S-05", "封存临期", day(2), "封存"),
    ("S-06", "报废超期", day(-1), "报废"),
    ("S-07", "报废无日期", "", "报废"),
]
CODES = {state: [code for code, _, _, s in LEDGER if s == state] for state in ["在用", "封存", "报废"]}


@pytest.fixture(autouse=True)
def logged_in(app, driver, password):
    ready_page(app, driver, password)
    # A chip a failed test left chosen: pressed again, it lifts its filter.
    for chip in ALL_CHIPS:
        if driver.execute_script("return document.getElementById(arguments[0]).classList.contains('active');", chip):
            press_chip(driver, chip)


def ids_by_code(driver):
    return {m["code"]: m["id"] for m in all_meters(driver, state="all")}


def seed_ledger(driver, ledger=LEDGER):
    """The ledger with its states set through the native side; the list shown afresh."""
    seed(driver, [meter(name=name, code=code, department="计量室", next_calibration_date=next_date)
                  for code, name, next_date, _ in ledger])
    ids = ids_by_code(driver)
    for code, _, _, state in ledger:
        if state != "在用":
            call(driver, "set_meter_state", {"id": ids[code], "state": state, "reason": ""})
    show_page(driver, 1)


def after_load(driver, action):
    """Runs an action that reloads the list and waits until the list has been rendered again."""
    driver.execute_script("document.getElementById('pageInfo').textContent = '';")
    action()
    wait_for(driver, "return document.getElementById('pageInfo').textContent !== '';", what="the list to load")


def press_chip(driver, chip_id):
    after_load(driver, lambda: driver.find_element(By.ID, chip_id).click())


def chips(driver):
    """Every chip of the bar as [text, shown, chosen], due chips first."""
    return driver.execute_script("""
        return arguments[0].map(id => { const el = document.getElementById(id);
            return [el.textContent, el.offsetParent !== null, el.classList.contains('active')]; });""", ALL_CHIPS)


def state_chips(driver):
    return chips(driver)[3:]


def due_texts(driver):
    return [text for text, _, _ in chips(driver)[:3]]


def chosen(driver):
    return [chip for chip, (_, _, active) in zip(ALL_CHIPS, chips(driver)) if active]


def shown(driver):
    """The rows shown as (code, badge text or None), in the list's order."""
    return [tuple(row) for row in driver.execute_script("""
        return [...document.querySelectorAll('#tableBody tr')].filter(tr => tr.cells.length === 15).map(tr => {
            const badge = tr.cells[1].querySelector('.state-badge');
            return [tr.cells[4].textContent, badge ? badge.textContent : null]; });""")]


def shown_codes(driver):
    return sorted(code for code, _ in shown(driver))


def open_edit(driver, code):
    row_button(driver, code, "编辑").click()
    wait_for(driver, "return document.getElementById('formModal').classList.contains('active')")


def open_add(driver):
    click_text(driver, ".action-bar button", "+ 新增")
    wait_for(driver, "return document.getElementById('formModal').classList.contains('active')")


def choose_state(driver, state, reason=None):
    """Picks a state in the form and waits until the form has followed it (the reason field, the date note)."""
    # Focused first, as a person's click or tab does: WebKit compares a choice with the selection the list had when
    # it took the focus, and WebDriver's option click alone never focuses it.
    driver.execute_script("document.getElementById('fieldState').focus();")
    Select(driver.find_element(By.ID, "fieldState")).select_by_visible_text(state)
    wait_for(driver, """
        const chosen = document.getElementById('fieldState').value;
        const since = document.getElementById('fieldStateSince').textContent;
        return chosen === arguments[0] && document.getElementById('fieldStateReason').disabled === (chosen === '在用')
            && (since === '' || since.endsWith(chosen));""", state, what=f"the form to follow {state}")
    if reason is not None:
        type_into(driver, "fieldStateReason", reason)


def state_fields(driver):
    """The form's state fields: [state, reason, reason disabled, since note shown or '']."""
    return driver.execute_script("""
        const since = document.getElementById('fieldStateSince');
        return [document.getElementById('fieldState').value, document.getElementById('fieldStateReason').value,
                document.getElementById('fieldStateReason').disabled,
                getComputedStyle(since).display === 'none' ? '' : since.textContent];""")


def save(driver):
    """Presses 保存; its toast, once the list the save reloads has been rendered."""
    result = []
    after_load(driver, lambda: result.append(
        toast_after(driver, lambda: click_text(driver, "#formModal .modal-footer button", "保存"))))
    return result[0]


def stored_state(driver, code):
    return call(driver, "get_meter_state", {"id": ids_by_code(driver)[code]})


@contextlib.contextmanager
def states_refused(app):
    """Every write of a state fails in the database (the record's own table is untouched) until the block ends."""
    db = sqlite3.connect(app.db_path, timeout=10)
    try:
        for event in ["INSERT", "UPDATE", "DELETE"]:
            db.execute(f"CREATE TRIGGER refuse_{event.lower()} BEFORE {event} ON meter_states "
                       "BEGIN SELECT RAISE(ABORT, '状态被锁定'); END")
        db.commit()
        yield
    finally:
        for event in ["insert", "update", "delete"]:
            db.execute(f"DROP TRIGGER IF EXISTS refuse_{event}")
        db.commit()
        db.close()


# ----------------------------------------------------------------------------- the form, the badge and the counts

def test_states_set_in_the_form_show_in_the_list_and_leave_the_due_counts(driver):
    seed_ledger(driver, [(code, name, next_date, "在用") for code, name, next_date, _ in LEDGER])
    assert due_texts(driver) == ["已超期 3", "30 天内到期 2", "未设待校准日期 2"]
    assert [shown for _, shown, _ in state_chips(driver)] == [False, False]
    assert all(badge is None for _, badge in shown(driver))

    open_edit(driver, "S-04")
    assert state_fields(driver) == ["在用", "", True, ""]
    assert [o.text for o in Select(driver.find_element(By.ID, "fieldState")).options] == ["在用", "封存", "报废"]
    choose_state(driver, "封存", "  送检前封存 ")
    assert state_fields(driver) == ["封存", "  送检前封存 ", False, ""]
    screenshot(driver, "states-form")
    assert save(driver) == ("success", "修改成功")
    assert not is_open(driver, "formModal")
    assert stored_state(driver, "S-04") == {"state": "封存", "since": TODAY.isoformat(), "reason": "送检前封存"}

    for code, state in [("S-05", "封存"), ("S-06", "报废"), ("S-07", "报废")]:
        open_edit(driver, code)
        choose_state(driver, state)
        assert save(driver) == ("success", "修改成功")

    # Scrapped instruments leave the default list; sealed ones stay, with their badge.
    assert sorted(shown(driver)) == [("S-01", None), ("S-02", None), ("S-03", None), ("S-04", "封存"),
                                     ("S-05", "封存")]
    assert page_info(driver) == "共 5 条，第 1 / 1 页"
    assert state_chips(driver) == [["已封存 2", True, False], ["已报废 2", True, False]]
    # Only in-use instruments are due: S-01 overdue, S-02 soon, S-03 undated.
    assert due_texts(driver) == ["已超期 1", "30 天内到期 1", "未设待校准日期 1"]
    # Nor does a sealed row's date read as overdue.
    marks = dict(driver.execute_script("""
        return [...document.querySelectorAll('#tableBody tr')].map(tr =>
            [tr.cells[4].textContent, tr.cells[11].className]);"""))
    assert marks["S-01"] == "due-overdue" and marks["S-04"] == "" and marks["S-05"] == ""
    # The name keeps its cell; the badge follows it, small and grey.
    name_cell = driver.execute_script("""
        const td = [...document.querySelectorAll('#tableBody tr')].find(tr => tr.cells[4].textContent === 'S-04').cells[1];
        const badge = td.querySelector('.state-badge');
        const cs = getComputedStyle(badge);
        return [td.firstChild.textContent, td.lastChild === badge, cs.color, parseFloat(cs.fontSize)];""")
    assert name_cell[:3] == ["封存超期", True, "rgb(140, 140, 140)"]
    assert name_cell[3] < float(driver.execute_script(
        "return getComputedStyle(document.querySelector('#tableBody td')).fontSize;").rstrip("px"))
    screenshot(driver, "states-list")


def test_reason_and_date_are_kept_and_back_in_use_clears_them(driver):
    seed_ledger(driver)
    ids = ids_by_code(driver)
    call(driver, "set_meter_state", {"id": ids["S-04"], "state": "封存", "reason": "停产封存\n待启封"})

    open_edit(driver, "S-04")
    since = f"自 {TODAY.isoformat()} 起封存"
    assert state_fields(driver) == ["封存", "停产封存待启封", False, since]
    screenshot(driver, "states-form-since")
    # Saved untouched, the stored reason stays exactly as it was (the field cannot show its line break).
    assert save(driver) == ("success", "修改成功")
    assert stored_state(driver, "S-04")["reason"] == "停产封存\n待启封"

    # A new reason for the same state keeps the state's date.
    open_edit(driver, "S-04")
    type_into(driver, "fieldStateReason", "车间停产")
    assert save(driver) == ("success", "修改成功")
    assert stored_state(driver, "S-04") == {"state": "封存", "since": TODAY.isoformat(), "reason": "车间停产"}

    # The note names the stored state only; the reason rests while 在用 is chosen and keeps its text.
    open_edit(driver, "S-04")
    choose_state(driver, "报废")
    assert state_fields(driver) == ["报废", "车间停产", False, ""]
    choose_state(driver, "在用")
    assert state_fields(driver) == ["在用", "车间停产", True, ""]
    choose_state(driver, "封存")
    assert state_fields(driver) == ["封存", "车间停产", False, since]
    choose_state(driver, "在用")
    assert save(driver) == ("success", "修改成功")
    assert stored_state(driver, "S-04") == {"state": "在用", "since": "", "reason": ""}
    assert ("S-04", None) in shown(driver)
    assert state_chips(driver)[0] == ["已封存 1", True, False]

    # The record's own fields are saved with the state.
    open_edit(driver, "S-05")
    type_into(driver, "fieldResult", "外观良好")
    choose_state(driver, "报废", "量程漂移")
    assert save(driver) == ("success", "修改成功")
    record = [m for m in all_meters(driver, state="all") if m["code"] == "S-05"][0]
    assert record["result"] == "外观良好"
    assert stored_state(driver, "S-05")["reason"] == "量程漂移"
    assert state_chips(driver) == [["已封存 0", False, False], ["已报废 3", True, False]]

    # The next add starts in use, whatever the last opening showed.
    call(driver, "set_meter_state", {"id": ids["S-02"], "state": "报废", "reason": "旧的原因"})
    press_chip(driver, "stateScrapped")
    open_edit(driver, "S-02")
    assert state_fields(driver) == ["报废", "旧的原因", False, f"自 {TODAY.isoformat()} 起报废"]
    driver.find_element(By.CSS_SELECTOR, "#formModal .modal-close").click()
    open_add(driver)
    assert state_fields(driver) == ["在用", "", True, ""]
    driver.find_element(By.CSS_SELECTOR, "#formModal .modal-close").click()


@pytest.mark.parametrize("state, reason, listed", [
    ("在用", "", True),
    ("封存", "到货即封存", True),
    ("报废", "到货损坏", False),
])
def test_a_new_record_starts_in_the_state_chosen(driver, state, reason, listed):
    seed_ledger(driver, LEDGER[:2])
    open_add(driver)
    type_into(driver, "fieldName", "新器具")
    type_into(driver, "fieldCode", "NEW-1")
    choose_state(driver, state, reason or None)
    assert save(driver) == ("success", "新增成功")
    assert stored_state(driver, "NEW-1") == {"state": state, "since": "" if state == "在用" else TODAY.isoformat(),
                                             "reason": reason}
    assert len([m for m in all_meters(driver, state="all") if m["code"] == "NEW-1"]) == 1
    badge = None if state == "在用" else state
    assert (("NEW-1", badge) in shown(driver)) == listed


def test_unchanged_states_are_not_written_and_a_refused_one_keeps_the_form(app, driver):
    seed_ledger(driver)
    with states_refused(app):
        # Any write of a state would fail: these saves succeed only because they send none.
        open_edit(driver, "S-04")
        type_into(driver, "fieldResult", "复核")
        assert save(driver) == ("success", "修改成功")
        open_edit(driver, "S-01")
        assert save(driver) == ("success", "修改成功")

        # A refused state: the record's fields are saved, the form stays with what was chosen.
        open_edit(driver, "S-01")
        type_into(driver, "fieldResult", "待封存")
        choose_state(driver, "封存", "暂停使用")
        kind, text = save(driver)
        assert (kind, text.startswith("操作失败: "), "状态被锁定" in text) == ("error", True, True)
        assert is_open(driver, "formModal")
        assert state_fields(driver)[:2] == ["封存", "暂停使用"]
        assert [m for m in all_meters(driver) if m["code"] == "S-01"][0]["result"] == "待封存"
        assert stored_state(driver, "S-01")["state"] == "在用"

        # Added, then refused its state: the form now edits the new record.
        driver.find_element(By.CSS_SELECTOR, "#formModal .modal-close").click()
        open_add(driver)
        type_into(driver, "fieldName", "新封存")
        type_into(driver, "fieldCode", "NEW-2")
        choose_state(driver, "封存", "到货封存")
        kind, text = save(driver)
        assert kind == "error" and "状态被锁定" in text
        assert is_open(driver, "formModal")
        assert driver.find_element(By.ID, "formTitle").text == "编辑计量器具"
        assert ("NEW-2", None) in shown(driver)
    # Saving again sets the state of the one record added.
    assert save(driver) == ("success", "修改成功")
    assert [m["code"] for m in all_meters(driver, state="all")].count("NEW-2") == 1
    assert stored_state(driver, "NEW-2") == {"state": "封存", "since": TODAY.isoformat(), "reason": "到货封存"}


# ----------------------------------------------------------------------------- the chips

def test_each_state_chip_shows_its_instruments_and_清空_returns_to_the_default(driver):
    seed_ledger(driver)
    assert shown_codes(driver) == CODES["在用"] + CODES["封存"]
    assert state_chips(driver) == [["已封存 2", True, False], ["已报废 2", True, False]]
    look = driver.execute_script("""
        const [a, b] = ['dueNoDate', 'stateSealed'].map(id => getComputedStyle(document.getElementById(id)));
        return ['padding', 'border-radius', 'font-size', 'height'].map(p => [a.getPropertyValue(p), b.getPropertyValue(p)]);""")
    assert all(a == b for a, b in look), look

    for state, chip in STATE_CHIPS.items():
        press_chip(driver, chip)
        assert shown(driver) == [(code, state) for code in reversed(CODES[state])]
        assert page_info(driver) == f"共 {len(CODES[state])} 条，第 1 / 1 页"
        assert chosen(driver) == [chip]
        # The counts stay those of the whole ledger.
        assert due_texts(driver) == ["已超期 1", "30 天内到期 1", "未设待校准日期 1"]
        assert [text for text, _, _ in state_chips(driver)] == ["已封存 2", "已报废 2"]
        screenshot(driver, f"states-chip-{chip}")
        press_chip(driver, chip)  # again: back to the default list
        assert shown_codes(driver) == CODES["在用"] + CODES["封存"]
        assert chosen(driver) == []

    # The two state chips exclude each other.
    press_chip(driver, "stateSealed")
    press_chip(driver, "stateScrapped")
    assert chosen(driver) == ["stateScrapped"]
    assert shown_codes(driver) == CODES["报废"]

    # With the filter fields: AND.
    type_into(driver, "filterName", "无日期")
    after_load(driver, lambda: click_text(driver, ".filter-actions button", "查询"))
    assert shown(driver) == [("S-07", "报废")]

    # 清空: the fields emptied, no chip chosen, the default list.
    after_load(driver, lambda: click_text(driver, ".filter-actions button", "清空"))
    assert chosen(driver) == []
    assert driver.find_element(By.ID, "filterName").get_attribute("value") == ""
    assert shown_codes(driver) == CODES["在用"] + CODES["封存"]


# A due chip and a state chip are never chosen together: in-use instruments alone are due.
@pytest.mark.parametrize("first, then, chosen_after, codes", [
    ("stateScrapped", "dueOverdue", ["dueOverdue"], ["S-01"]),
    ("stateSealed", "dueSoon", ["dueSoon"], ["S-02"]),
    ("dueOverdue", "stateSealed", ["stateSealed"], ["S-04", "S-05"]),
    ("dueNoDate", "stateScrapped", ["stateScrapped"], ["S-06", "S-07"]),
])
def test_a_due_chip_and_a_state_chip_exclude_each_other(driver, first, then, chosen_after, codes):
    seed_ledger(driver)
    press_chip(driver, first)
    press_chip(driver, then)
    assert chosen(driver) == chosen_after
    assert shown_codes(driver) == codes


def test_the_due_chips_list_in_use_instruments_only(driver):
    seed_ledger(driver)
    for chip, codes in [("dueOverdue", ["S-01"]), ("dueSoon", ["S-02"]), ("dueNoDate", ["S-03"])]:
        press_chip(driver, chip)
        assert shown(driver) == [(code, None) for code in codes]
        press_chip(driver, chip)


def test_a_chip_whose_last_instrument_changes_state_gives_way_to_the_default_list(driver):
    seed_ledger(driver)
    press_chip(driver, "stateScrapped")
    for code in ["S-07", "S-06"]:
        open_edit(driver, code)
        assert state_fields(driver)[0] == "报废"
        choose_state(driver, "在用")
        assert save(driver) == ("success", "修改成功")
    # The chip is gone and so is its filter: the two instruments are back in the default list.
    assert state_chips(driver)[1] == ["已报废 0", False, False]
    assert chosen(driver) == []
    assert shown_codes(driver) == CODES["在用"] + CODES["封存"] + ["S-06", "S-07"]
    assert due_texts(driver) == ["已超期 2", "30 天内到期 1", "未设待校准日期 2"]


def test_a_state_list_pages_and_keeps_its_badges(driver):
    seed(driver, numbered(23, prefix="封存件") + numbered(3, prefix="在用件"))
    for record in all_meters(driver):
        if record["name"].startswith("封存件"):
            call(driver, "set_meter_state", {"id": record["id"], "state": "封存", "reason": ""})
    show_page(driver, 1)
    press_chip(driver, "stateSealed")
    assert page_info(driver) == "共 23 条，第 1 / 2 页"
    after_load(driver, lambda: click_text(driver, "#pageBtns button", "2"))
    assert page_info(driver) == "共 23 条，第 2 / 2 页"
    assert shown(driver) == [("封存件-0003", "封存"), ("封存件-0002", "封存"), ("封存件-0001", "封存")]
    assert [row[0] for row in table_rows(driver)] == ["21", "22", "23"]


# ----------------------------------------------------------------------------- the export

def export_rows(app, driver, folder):
    """Exports through 导出 Excel into folder; the workbook's data rows as (序号, 名称, 编号)."""
    folder.mkdir()
    reset_toast(driver)
    click_text(driver, ".action-bar button", "导出 Excel")
    save_dialog_into(app, folder)
    assert wait_toast(driver, timeout=60) == ("success", "导出成功")
    files = list(folder.iterdir())
    assert len(files) == 1
    rows = [[c.value for c in row] for row in openpyxl.load_workbook(files[0])["计量器具台账"].iter_rows()]
    assert rows[0][:5] == ["序号", "名称", "类型", "型号", "编号"]
    return [(r[0], r[1], r[4]) for r in rows[1:]]


def test_the_export_writes_the_chosen_state_only(app, driver, tmp_path):
    seed_ledger(driver)
    press_chip(driver, "stateScrapped")
    assert export_rows(app, driver, tmp_path / "scrapped") == [(1, "报废无日期", "S-07"), (2, "报废超期", "S-06")]
    press_chip(driver, "stateSealed")
    assert export_rows(app, driver, tmp_path / "sealed") == [(1, "封存临期", "S-05"), (2, "封存超期", "S-04")]
    # Without a chip: the default list, scrapped instruments left out.
    press_chip(driver, "stateSealed")
    assert sorted(code for _, _, code in export_rows(app, driver, tmp_path / "default")) == \
        CODES["在用"] + CODES["封存"]


# ----------------------------------------------------------------------------- the help page

def test_the_help_page_describes_the_states(driver):
    driver.find_element(By.ID, "navHelp").click()
    try:
        page = driver.find_element(By.ID, "helpPage")
        headings = [h.text for h in page.find_elements(By.CSS_SELECTOR, "h3")]
        assert headings[5:8] == ["六、校准记录", "七、器具状态", "八、操作日志"]
        section = driver.execute_script("""
            const h = [...document.querySelectorAll('#helpPage h3')].find(e => e.textContent === '七、器具状态');
            const out = [];
            for (let e = h.nextElementSibling; e && e.tagName !== 'H3' && !e.classList.contains('version-info');
                 e = e.nextElementSibling) out.push(e.innerText);
            return out.join('\\n');""")
        for words in ["在用", "封存", "报废", "不计入到期提醒", "不再显示在列表中", "校准记录都保留", "已封存 N",
                      "已报废 N", "清空", "导出 Excel", "编辑", "原因"]:
            assert words in section, words
        driver.execute_script("[...document.querySelectorAll('#helpPage h3')][6].scrollIntoView();")
        screenshot(driver, "states-help")
    finally:
        driver.find_element(By.ID, "navList").click()
