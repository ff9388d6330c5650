"""The password and update dialogs and the help and maker pages, end to end."""

import http.server
import json
import sqlite3
import ssl
import subprocess
import threading

import pytest
from selenium.webdriver.common.by import By

from conftest import invoke, login
from page_helpers import (app_with_env, click_text, ensure_logged_in, is_open, press_escape,
                          screenshot, set_value, style, toast_after, type_into, wait_for)

UPDATE_PORT = 18443  # the test build's update host is localhost:18443


@pytest.fixture(autouse=True)
def logged_in(driver, password):
    ensure_logged_in(driver, password)
    press_escape(driver)


def open_password_dialog(driver):
    click_text(driver, ".nav-right button", "修改密码")
    wait_for(driver, "return document.getElementById('pwdModal').classList.contains('active')")


def fill_passwords(driver, old, new, confirm):
    for field, text in [("oldPwd", old), ("newPwd", new), ("confirmPwd", confirm)]:
        type_into(driver, field, text)


def submit_passwords(driver):
    return toast_after(driver, lambda: click_text(driver, "#pwdModal .modal-footer button", "确认修改"))


def update_view(driver):
    """The update dialog's body as the texts of its blocks, and the link (text, href) if there is one."""
    return driver.execute_script("""
        const body = document.getElementById('updateBody');
        const view = body.firstElementChild;
        const link = body.querySelector('a');
        return { blocks: view ? [...view.children].filter(e => e.tagName !== 'A').map(e => e.textContent) : [],
                 link: link && [link.textContent, link.getAttribute('href'), link.className],
                 title: document.getElementById('updateTitle').textContent,
                 footer: [...document.getElementById('updateFooter').children].map(b => b.textContent) };""")


# ----------------------------------------------------------------------------- password dialog

@pytest.mark.parametrize("old, new, confirm, message", [
    ("", "abcd", "abcx", "请填写完整密码信息"),        # an empty field is reported first
    ("old", "", "", "请填写完整密码信息"),
    ("old", "abcd", "", "请填写完整密码信息"),
    ("old", "abcd", "abce", "两次输入的新密码不一致"),
    ("old", "abc", "abc", "新密码长度不能少于4位"),
    ("old", "abcd ", "abcd", "两次输入的新密码不一致"),   # nothing is trimmed
])
def test_password_checks_in_order(driver, password, old, new, confirm, message):
    open_password_dialog(driver)
    fill_passwords(driver, old, new, confirm)
    assert submit_passwords(driver) == ("error", message)
    assert is_open(driver, "pwdModal")
    assert invoke(driver, "verify_password", {"pwd": password})["value"] is True


def test_opening_empties_the_fields(driver):
    for field in ["oldPwd", "newPwd", "confirmPwd"]:
        set_value(driver, field, "left over")
    open_password_dialog(driver)
    assert driver.execute_script("return ['oldPwd', 'newPwd', 'confirmPwd'].map(id => document.getElementById(id)"
                                 ".value + '/' + document.getElementById(id).type)") == ["/password"] * 3
    screenshot(driver, "password-dialog")


def test_a_wrong_current_password_keeps_the_dialog_and_fields(driver, password):
    open_password_dialog(driver)
    fill_passwords(driver, "not-it", "abcd", "abcd")
    assert submit_passwords(driver) == ("error", "当前密码错误")
    assert is_open(driver, "pwdModal")
    assert driver.execute_script("return document.getElementById('oldPwd').value") == "not-it"
    assert invoke(driver, "verify_password", {"pwd": password})["value"] is True


def test_changing_the_password(driver, password):
    new = "新密码四"  # four characters, Chinese ones count as one each
    open_password_dialog(driver)
    fill_passwords(driver, password, new, new)
    assert submit_passwords(driver) == ("success", "密码修改成功")
    assert not is_open(driver, "pwdModal")
    try:
        assert invoke(driver, "verify_password", {"pwd": new})["value"] is True
        assert invoke(driver, "verify_password", {"pwd": password})["value"] is False
    finally:
        open_password_dialog(driver)
        fill_passwords(driver, new, password, password)  # the same password again is allowed too
        assert submit_passwords(driver) == ("success", "密码修改成功")
    assert invoke(driver, "verify_password", {"pwd": password})["value"] is True


