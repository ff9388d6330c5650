"""The start-up's check of the ledger file runs after the window shows: the login comes first, writes wait for the
check, and a damaged file is told by the page with the start-up's message while nothing can be written."""

import shutil
import sqlite3

import pytest

import conftest
from conftest import App, _wait_until, finish_invoke, invoke, login, new_app_folder, start_invoke
from page_helpers import meter, wait_for


def _ledger_folder(display, binary, rows=0):
    """A folder holding a ledger as the application leaves it (WAL, this version, its password row)."""
    first = App(display, binary)
    try:
        first.driver.quit()  # the window closes and the app ends, its journal folded back into the file
        _wait_until(lambda: conftest._pid_of(first.executable) is None, 30, 0.1, "the first app to end")
        folder = new_app_folder(binary)
        shutil.copytree(first.data_dir, folder / "data", ignore=shutil.ignore_patterns("backups", "*.lock"))
    finally:
        first.stop()
    if rows:
        db = sqlite3.connect(folder / "data" / "meter.db")
        db.execute("INSERT INTO meters (name, code) WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n "
                   f"WHERE i < {rows}) SELECT printf('器具 %d %.100c', i, 'x'), 'C-' || i FROM n")
        db.commit()
        db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
        db.close()
    return folder


def _start_in(monkeypatch, display, binary, folder):
    monkeypatch.setattr(conftest, "new_app_folder", lambda _: folder)
    return App(display, binary)


def test_the_login_shows_and_works_before_the_check_ends_and_writes_wait_for_it(
        monkeypatch, tmp_path, display, binary, password):
    folder = _ledger_folder(display, binary)
    hold = tmp_path / "hold"
    hold.write_text("")
    monkeypatch.setenv("ORVESSA_HOLD_STARTUP_CHECK", str(hold))
    app = _start_in(monkeypatch, display, binary, folder)
    try:
        driver = app.driver
        check = start_invoke(driver, "ledger_check")
        assert driver.find_element("id", "loginOverlay").is_displayed()
        assert login(driver, password)
        write = start_invoke(driver, "add_meter", {"data": meter(name="等待检查", code="W-1")})
        # The list reads meanwhile, and the page says why a change is not saved yet.
        wait_for(driver, "return document.getElementById('pageInfo').textContent.startsWith('共 0 条')")
        wait_for(driver, "const l = document.getElementById('busyLine'); "
                         "return l && !l.hidden && l.textContent.startsWith('正在检查台账文件');")
        calls = driver.execute_script("return window.__e2eCalls.map((c) => c.done);")
        assert calls[check] is False and calls[write] is False

        hold.unlink()
        assert finish_invoke(driver, check) == {"ok": True, "value": {"ok": True}}
        assert finish_invoke(driver, write)["ok"]
        wait_for(driver, "return document.getElementById('busyLine').hidden;")
        page = invoke(driver, "get_meters", {"params": {"code": "W-1"}})["value"]
        assert page["total"] == 1
    finally:
        app.stop()


def test_a_damaged_ledger_found_after_the_window_shows_the_start_up_message_and_takes_no_write(
        monkeypatch, display, binary):
    folder = _ledger_folder(display, binary, rows=3000)
    db_path = folder / "data" / "meter.db"
    db = sqlite3.connect(db_path)
    root = db.execute("SELECT rootpage FROM sqlite_master WHERE name='meters'").fetchone()[0]
    page_size = db.execute("PRAGMA page_size").fetchone()[0]
    db.close()
    with open(db_path, "r+b") as file:
        file.seek((root - 1) * page_size)
        assert file.read(1) == b"\x05", "the table's root must be an interior page"
        file.seek((root - 1) * page_size + 8)  # its right-child pointer
        file.write(b"\x7f\xff\xff\xff")
    before = db_path.read_bytes()

    app = _start_in(monkeypatch, display, binary, folder)
    try:
        driver = app.driver
        shown = wait_for(driver, "const v = document.getElementById('startupFailure'); "
                                 "return v && v.getClientRects().length > 0 && v.textContent;")
        message = driver.find_element("id", "startupFailureText").text
        assert shown.startswith("Orvessa 无法启动")
        assert message.startswith("数据库初始化失败: 数据库文件已损坏: ")
        assert "（文件未做任何修改）。请用备份恢复（备份在 " + str(folder / "data" / "backups") + " 文件夹中）" in message
        # The view lies over the login: nothing beneath it can be reached, and a write sent anyway is refused.
        covering = driver.execute_script(
            "const r = document.getElementById('loginPassword').getBoundingClientRect();"
            "return document.elementFromPoint(r.left + 5, r.top + 5).closest('#startupFailure') !== null;")
        assert covering
        assert invoke(driver, "add_meter", {"data": meter(name="不应写入", code="X-1")}) == {"error": message}
        assert invoke(driver, "take_backup") == {"error": message}
        assert db_path.read_bytes() == before
    finally:
        app.stop()
