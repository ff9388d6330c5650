"""The page's frame end to end: login, navigation between the views, the toast, the dialogs and Escape."""

import pytest
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

from conftest import _wait_until, invoke, login
from page_helpers import (EMPTY_TEXT, call, click_text, ensure_logged_in, is_open, meter, numbered, page_info,
                          press_escape, press_search, screenshot, seed, set_value, show_page, style, table_rows,
                          toast_after, type_into, wait_for)

DIALOGS = ["formModal", "pwdModal", "confirmOverlay", "updateModal"]


def visible(driver, element_id):
    return driver.find_element(By.ID, element_id).is_displayed()


def toast_on_top(driver):
    """True when the toast is the element hit at its own centre, i.e. nothing covers it."""
    return driver.execute_script("""
        const t = document.getElementById('toast');
        const r = t.getBoundingClientRect();
        return document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2) === t;""")


# ----------------------------------------------------------------------------- login

def test_before_login_only_the_login_box_shows_focused_and_nothing_was_asked(fresh_app):
    driver = fresh_app().driver
    screenshot(driver, "login")
    assert visible(driver, "loginOverlay") and not visible(driver, "app")
    assert driver.execute_script("return document.activeElement.id") == "loginPassword"
    assert driver.find_element(By.CSS_SELECTOR, ".login-btn").text == "登 录"
    assert driver.execute_script("return document.querySelector('.login-btn').textContent") == "登 录"
    assert not visible(driver, "loginError")
    # The list has not been asked for: it still holds what the page was loaded with.
    assert driver.find_element(By.ID, "pageInfo").get_attribute("textContent") == "共 0 条"
    assert driver.execute_script("return currentRows.length") == 0
    # Escape over the login box changes nothing visible.
    press_escape(driver)
    assert visible(driver, "loginOverlay") and not visible(driver, "app")
    # A toast shows above the login overlay.
    driver.execute_script("showToast('提示', 'info')")
    assert toast_on_top(driver)  # a fresh app: no earlier toast can hide this one


@pytest.mark.parametrize("submit", ["enter", "button"])
def test_the_right_password_opens_the_list(fresh_app, password, submit):
    driver = fresh_app().driver
    field = driver.find_element(By.ID, "loginPassword")
    field.send_keys(password)
    if submit == "enter":
        field.send_keys(Keys.ENTER)
    else:
        driver.find_element(By.CSS_SELECTOR, ".login-btn").click()
    wait_for(driver, "return document.getElementById('loginOverlay').style.display === 'none'")
    assert driver.execute_script("return document.getElementById('app').classList.contains('active')")
    # loadData ran: an empty ledger reports 0 pages.
    wait_for(driver, "return document.getElementById('pageInfo').textContent === '共 0 条，第 1 / 0 页'")
    assert table_rows(driver) == [[EMPTY_TEXT]]
    assert visible(driver, "listPage") and not visible(driver, "helpPage") and not visible(driver, "companyPage")
    assert driver.execute_script("return document.querySelector('.nav-right .active').id") == "navList"
    screenshot(driver, "list-empty")


def test_a_wrong_password_shows_the_error_empties_and_refocuses_the_field(fresh_app, password):
    driver = fresh_app().driver
    field = driver.find_element(By.ID, "loginPassword")
    for typed in ["000000", " " + password, ""]:  # nothing is trimmed; the empty password is asked too
        field.send_keys(typed + Keys.ENTER)
        wait_for(driver, "return getComputedStyle(document.getElementById('loginError')).display !== 'none'")
        wait_for(driver, "return document.getElementById('loginPassword').value === ''")
        assert driver.execute_script("return document.activeElement.id") == "loginPassword"
        assert visible(driver, "loginOverlay") and not visible(driver, "app")
    assert driver.find_element(By.ID, "loginError").text == "密码错误，请重试"
    screenshot(driver, "login-wrong")
    assert login(driver, password)


# ----------------------------------------------------------------------------- navigation

VIEWS = {"navList": "listPage", "navHelp": "helpPage", "navCompany": "companyPage"}


def test_exactly_one_view_and_one_navigation_button_are_active(driver, password):
    ensure_logged_in(driver, password)
    for nav in ["navHelp", "navCompany", "navList", "navCompany", "navHelp", "navList"]:
        driver.find_element(By.ID, nav).click()
        shown = [view for view in VIEWS.values() if visible(driver, view)]
        active = driver.execute_script(
            "return [...document.querySelectorAll('.nav-right button.active')].map(b => b.textContent)")
        assert shown == [VIEWS[nav]]
        assert active == [driver.find_element(By.ID, nav).text]