def test_a_rejected_change_shows_its_message_and_keeps_the_dialog(app, driver, password):
    open_password_dialog(driver)
    fill_passwords(driver, password, "abcdef", "abcdef")
    blocker = sqlite3.connect(app.db_path, timeout=1)
    try:
        blocker.execute("BEGIN IMMEDIATE")  # the app's write waits its 5 s and fails
        kind, text = submit_passwords(driver)
    finally:
        blocker.rollback()
        blocker.close()
    assert kind == "error"
    assert text.startswith("修改密码失败: 密码修改失败: "), text
    assert "locked" in text, text
    assert is_open(driver, "pwdModal")
    assert [driver.find_element(By.ID, f).get_attribute("value") for f in ("oldPwd", "newPwd", "confirmPwd")] == \
        [password, "abcdef", "abcdef"]
    assert invoke(driver, "verify_password", {"pwd": password})["value"] is True
    press_escape(driver)


# ----------------------------------------------------------------------------- version comparison

@pytest.mark.parametrize("remote, current, newer", [
    ("1.10.0", "1.9.0", True), ("1.0.10", "1.0.9", True), ("2.0", "1.9.9", True), ("1.0.1", "1.0", True),
    ("1.0.0", "1.0.0", False), ("1.0", "1.0.0", False), ("1.0.0", "1.0", False), ("1.0.0.0", "1.0.0", False),
    ("1.9.0", "1.10.0", False), ("0.9", "1.0.0", False), ("", "1.0.0", False), (None, "1.0.0", False),
    ("01.0.0", "1.0.0", False), ("1.0.0-beta", "1.0.0", True), ("1.0.a", "1.0.9", True),
    ("10", "9", True), ("99999999999999999999.0", "99999999999999999998.9", True),
])
def test_is_newer_version(driver, remote, current, newer):
    assert driver.execute_script("return isNewerVersion(arguments[0], arguments[1])", remote, current) is newer


# ----------------------------------------------------------------------------- update dialog

def test_an_unreachable_update_server_shows_the_failure_view(driver):
    driver.execute_script("document.getElementById('versionDisplay').textContent = 'vX'")
    click_text(driver, ".nav-right button", "检查更新")
    wait_for(driver, "return document.getElementById('updateModal').classList.contains('active')")
    wait_for(driver, "return document.querySelector('#updateBody .update-failed') !== null", timeout=60)
    view = update_view(driver)
    assert view["title"] == "检查更新" and view["footer"] == ["关闭"]
    failed, error, current = view["blocks"]
    assert failed == "检查更新失败" and current == "当前版本：v1.0.0"
    assert error != ""
    assert style(driver, "#updateBody .update-error", "color", "font-size") == ["rgb(204, 204, 204)", "13px"]
    assert driver.find_element(By.ID, "versionDisplay").get_attribute("textContent") == "v1.0.0"
    screenshot(driver, "update-failed")
    click_text(driver, "#updateFooter button", "关闭")
    assert not is_open(driver, "updateModal")


@pytest.fixture(scope="module")
def certificate(tmp_path_factory):
    folder = tmp_path_factory.mktemp("update-server")
    cert, key = folder / "cert.pem", folder / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key), "-out",
                    str(cert), "-days", "2", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"], check=True, capture_output=True)
    return cert, key


