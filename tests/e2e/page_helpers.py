"""Helpers shared by the page's end-to-end tests: records, the ledger behind the page, and what the page shows."""

import os
import pathlib
import subprocess
import tempfile
import time

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

from conftest import App, _wait_until, _xdotool, accept_dialog, invoke, login

FIELDS = ["name", "type", "model", "code", "precision_val", "specification", "department", "location",
          "cycle_days", "last_calibration_date", "next_calibration_date", "result", "conclusion"]

EMPTY_TEXT = "暂无数据，请点击「新增」添加计量器具，或通过「导入 Excel」批量导入"
SCREENSHOTS = pathlib.Path(os.environ.get("ORVESSA_SCREENSHOTS", tempfile.gettempdir())) / "orvessa-page-shots"


def meter(**values):
    """A MeterInput with every key; unspecified texts empty, cycle 0, conclusion 合格."""
    record = {key: "" for key in FIELDS}
    record["cycle_days"] = 0
    record["conclusion"] = "合格"
    record.update(values)
    return record


def call(driver, name, args=None):
    """A command that must succeed; its value."""
    result = invoke(driver, name, args)
    assert result.get("ok"), f"{name} failed: {result}"
    return result.get("value")


def all_meters(driver, **filters):
    """Every stored record, newest first."""
    return call(driver, "get_meters", {"params": dict(page=1, pageSize=999999, **filters)})["data"]


def clear_ledger(driver):
    # Every state: the default list leaves scrapped instruments out.
    for record in all_meters(driver, state="all"):
        call(driver, "delete_meter", {"id": record["id"]})


def seed(driver, records):
    """Replaces the ledger with these records, inserted in order (the last one is the newest)."""
    clear_ledger(driver)
    if records:
        call(driver, "import_meters", {"dataList": records})
    return all_meters(driver)


def numbered(count, prefix="器具", **values):
    return [meter(name=f"{prefix}{i}", code=f"{prefix}-{i:04d}", **values) for i in range(1, count + 1)]


def ensure_logged_in(driver, password):
    if driver.find_element(By.ID, "loginOverlay").is_displayed():
        assert login(driver, password)


def wait_for(driver, script, *args, timeout=15, what=None):
    """Waits until a script returns something truthy and answers it."""
    return _wait_until(lambda: driver.execute_script(script, *args), timeout, 0.05, what or script)


def page_info(driver):
    return driver.find_element(By.ID, "pageInfo").text


def show_page(driver, page=1):
    """Reloads the list at a page (as a page button does) and waits until it shows."""
    driver.execute_script("currentPage = arguments[0]; window.__loaded = false;"
                          "loadData().then(() => { window.__loaded = true; });", page)
    wait_for(driver, "return window.__loaded === true;", what="the list to load")


def press_search(driver):
    """Presses 查询 and waits for the answer to be rendered."""
    driver.execute_script("document.getElementById('pageInfo').textContent = '';")
    click_text(driver, ".filter-actions button", "查询")
    wait_for(driver, "return document.getElementById('pageInfo').textContent !== '';", what="the search")


def table_rows(driver):
    """The body rows as lists of cell texts (the empty row gives one cell)."""
    return driver.execute_script("""
        return [...document.querySelectorAll('#tableBody tr')].map(
            tr => [...tr.cells].map(td => td.textContent));""")


def page_buttons(driver):
    """The pagination buttons as (label, disabled, active)."""
    return [tuple(b) for b in driver.execute_script("""
        return [...document.querySelectorAll('#pageBtns button')].map(
            b => [b.textContent, b.disabled, b.classList.contains('active')]);""")]


def click_text(driver, selector, text):
    for element in driver.find_elements(By.CSS_SELECTOR, selector):
        if element.text == text:
            element.click()
            return element
    raise AssertionError(f"no {selector} reading {text!r}")


def row_button(driver, code, label):
    """The 编辑 or 删除 button of the table row showing this code (column 5)."""
    for row in driver.find_elements(By.CSS_SELECTOR, "#tableBody tr"):
        cells = row.find_elements(By.TAG_NAME, "td")
        if len(cells) == 15 and cells[4].text == code:
            return [b for b in cells[14].find_elements(By.TAG_NAME, "button") if b.text == label][0]
    raise AssertionError(f"no row with code {code!r}")


# Every toast shown is recorded: a toast can be hidden early by the reset that an earlier toast scheduled (no reset
# is ever cancelled), so looking at the toast itself may miss one under load.
_RECORD_TOASTS = """
window.__toasts = [];
if (!window.__toastObserver) {
  const toast = document.getElementById('toast');
  window.__toastObserver = new MutationObserver(records => {
    if (records.some(r => r.attributeName === 'class') && toast.className !== 'toast') {
      window.__toasts.push([toast.className.replace('toast ', ''), toast.textContent]);
    }
  });
  window.__toastObserver.observe(toast, { attributes: true, attributeFilter: ['class'] });
}
"""


def reset_toast(driver):
    """Forgets the toasts shown so far; wait_toast then answers the next one."""
    driver.execute_script(_RECORD_TOASTS)


