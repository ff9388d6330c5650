"""The update check end to end: the app asks a local HTTPS update server on localhost:18443 (the test build's update
host), trusting the test authority through SSL_CERT_FILE, and the update dialog shows what came back."""

import json
import os
import pathlib
import sys
import tempfile

import pytest
from selenium.webdriver.common.by import By

from conftest import App, invoke
from page_helpers import ensure_logged_in, wait_for

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "servers"))
from update_server import Reply, UpdateServer, make_pki  # noqa: E402

UPDATE_PORT = 18443
JSON = [("Content-Type", "application/json")]


@pytest.fixture(scope="module")
def pki():
    with tempfile.TemporaryDirectory(prefix="orvessa-update-pki-") as folder:
        yield make_pki(folder)


@pytest.fixture(scope="module")
def server(pki):
    _, cert, key = pki
    running = UpdateServer(cert, key, UPDATE_PORT)
    yield running
    running.stop()


@pytest.fixture(scope="module")
def update_app(display, binary, pki, server):
    """An app whose process trusts the test authority: its WebKitWebDriver starts with SSL_CERT_FILE set."""
    previous = os.environ.get("SSL_CERT_FILE")
    os.environ["SSL_CERT_FILE"] = pki[0]
    try:
        started = App(display, binary)
    finally:
        if previous is None:
            os.environ.pop("SSL_CERT_FILE", None)
        else:
            os.environ["SSL_CERT_FILE"] = previous
    yield started
    started.stop()


@pytest.fixture
def driver(update_app, password):
    ensure_logged_in(update_app.driver, password)
    update_app.driver.execute_script("closeUpdateModal();")
    return update_app.driver


def run_check(driver, expected_text):
    """Presses 检查更新 and waits until the dialog's body shows the expected text; answers the body."""
    driver.execute_script("document.getElementById('updateBody').textContent = '';")
    driver.find_element(By.CSS_SELECTOR, ".nav-update").click()
    wait_for(driver, "return document.getElementById('updateBody').textContent.includes(arguments[0]);",
             expected_text, timeout=30, what=f"the update dialog to show {expected_text!r}")
    assert driver.find_element(By.ID, "updateModal").is_displayed()
    return driver.find_element(By.ID, "updateBody")


def test_commands_answer_the_version_and_the_document_in_field_order(driver, server):
    server.reply = Reply(200, '{"download_url":"u","description":"d","version":"2.0.0","extra":[1]}', JSON)
    assert invoke(driver, "get_app_version") == {"ok": True, "value": "1.0.0"}
    result = invoke(driver, "check_update")
    assert result == {"ok": True, "value": {"version": "2.0.0", "description": "d", "download_url": "u"}}
    keys = driver.execute_async_script(
        "const done = arguments[0];"
        "window.__ORVESSA__.invoke('check_update').then((v) => done(Object.keys(v)), (e) => done(String(e)));")
    assert keys == ["version", "description", "download_url"]
    assert server.paths[-1] == "/uploads/version.json"


def test_a_newer_version_shows_its_description_as_text_and_a_trimmed_download_link(driver, server):
    document = {"version": "1.0.10", "description": "<b>修复</b>导入问题", "download_url": "  https://example.com/o.exe "}
    server.reply = Reply(200, json.dumps(document, ensure_ascii=False), JSON)
    body = run_check(driver, "发现新版本 v1.0.10")  # compared as text: "1.0.10" > "1.0.0"
    assert "<b>修复</b>导入问题" in body.text
    assert not body.find_elements(By.TAG_NAME, "b")
    link = body.find_element(By.LINK_TEXT, "前往下载")
    assert link.get_attribute("href") == "https://example.com/o.exe"
    assert driver.find_element(By.ID, "versionDisplay").get_attribute("textContent") == "v1.0.0"


def test_the_same_version_is_up_to_date(driver, server):
    server.reply = Reply(500, '["1.0.0","说明","https://example.com/o.exe"]', JSON)  # any status is read
    body = run_check(driver, "已是最新版本")
    assert "当前版本：v1.0.0" in body.text


def test_a_gbk_document_is_decoded_by_its_charset(driver, server):
    document = '{"version":"2.0","description":"修复问题","download_url":"https://e.example/x"}'
    server.reply = Reply(200, document.encode("gbk"), [("Content-Type", "application/json; charset=gbk")])
    body = run_check(driver, "发现新版本 v2.0")
    assert "修复问题" in body.text


def test_an_error_page_shows_the_failure_with_the_readers_message_and_the_pages_start(driver, server):
    page = "<html>\n<body>" + "页面不存在" * 60 + "</body></html>"
    server.reply = Reply(404, page, [("Content-Type", "text/html; charset=utf-8")])
    body = run_check(driver, "检查更新失败")
    error = driver.find_element(By.CSS_SELECTOR, "#updateBody .update-error").get_attribute("textContent")
    assert error == "JSON解析失败: expected value at line 1 column 1。服务器返回(前200字): " + page[:200]
    assert "当前版本：v1.0.0" in body.text


def test_a_missing_field_names_it(driver, server):
    server.reply = Reply(200, '{"version":"3.0","description":"d"}', JSON)
    run_check(driver, "检查更新失败")
    error = driver.find_element(By.CSS_SELECTOR, "#updateBody .update-error").get_attribute("textContent")
    assert error.startswith("JSON解析失败: missing field `download_url` at line 1 column 35")


def test_no_response_is_a_network_failure(driver, server):
    server.reply = Reply(close=True)
    body = run_check(driver, "检查更新失败")
    error = driver.find_element(By.CSS_SELECTOR, "#updateBody .update-error").get_attribute("textContent")
    assert error.startswith("网络请求失败: ")
    assert "当前版本：v1.0.0" in body.text