def test_switching_views_keeps_rows_filters_and_page_without_asking_again(driver, password):
    ensure_logged_in(driver, password)
    seed(driver, numbered(45))
    show_page(driver, 2)
    set_value(driver, "filterName", "器具4")  # typed, not yet searched
    rows_before, info_before = table_rows(driver), page_info(driver)
    # A record added behind the page's back shows only when the page asks again.
    call(driver, "add_meter", {"data": meter(name="新来的", code="NEW-1")})
    for nav in ["navHelp", "navCompany", "navList"]:
        driver.find_element(By.ID, nav).click()
    assert table_rows(driver) == rows_before
    assert page_info(driver) == info_before == "共 45 条，第 2 / 3 页"
    assert driver.find_element(By.ID, "filterName").get_attribute("value") == "器具4"
    assert driver.execute_script("return currentPage") == 2
    set_value(driver, "filterName", "")
    press_search(driver)
    assert page_info(driver) == "共 46 条，第 1 / 3 页"
    assert table_rows(driver)[0][1] == "新来的"


# ----------------------------------------------------------------------------- toast

def test_each_toast_schedules_its_own_reset_which_hides_whatever_shows(driver):
    facts = driver.execute_script("""
        const scheduled = [];
        const realTimeout = window.setTimeout;
        window.setTimeout = (fn, ms) => { scheduled.push([fn, ms]); return 0; };
        const toast = document.getElementById('toast');
        const seen = [];
        try {
            showToast('第一条', 'success');
            seen.push([toast.className, toast.textContent, getComputedStyle(toast).backgroundColor]);
            showToast('<b>第二条</b> & 更多', 'error');
            seen.push([toast.className, toast.textContent, getComputedStyle(toast).backgroundColor]);
            const markup = toast.innerHTML;
            scheduled[0][0]();  // the first toast's reset, 500 ms after the second one showed
            seen.push([toast.className, getComputedStyle(toast).display]);
            showToast('第三条', 'info');
            seen.push([toast.className, getComputedStyle(toast).backgroundColor]);
            return { delays: scheduled.map(s => s[1]), seen, markup };
        } finally {
            window.setTimeout = realTimeout;
            toast.className = 'toast';
        }""")
    assert facts["delays"] == [2500, 2500, 2500]
    assert facts["seen"] == [
        ["toast success", "第一条", "rgb(15, 157, 88)"],
        ["toast error", "<b>第二条</b> & 更多", "rgb(229, 57, 53)"],
        ["toast", "none"],
        ["toast info", "rgb(26, 115, 232)"],
    ]
    assert facts["markup"] == "&lt;b&gt;第二条&lt;/b&gt; &amp; 更多"


def test_a_toast_shows_above_every_dialog(driver, password):
    ensure_logged_in(driver, password)
    try:
        for dialog in DIALOGS:
            # Shown and looked at in one go, so that no earlier toast's reset can hide it in between.
            on_top = driver.execute_script("document.getElementById(arguments[0]).classList.add('active');"
                                           "showToast('在最上面', 'success');"
                                           "const t = document.getElementById('toast');"
                                           "const r = t.getBoundingClientRect();"
                                           "return document.elementFromPoint(r.left + r.width / 2,"
                                           "                                 r.top + r.height / 2) === t;", dialog)
            assert on_top, dialog
    finally:
        driver.execute_script("arguments[0].forEach(id => document.getElementById(id).classList.remove('active'));"
                              "document.getElementById('toast').className = 'toast';", DIALOGS)


# ----------------------------------------------------------------------------- dialogs and Escape

def test_escape_closes_every_dialog_at_once(driver, password):
    ensure_logged_in(driver, password)
    driver.execute_script("arguments[0].forEach(id => document.getElementById(id).classList.add('active'));",
                          DIALOGS)
    press_escape(driver)
    assert [d for d in DIALOGS if is_open(driver, d)] == []


def test_each_dialog_opened_from_its_button_closes_with_escape_and_covers_the_page(driver, password):
    ensure_logged_in(driver, password)
    seed(driver, [meter(name="压力表", code="P-1")])
    show_page(driver, 1)
    openers = [
        ("formModal", lambda: click_text(driver, ".action-bar button", "+ 新增")),
        ("pwdModal", lambda: click_text(driver, ".nav-right button", "修改密码")),
        ("confirmOverlay", lambda: driver.find_element(By.CSS_SELECTOR, "#tableBody .btn-danger").click()),
        ("updateModal", lambda: click_text(driver, ".nav-right button", "检查更新")),
    ]
    for dialog, open_it in openers:
        open_it()
        wait_for(driver, "return document.getElementById(arguments[0]).classList.contains('active')", dialog)
        # The dimmed background takes every click beside the box.
        hit = driver.execute_script("return document.elementFromPoint(5, 300).id")
        assert hit == dialog
        driver.execute_script("document.elementFromPoint(5, 300).click()")
        assert is_open(driver, dialog)
        press_escape(driver)
        assert not is_open(driver, dialog)
    assert call(driver, "get_meters", {"params": {}})["total"] == 1  # Escape on the question deleted nothing