def wait_toast(driver, timeout=30):
    """The (type, text) of the first toast shown since reset_toast."""
    try:
        return tuple(wait_for(driver, "return window.__toasts.length > 0 && window.__toasts[0];",
                              timeout=timeout, what="a toast"))
    except TimeoutError:
        state = driver.execute_script("""
            return { focus: document.activeElement && document.activeElement.id,
                     open: [...document.querySelectorAll('.active')].map(e => e.id || e.className),
                     info: document.getElementById('pageInfo').textContent };""")
        raise TimeoutError(f"no toast within {timeout} s; page state {state}") from None


def toast_after(driver, action, timeout=30):
    reset_toast(driver)
    action()
    return wait_toast(driver, timeout)


def no_toast_for(driver, seconds):
    """True when no toast is shown during the next seconds (after reset_toast)."""
    time.sleep(seconds)
    return driver.execute_script("return window.__toasts.length === 0;")


def is_open(driver, element_id):
    return driver.execute_script("return document.getElementById(arguments[0]).classList.contains('active');",
                                 element_id)


def press_escape(driver):
    ActionChains(driver).send_keys(Keys.ESCAPE).perform()


def set_value(driver, element_id, value, events=False):
    """Puts a value into a field; with events, fires input and change as typing or picking would."""
    driver.execute_script("""
        const el = document.getElementById(arguments[0]);
        el.value = arguments[1];
        if (arguments[2]) { el.dispatchEvent(new Event('input', {bubbles: true}));
                            el.dispatchEvent(new Event('change', {bubbles: true})); }""",
                          element_id, value, events)


def type_into(driver, element_id, text):
    field = driver.find_element(By.ID, element_id)
    field.clear()
    if text:
        field.send_keys(text)


def style(driver, selector, *properties, pseudo=None):
    """Computed style values of the first element matching selector."""
    return driver.execute_script("""
        const el = document.querySelector(arguments[0]);
        const cs = getComputedStyle(el, arguments[2]);
        return arguments[1].map(p => cs.getPropertyValue(p));""", selector, list(properties), pseudo)


def screenshot(driver, name):
    SCREENSHOTS.mkdir(parents=True, exist_ok=True)
    time.sleep(0.3)  # let transitions settle
    path = SCREENSHOTS / f"{name}.png"
    driver.get_screenshot_as_file(str(path))
    return path


# ----------------------------------------------------------------------------- native dialogs

def _focused_dialog(app, title):
    window = _wait_until(lambda: _xdotool("search", "--all", "--onlyvisible", "--pid", str(app.pid), "--name",
                                          f"^{title}$", check=False).split(), 20, 0.1, f"the {title} dialog")[-1]
    _xdotool("windowfocus", "--sync", window, check=False)
    time.sleep(0.3)
    return window


def close_stray_dialogs(app):
    """Escapes a file dialog that a failed test left open, so that it cannot take the next test's keys."""
    for title in ["打开文件", "保存文件"]:
        for window in _xdotool("search", "--all", "--onlyvisible", "--pid", str(app.pid), "--name", f"^{title}$",
                               check=False).split():
            _xdotool("windowfocus", "--sync", window, check=False)
            _xdotool("key", "--window", window, "Escape", check=False)
            time.sleep(0.3)


def save_dialog_into(app, folder):
    """Keeps the proposed file name and saves it into folder (the folder typed in front of the name)."""
    window = _focused_dialog(app, "保存文件")
    _xdotool("key", "--window", window, "--clearmodifiers", "Home")
    _xdotool("type", "--delay", "5", str(folder).rstrip("/") + "/")
    time.sleep(0.2)
    accept_dialog(app, window, "保存文件")


# ----------------------------------------------------------------------------- apps with their own environment

def app_with_env(display, binary, env, folder=None):
    """An App whose process gets extra environment variables (TZ, SSL_CERT_FILE): its WebKitWebDriver copies
    the environment when it starts and passes it on to the application."""
    saved = {key: os.environ.get(key) for key in env}
    os.environ.update(env)
    try:
        return App(display, binary, folder)
    finally:
        for key, value in saved.items():
            if value is None:
                os.environ.pop(key, None)
            else:
                os.environ[key] = value


def convert_with_libreoffice(csv_path, out_dir, target, column_formats=""):
    """Writes csv_path as a workbook of type target ("xlsx" or "xls") with LibreOffice; returns its path.

    The CSV is read as UTF-8, comma-separated, in the en-US locale; column_formats is LibreOffice's list of
    column/format pairs (e.g. "12/2" keeps column 12 as text)."""
    out_dir = pathlib.Path(out_dir)
    profile = out_dir / "lo-profile"
    env = dict(os.environ, HOME=str(out_dir / "lo-home"))
    options = f"CSV:44,34,76,1,{column_formats},1033"
    subprocess.run(["soffice", "--headless", f"-env:UserInstallation=file://{profile}", "--infilter=" + options,
                    "--convert-to", target, "--outdir", str(out_dir), str(csv_path)],
                   env=env, check=True, capture_output=True, timeout=180)
    result = out_dir / (pathlib.Path(csv_path).stem + "." + target)
    assert result.is_file(), f"LibreOffice wrote no {result}"
    return result


def ready_page(app, driver, password):
    """Where each page test starts: no file dialog left open, logged in, no modal, every filter empty."""
    close_stray_dialogs(app)
    ensure_logged_in(driver, password)
    press_escape(driver)
    for field in ["filterName", "filterDepartment", "filterCode", "filterDateStart", "filterDateEnd"]:
        set_value(driver, field, "")