@pytest.fixture(scope="module")
def update_server(certificate):
    """An HTTPS server on the test build's update port answering the version document in `document`."""
    state = {"document": b"{}"}

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            body = state["document"] if self.path == "/uploads/version.json" else b"not here"
            self.send_response(200 if self.path == "/uploads/version.json" else 404)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    http.server.ThreadingHTTPServer.allow_reuse_address = True
    server = http.server.ThreadingHTTPServer(("127.0.0.1", UPDATE_PORT), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(*certificate)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield state
    server.shutdown()
    server.server_close()


@pytest.fixture(scope="module")
def trusting_app(display, binary, password, certificate, update_server):
    app = app_with_env(display, binary, {"SSL_CERT_FILE": str(certificate[0])})
    try:
        assert login(app.driver, password)
        yield app
    finally:
        app.stop()


OWNED = "<img src=x onerror=\"window.__owned=1\">"


@pytest.mark.parametrize("document, blocks, link", [
    ({"version": "1.0.1", "description": "<b>修复</b> 若干问题", "download_url": " https://example.com/d?a=1&b=2 "},
     ["⚠", "发现新版本 v1.0.1", "<b>修复</b> 若干问题"], ["前往下载", "https://example.com/d?a=1&b=2", "btn btn-primary"]),
    ({"version": "1.10.0", "download_url": "http://example.com/x"},
     ["⚠", "发现新版本 v1.10.0", ""], ["前往下载", "http://example.com/x", "btn btn-primary"]),
    ({"version": "2.0", "description": "无链接"}, ["⚠", "发现新版本 v2.0", "无链接"], None),
    ({"version": "2.0", "download_url": "javascript:window.__owned=1"}, ["⚠", "发现新版本 v2.0", ""], None),
    ({"version": "2.0", "download_url": "file:///etc/passwd"}, ["⚠", "发现新版本 v2.0", ""], None),
    ({"version": "2.0", "download_url": "not a url"}, ["⚠", "发现新版本 v2.0", ""], None),
    ({"version": OWNED}, ["⚠", "发现新版本 v" + OWNED, ""], None),
    ({"version": "1.0.0", "download_url": "https://example.com/"}, ["✓", "已是最新版本", "当前版本：v1.0.0"], None),
    ({"version": "1.0", "description": "同一版本"}, ["✓", "已是最新版本", "当前版本：v1.0.0"], None),
    ({"version": "0.9.9"}, ["✓", "已是最新版本", "当前版本：v1.0.0"], None),
    ({"version": "", "download_url": "https://example.com/"}, ["✓", "已是最新版本", "当前版本：v1.0.0"], None),
])
def test_update_views(trusting_app, update_server, document, blocks, link):
    driver = trusting_app.driver
    # The native side answers only a document with all three members; an empty one stands for "none".
    update_server["document"] = json.dumps(dict({"description": "", "download_url": ""}, **document)).encode()
    press_escape(driver)
    driver.execute_script("document.getElementById('updateBody').textContent = ''")
    click_text(driver, ".nav-right button", "检查更新")
    wait_for(driver, "return document.querySelector('#updateBody .update-view') !== null", timeout=60)
    view = update_view(driver)
    assert view["blocks"] == blocks
    assert view["link"] == link
    assert driver.execute_script("return window.__owned === undefined && "
                                 "document.querySelector('#updateBody img, #updateBody b') === null")
    screenshot(driver, "update-" + ("new" if blocks[0] == "⚠" else "current") + ("-link" if link else ""))


def test_the_download_link_closes_the_dialog(trusting_app, update_server):
    driver = trusting_app.driver
    update_server["document"] = json.dumps({"version": "9.0.0", "description": "",
                                             "download_url": "https://example.com/"}).encode()
    press_escape(driver)
    click_text(driver, ".nav-right button", "检查更新")
    wait_for(driver, "return document.querySelector('#updateBody a') !== null", timeout=60)
    # Stop the browser from following it here; the dialog's own handler still runs.
    driver.execute_script("document.addEventListener('click', e => e.preventDefault(), {capture: true, once: true});"
                          "document.querySelector('#updateBody a').click();")
    assert not is_open(driver, "updateModal")
    assert update_view(driver)["link"][0] == "前往下载"  # the last view stays, hidden


# ----------------------------------------------------------------------------- help and maker pages

def test_help_page(driver):
    driver.find_element(By.ID, "navHelp").click()
    page = driver.find_element(By.ID, "helpPage")
    headings = [h.text for h in page.find_elements(By.CSS_SELECTOR, "h2, h3")]
    assert headings == ["软件使用说明", "一、系统概述", "二、基本功能", "三、筛选查询", "四、分页规则", "五、数据安全",
                        "六、校准记录", "七、器具状态", "八、操作日志", "九、标签、送检计划与到期提醒"]
    paragraphs = [p.text for p in page.find_elements(By.TAG_NAME, "p")]
    assert paragraphs == [
        "Orvessa是一款单机版计量器具台账管理工具，基于 WebKitGTK + SQLite 构建，数据独立存储在本地文件夹，"
        "与浏览器缓存完全隔离，清理浏览器缓存不会影响数据安全。",
        "每页固定显示 20 条数据，底部显示总数据条数和当前页码，支持上一页/下一页翻页。",
        "每件器具都可以保存历次检定、校准的记录和证书。在表格中点击某行数据的「校准」按钮，打开该器具的校准记录窗口："
        "上方是历次记录（最新的在前），下方是登记表单。",
        "每件器具都处于三种状态之一：在用、封存或报废。新增的器具默认为在用。",
        "台账的每一次改动都自动记入操作日志：新增、修改、删除记录，导入和撤销导入，恢复备份，器具状态变更，"
        "校准记录的新增、修改、删除，证书的附加和移除，修改密码和设置变更。修改记录时逐项记下字段的原值和新值；"
        "密码本身从不记入。点击顶部「操作日志」按钮查看。",
        "台账可以打印成贴在器具上的状态标签和每月的送检计划，到期日期可以导入日历，系统也会在桌面上提醒到期的器具。"]
    lists = [[li.text for li in ul.find_elements(By.TAG_NAME, "li")] for ul in page.find_elements(By.TAG_NAME, "ul")]
    assert lists[0][0] == "新增：点击顶部「新增」按钮，填写计量器具信息后保存。"
    assert [item.split("：")[0] for item in lists[0]] == ["新增", "编辑", "删除", "导入 Excel", "导出 Excel"]
    assert lists[0][4].endswith("数据库为空时导出模板，可填写后导入。")
    assert lists[1] == ["支持按器具名称、部门、编号进行模糊搜索。", "支持按待校准日期起止区间筛选。",
                        "点击「查询」按钮触发筛选，点击「清空」按钮重置所有筛选条件并刷新列表。"]
    assert lists[2] == ["数据库文件位于程序文件夹内 data/meter.db（安装版位于 ~/.local/share/orvessa/meter.db），"
                        "与浏览器缓存完全隔离。",
                        "直接复制 data/meter.db 文件即可完成全量数据备份。", "删除浏览器缓存、重装浏览器不会影响数据。"]
    assert [c.text for c in page.find_elements(By.TAG_NAME, "code")] == [
        "data/meter.db", "~/.local/share/orvessa/meter.db", "data/meter.db"]
    assert [item.split("：")[0] for item in lists[3]] == ["登记记录", "修改与删除", "证书文件", "周期建议"]
    assert [item.split("：")[0] for item in lists[4]] == ["在用", "封存", "报废", "状态按钮", "修改状态"]
    assert [item.split("：")[0] for item in lists[5]] == ["查询", "不可修改", "链式校验", "导出"]
    assert "「日志校验通过（N 条）」" in lists[5][2] and "红色的「日志链在第 N 条处断开」" in lists[5][2]
    assert "不会修复" in lists[5][2] and "没有修改或删除日志的功能" in lists[5][1]
    assert [item.split("：")[0] for item in lists[6]] == ["打印标签", "扫码查找", "送检计划", "导出日历", "到期提醒"]
    assert "「N 台计量器具已超期，M 台将在 D 天内到期」" in lists[6][4] and "（默认为下个月）" in lists[6][2]
    assert len(page.find_elements(By.TAG_NAME, "strong")) == 23
    assert page.find_element(By.CSS_SELECTOR, ".version-info").text.startswith("当前版本：v")
    assert style(driver, "#helpPage h2", "color", "font-size") == ["rgb(26, 115, 232)", "20px"]
    screenshot(driver, "help")


def test_the_version_line_reads_the_initial_text_before_any_check(fresh_app, password):
    driver = fresh_app().driver
    assert login(driver, password)
    driver.find_element(By.ID, "navHelp").click()
    assert driver.find_element(By.CSS_SELECTOR, "#helpPage .version-info").text == "当前版本：v1.0.0"


def test_maker_page(driver):
    driver.find_element(By.ID, "navCompany").click()
    page = driver.find_element(By.ID, "companyPage")
    assert page.get_attribute("class") == "help-page company-page active"
    assert page.find_element(By.CSS_SELECTOR, ".company-hero h2").text == "Venkara"
    assert page.find_element(By.CSS_SELECTOR, ".company-hero .company-tagline").text != ""
    cards = page.find_elements(By.CSS_SELECTOR, ".company-services .service-card")
    assert len(cards) == 4
    for card in cards:
        assert 2 <= len(card.find_element(By.CSS_SELECTOR, ".service-icon").text) <= 3
        assert card.find_element(By.TAG_NAME, "h3").text and card.find_element(By.TAG_NAME, "p").text
    assert page.find_element(By.CSS_SELECTOR, ".company-contact h3").text == "联系我们"
    items = page.find_elements(By.CSS_SELECTOR, ".contact-info .contact-item")
    assert [i.find_element(By.CSS_SELECTOR, ".contact-label").text for i in items] == ["网址", "电话", "手机", "邮箱"]
    link = items[0].find_element(By.TAG_NAME, "a")
    assert link.get_attribute("target") == "_blank" and "example.com" in link.get_attribute("href")
    assert items[3].text.endswith("@example.com")
    assert style(driver, ".company-hero", "background-image")[0].startswith("linear-gradient(135deg")
    assert style(driver, ".service-icon", "width", "height", "background-color") == \
        ["48px", "48px", "rgb(26, 115, 232)"]
    screenshot(driver, "maker")
    driver.find_element(By.ID, "navList").click()
