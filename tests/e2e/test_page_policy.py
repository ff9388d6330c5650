"""The page's script policy end to end: only the scripts the executable carries run; markup that reaches the
document by any path runs nothing; the page's actions are wired without inline handlers."""

import html.parser
import time

import pytest
from selenium.webdriver.common.by import By

from conftest import ROOT
from page_helpers import ensure_logged_in, meter, numbered, seed, show_page, table_rows, wait_for

# Listens for the policy's reports, so that a test can tell a blocked script from one that merely failed.
_WATCH = """
window.__ran = [];
window.__violations = [];
if (!window.__policyWatch) {
  window.__policyWatch = true;
  document.addEventListener('securitypolicyviolation', e => window.__violations.push(e.violatedDirective));
}
"""

_REPORT = "return { ran: window.__ran, violations: window.__violations };"


def watch(driver):
    driver.execute_script(_WATCH)


def report(driver):
    """What ran and what the policy refused, once the policy has reported (and a moment for late timers)."""
    wait_for(driver, "return window.__violations.length > 0;", timeout=5, what="the policy's report")
    time.sleep(0.3)
    return driver.execute_script(_REPORT)


# Each injection would set a mark in window.__ran if its script ran.
INJECTIONS = {
    "script element": """
        const s = document.createElement('script');
        s.textContent = 'window.__ran.push("script")';
        document.body.appendChild(s);""",
    "script from markup": """
        document.body.insertAdjacentHTML('beforeend', '<div id="x-host"></div>');
        document.getElementById('x-host').appendChild(
            document.createRange().createContextualFragment('<script>window.__ran.push("markup")<\\/script>'));""",
    "inline onclick": """
        const b = document.createElement('button');
        b.setAttribute('onclick', 'window.__ran.push("onclick")');
        document.body.appendChild(b);
        b.click();""",
    "onerror in markup": """
        document.body.insertAdjacentHTML('beforeend', '<img src="nothing-here.png" onerror="window.__ran.push(1)">');""",
    "javascript link": """
        const a = document.createElement('a');
        a.href = 'javascript:window.__ran.push("link")';
        document.body.appendChild(a);
        a.click();""",
    "data script": """
        const s = document.createElement('script');
        s.src = 'data:text/javascript,window.__ran.push("data")';
        document.body.appendChild(s);""",
    "string to code": """
        try { eval('window.__ran.push("eval")'); } catch (e) { /* refused */ }
        try { new Function('window.__ran.push("function")')(); } catch (e) { /* refused */ }
        setTimeout('window.__ran.push("timer")');""",
}


@pytest.mark.parametrize("kind", list(INJECTIONS))
def test_injected_script_does_not_run(driver, kind):
    watch(driver)
    before = driver.execute_script("return document.body.children.length;")
    try:
        driver.execute_script(INJECTIONS[kind])
        result = report(driver)
    finally:
        driver.execute_script("while (document.body.children.length > arguments[0]) "
                              "document.body.lastElementChild.remove();", before)
    assert result["ran"] == []
    assert result["violations"], "the policy should have reported the refusal"
    assert driver.execute_script("return location.href") == "orvessa://app/index.html"


def test_a_record_value_that_reaches_markup_runs_nothing(driver, password):
    ensure_logged_in(driver, password)
    value = '<img src="x.png" onerror="window.__ran.push(\'record\')"><script>window.__ran.push("s")</script>'
    seed(driver, [meter(name=value, code="XSS-1", result=value)])
    show_page(driver, 1)
    assert table_rows(driver)[0][1] == value  # shown as text, as ever
    watch(driver)
    # Were the value ever inserted as markup by mistake, its handler still could not run.
    driver.execute_script("""
        const r = currentRows[0];
        document.getElementById('tableBody').insertAdjacentHTML('beforeend', '<tr><td>' + r.name + '</td></tr>');""")
    assert report(driver)["ran"] == []
    show_page(driver, 1)


class _Scan(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.scripts, self.handlers = [], []

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "script":
            self.scripts.append(attrs)
        self.handlers += [(tag, name) for name in attrs if name.startswith("on")]


def test_the_page_file_holds_no_inline_script():
    scan = _Scan()
    scan.feed((ROOT / "dist/index.html").read_text(encoding="utf-8"))
    assert scan.handlers == []
    assert scan.scripts == [{"type": "module", "src": "assets/js/main.js"}]


def test_every_action_the_page_shows_is_wired(driver, password):
    """Header, dialogs, row and page buttons, and the update dialog's own buttons: each data-action names a page
    function and no element carries an inline handler."""
    ensure_logged_in(driver, password)
    seed(driver, numbered(25, prefix="策略"))
    show_page(driver, 1)
    driver.execute_script("checkUpdate();")
    wait_for(driver, "return document.getElementById('updateModal').classList.contains('active');")
    actions = driver.execute_script("""
        return [...document.querySelectorAll('[data-action]')].map(e => [e.dataset.action,
                                                                      typeof window[e.dataset.action]]);""")
    names = {name for name, _ in actions}
    assert {"openEditModal", "confirmDelete", "goPage", "closeUpdateModal", "doLogin", "saveForm"} <= names
    assert [a for a in actions if a[1] != "function"] == []
    assert driver.execute_script("""
        return [...document.querySelectorAll('*')].filter(e => e.getAttributeNames().some(n => n.startsWith('on')))
                                                  .map(e => e.outerHTML);""") == []
    driver.execute_script("closeUpdateModal();")


# The names that automation, the tests and the benchmarks call from the page's global scope.
PAGE_FUNCTIONS = [
    "invoke", "h", "showToast", "doLogin", "showList", "showHelp", "showCompany", "closeConfirm", "confirmCallback",
    "loadData", "renderTable", "renderPagination", "goPage", "search", "resetFilter", "confirmDelete",
    "openAddModal", "openEditModal", "closeFormModal", "clearForm", "getFormData", "saveForm", "importExcel",
    "normalizeDate", "exportExcel", "changePassword", "closePwdModal", "doChangePassword", "checkUpdate",
    "closeUpdateModal", "pageWindow", "isNewerVersion", "parseLeadingInt", "rowToItem",
]


def test_the_page_functions_and_state_keep_their_global_names(driver, password):
    ensure_logged_in(driver, password)
    assert driver.execute_script("return arguments[0].filter(n => typeof window[n] !== 'function');",
                                 PAGE_FUNCTIONS) == []
    assert driver.execute_script("return fieldMap['周期(天)'];") == "cycle_days"
    seed(driver, numbered(45, prefix="状态"))
    # Writing a state name is writing the page's state: the next load uses it.
    show_page(driver, 3)
    assert driver.execute_script("return [currentPage, pageSize, totalPages, totalCount, currentRows.length];") == \
        [3, 20, 3, 45, 5]
    assert table_rows(driver)[0][0] == "41"
    driver.execute_script("confirmDelete(currentRows[0].id);")
    assert driver.execute_script("return deleteTargetId === currentRows[0].id;")
    driver.execute_script("closeConfirm();")
    driver.find_element(By.CSS_SELECTOR, "#tableBody tr:first-child button.btn-primary").click()
    wait_for(driver, "return document.getElementById('formModal').classList.contains('active');")
    assert driver.execute_script("return editingId === currentRows[0].id;")
    driver.execute_script("closeFormModal(); openAddModal();")
    assert driver.execute_script("return editingId;") is None
    driver.execute_script("closeFormModal();")