def test_the_confirmation_lies_above_an_open_dialog(driver, password):
    ensure_logged_in(driver, password)
    try:
        driver.execute_script("document.getElementById('formModal').classList.add('active');"
                              "document.getElementById('confirmOverlay').classList.add('active');")
        box = driver.find_element(By.CSS_SELECTOR, ".confirm-box").rect
        hit = driver.execute_script("return document.elementFromPoint(arguments[0], arguments[1]).closest('.confirm-box') !== null",
                                    box["x"] + 10, box["y"] + 10)
        assert hit
    finally:
        press_escape(driver)


# ----------------------------------------------------------------------------- look

LOOK = [
    ("body", "background-color", "rgb(240, 242, 245)"),
    ("body", "color", "rgb(51, 51, 51)"),
    (".top-header", "height", "56px"),
    (".top-header", "background-color", "rgb(26, 115, 232)"),
    (".logo", "font-size", "18px"),
    ("#navList", "border-top-color", "rgb(255, 255, 255)"),
    ("#navList", "background-color", "rgba(255, 255, 255, 0.25)"),
    ("#navHelp", "background-color", "rgba(255, 255, 255, 0.15)"),
    (".nav-right button.nav-update", "background-color", "rgba(255, 255, 255, 0.1)"),
    (".nav-right button.nav-update", "font-size", "12px"),
    (".main-content", "padding-left", "24px"),
    (".filter-bar", "border-radius", "8px"),
    (".filter-item label", "color", "rgb(136, 136, 136)"),
    ("#filterName", "width", "150px"),
    ("#filterDateStart", "width", "130px"),
    (".btn-primary", "background-color", "rgb(26, 115, 232)"),
    (".btn-success", "background-color", "rgb(15, 157, 88)"),
    (".btn-warning", "background-color", "rgb(244, 180, 0)"),
    (".btn-default", "background-color", "rgb(245, 245, 245)"),
    (".data-table th", "background-color", "rgb(250, 250, 250)"),
    (".data-table th", "white-space", "nowrap"),
    (".data-table th:first-child", "width", "50px"),
    (".pagination", "background-color", "rgb(250, 250, 250)"),
    ("#formModal .modal-box", "width", "700px"),
    ("#pwdModal .modal-box", "width", "380px"),
    ("#updateModal .modal-box", "width", "460px"),
    ("#updateBody", "min-height", "120px"),
    (".modal-overlay", "z-index", "1000"),
    (".confirm-overlay", "z-index", "2000"),
    (".login-overlay", "z-index", "9999"),
    (".toast", "z-index", "99999"),
    (".login-box", "width", "380px"),
    (".form-group .required", "color", "rgb(229, 57, 53)"),
]


def test_the_shared_look(driver, password):
    ensure_logged_in(driver, password)
    driver.find_element(By.ID, "navList").click()
    ActionChains(driver).move_to_element(driver.find_element(By.CSS_SELECTOR, ".logo")).perform()

    def wrong():
        return [(sel, prop, style(driver, sel, prop)[0], want) for sel, prop, want in LOOK
                if style(driver, sel, prop)[0] != want]

    # Hover transitions take their time, longer on a busy machine.
    try:
        _wait_until(lambda: not wrong(), 10, 0.1, "the look to settle")
    except TimeoutError:
        pass
    assert wrong() == []


def test_the_header_buttons_in_order(driver, password):
    ensure_logged_in(driver, password)
    labels = [b.text for b in driver.find_elements(By.CSS_SELECTOR, ".nav-right button")]
    assert labels == ["台账列表", "使用说明", "Venkara", "修改密码", "检查更新"]
    assert driver.find_element(By.CSS_SELECTOR, ".logo").text == "Orvessa"
    assert driver.title == "Orvessa"
    assert driver.execute_script("return document.documentElement.lang") == "zh-CN"
    icon = driver.execute_script("return document.querySelector('link[rel=icon]').href")
    assert icon.startswith("data:image/svg+xml,") and "%234A90D9" in icon and "rx='6'" in icon


def test_markup_in_a_failure_message_shows_as_text(driver, password):
    """Errors reach the toast as text: a rejected save shows the code it names literally."""
    ensure_logged_in(driver, password)
    code = "<img src=x onerror=\"window.__owned=1\">"
    seed(driver, [meter(name="甲", code=code)])
    show_page(driver, 1)
    click_text(driver, ".action-bar button", "+ 新增")
    type_into(driver, "fieldName", "乙")
    type_into(driver, "fieldCode", code)
    toast = toast_after(driver, lambda: click_text(driver, "#formModal .modal-footer button", "保存"))
    assert toast == ("error", f"操作失败: 编号 '{code}' 已存在，请勿重复添加")
    assert driver.execute_script("return document.querySelector('#toast img') === null && !window.__owned")
    press_escape(driver)
    assert invoke(driver, "get_meters", {"params": {"code": code}})["value"]["total"] == 1
