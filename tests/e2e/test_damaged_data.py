"""Damaged or foreign data end to end: values other tools wrote, files the start-up refuses, edits that change
nothing, and what the user sees in each case."""

import os
import sqlite3
import time

import pytest

from conftest import _wait_until, _xdotool, find_window, new_app_folder, start_plain, x_client
from page_helpers import (all_meters, call, click_text, ensure_logged_in, is_open, meter, press_escape,
                          row_button, seed, show_page, table_rows, toast_after, type_into, wait_for)

STARTUP_DIALOG = "^Orvessa 启动失败$"


# ----------------------------------------------------------------------------- start-up

def _ledger(path, rows=3):
    """A ledger as the application writes it, in the rollback journal (a file another tool may hand over)."""
    db = sqlite3.connect(path)
    db.executescript("""
        CREATE TABLE meters (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, type TEXT DEFAULT '',
            model TEXT DEFAULT '', code TEXT DEFAULT '', precision_val TEXT DEFAULT '',
            specification TEXT DEFAULT '', department TEXT DEFAULT '', location TEXT DEFAULT '',
            cycle_days INTEGER DEFAULT 0, last_calibration_date TEXT DEFAULT '',
            next_calibration_date TEXT DEFAULT '', result TEXT DEFAULT '', conclusion TEXT DEFAULT '合格');
        CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);""")
    db.executemany("INSERT INTO meters (name, code, result) VALUES (?, ?, ?)",
                   [(f"器具{i} " + "x" * 100, f"C-{i}", "正常") for i in range(rows)])
    db.commit()
    return db


def _missing_column(path):
    db = sqlite3.connect(path)
    db.execute("CREATE TABLE meters (id INTEGER PRIMARY KEY, name TEXT, type TEXT, model TEXT, code TEXT, "
               "precision_val TEXT, specification TEXT, department TEXT, location TEXT, cycle_days INTEGER, "
               "last_calibration_date TEXT, next_calibration_date TEXT, result TEXT)")
    db.commit()
    db.close()


def _view(path):
    db = sqlite3.connect(path)
    db.executescript("CREATE TABLE t (x); CREATE VIEW meters AS SELECT * FROM t;")
    db.close()


def _flipped_interior_page(path):
    db = _ledger(path, rows=3000)
    root = db.execute("SELECT rootpage FROM sqlite_master WHERE name='meters'").fetchone()[0]
    page_size = db.execute("PRAGMA page_size").fetchone()[0]
    db.close()
    with open(path, "r+b") as file:
        file.seek((root - 1) * page_size)
        assert file.read(1) == b"\x05", "the table's root must be an interior page"
        file.seek((root - 1) * page_size + 8)  # its right-child pointer
        file.write(b"\x7f\xff\xff\xff")


def _clipboard():
    return x_client("xclip", "-o", "-selection", "clipboard", check=False, timeout=10)


def _dialog_text(window, expected_start):
    """Copies the dialog's selectable message as a user would (Tab to it, select all, copy)."""
    for _ in range(4):
        _xdotool("windowfocus", "--sync", window, check=False)
        _xdotool("key", "--window", window, "ctrl+a", "ctrl+c", check=False)
        time.sleep(0.3)
        text = _clipboard()
        if text.startswith(expected_start):
            return text
        _xdotool("key", "--window", window, "Tab", check=False)
        time.sleep(0.2)
    return _clipboard()


@pytest.mark.parametrize("make, expected", [
    (_missing_column, "数据库初始化失败: 数据库结构不符: 表 meters 缺少列 conclusion（文件未做任何修改）"),
    (_view, "数据库初始化失败: 数据库结构不符: meters 是视图，不是表（文件未做任何修改）"),
    (_flipped_interior_page, "数据库初始化失败: 数据库文件已损坏: "),
    (None, "数据库初始化失败: 数据库打开失败: unable to open database file"),
], ids=["missing-column", "view", "flipped-page", "no-data-folder"])
def test_a_refused_start_shows_its_message_in_a_dialog_and_leaves_the_file(display, binary, make, expected):
    folder = new_app_folder(binary)
    db_path = folder / "data" / "meter.db"
    if make is None:
        (folder / "data").write_text("a file, not a folder")
        before = None
    else:
        (folder / "data").mkdir()
        make(str(db_path))
        before = db_path.read_bytes()
    process = start_plain(folder)
    try:
        window = _wait_until(lambda: find_window(process.pid, STARTUP_DIALOG), 90, 0.1, "the start-up dialog")
        assert find_window(process.pid) is None  # no main window
        shown = _dialog_text(window, expected[:10])
        _xdotool("key", "--window", window, "Escape", check=False)
        process.wait(timeout=30)
    finally:
        if process.poll() is None:
            process.kill()
    stderr = process.stderr.read().decode()
    assert process.returncode == 1
    assert stderr.startswith(expected), stderr
    assert shown == stderr.rstrip("\n")  # the dialog holds the exact message
    if make is _flipped_interior_page:
        assert "请用备份恢复（备份在 " + str(folder / "data" / "backups") + " 文件夹中）" in stderr
    if before is not None:
        assert db_path.read_bytes() == before
        assert not os.path.exists(str(db_path) + "-wal")


# ----------------------------------------------------------------------------- values other tools wrote

@pytest.fixture
def logged_in(driver, password):
    ensure_logged_in(driver, password)
    press_escape(driver)


DAMAGE = [
    ("name", "NULL", ""),
    ("type", "x'41ff'", "A\ufffd"),
    ("model", "CAST(x'ff41' AS TEXT)", "\ufffdA"),
    ("code", None, None),  # the row keeps its code so that the test can find it
    ("department", "42", "42"),
    ("location", "1e300", "1.0e+300"),
    ("cycle_days", "1e300", 9223372036854775807),
    ("last_calibration_date", "NULL", ""),
    ("result", "x'e6ada3e5b8b8'", "正常"),
    ("conclusion", "NULL", ""),
]


def test_rows_with_values_of_any_kind_show_and_save_clean(app, driver, logged_in):
    seed(driver, [meter(name="完好", code="OK-1"), meter(name="受损", code="BAD-1", result="x")])
    db = sqlite3.connect(app.db_path, timeout=10)
    # A table without types or NOT NULL, as another tool may leave it, so every value keeps its kind.
    db.executescript("""
        CREATE TABLE loose (id INTEGER PRIMARY KEY AUTOINCREMENT, name, type, model, code, precision_val,
            specification, department, location, cycle_days, last_calibration_date, next_calibration_date,
            result, conclusion);
        INSERT INTO loose SELECT * FROM meters; DROP TABLE meters; ALTER TABLE loose RENAME TO meters;""")
    sets = ", ".join(f"{key}={value}" for key, value, _ in DAMAGE if value is not None)
    db.execute(f"UPDATE meters SET {sets} WHERE code='BAD-1'")
    db.commit()
    try:
        show_page(driver, 1)
        rows = table_rows(driver)
        assert [r[4] for r in rows] == ["BAD-1", "OK-1"]
        assert rows[0][1:5] == ["", "A\ufffd", "\ufffdA", "BAD-1"]
        # The clamped cycle as the page's numbers write 2^63 - 1.
        assert rows[0][7:10] == ["42", "1.0e+300", "9223372036854776000"]
        assert rows[0][12:14] == ["正常", "合格"]

        row_button(driver, "BAD-1", "编辑").click()
        wait_for(driver, "return document.getElementById('formModal').classList.contains('active')")
        type_into(driver, "fieldName", "补上名称")
        kind, text = toast_after(driver, lambda: click_text(driver, "#formModal .modal-footer button", "保存"))
        assert (kind, text) == ("success", "修改成功")
        kinds = db.execute("SELECT typeof(name), typeof(type), typeof(department), typeof(location), "
                           "typeof(cycle_days), typeof(last_calibration_date), typeof(result), typeof(conclusion) "
                           "FROM meters WHERE code='BAD-1'").fetchone()
        assert kinds == ("text", "text", "text", "text", "integer", "text", "text", "text")
        stored = [m for m in all_meters(driver) if m["code"] == "BAD-1"][0]
        assert stored["name"] == "补上名称"
        for key, _, expected in DAMAGE:
            if expected is not None and key != "name" and key != "cycle_days":
                assert stored[key] == expected, key
        # The page keeps the largest cycle it can carry that the native side still reads as a 64-bit integer.
        assert stored["cycle_days"] >= 9223372036854774784
    finally:
        db.close()


def test_a_ledger_that_cannot_be_read_is_reported(fresh_app, password):
    started = fresh_app()
    driver = started.driver
    ensure_logged_in(driver, password)
    db = sqlite3.connect(started.db_path, timeout=10)
    db.execute("DROP TABLE meters")
    db.commit()
    db.close()
    kind, text = toast_after(driver, lambda: driver.execute_script("loadData()"))
    assert (kind, text) == ("error", "读取台账失败: 查询总数失败: no such table: meters")


# ----------------------------------------------------------------------------- edits that change nothing

def test_an_untouched_edit_stores_the_record_exactly(driver, logged_in):
    long_text = "长" * 300000 + "x" * 300000  # 600,000 characters, beyond an input's 524,288
    record = meter(name="  多行\n名称  ", type="甲\r\n乙", model="\t型号\n", code="UE-1", precision_val=long_text,
                   specification="规格\n\n", department="\u3000部门\u3000", location="a\nb\nc", cycle_days=-7,
                   last_calibration_date="2024/1/5", next_calibration_date="", result="结果\n第二行",
                   conclusion="")
    seed(driver, [record])
    show_page(driver, 1)
    row_button(driver, "UE-1", "编辑").click()
    wait_for(driver, "return document.getElementById('formModal').classList.contains('active')")
    kind, text = toast_after(driver, lambda: click_text(driver, "#formModal .modal-footer button", "保存"))
    assert (kind, text) == ("success", "修改成功")
    stored = [m for m in all_meters(driver) if m["code"] == "UE-1"][0]
    stored.pop("id")
    assert stored == record

    # What the user types is trimmed; the fields left alone stay as stored.
    show_page(driver, 1)
    row_button(driver, "UE-1", "编辑").click()
    wait_for(driver, "return document.getElementById('formModal').classList.contains('active')")
    driver.execute_script("document.getElementById('fieldResult').value = '';")
    type_into(driver, "fieldResult", "  新结果  ")
    assert toast_after(driver, lambda: click_text(driver, "#formModal .modal-footer button", "保存")) \
        == ("success", "修改成功")
    stored = [m for m in all_meters(driver) if m["code"] == "UE-1"][0]
    stored.pop("id")
    assert stored == dict(record, result="新结果")


def test_edit_reads_one_record_and_reports_a_missing_one(driver, logged_in):
    seed(driver, [meter(name="一", code="G-1"), meter(name="二", code="G-2")])
    show_page(driver, 1)
    ids = {m["code"]: m["id"] for m in all_meters(driver)}
    assert call(driver, "get_meter", {"id": ids["G-1"]}) == dict(meter(name="一", code="G-1"), id=ids["G-1"])
    from conftest import invoke
    assert invoke(driver, "get_meter", {"id": 987654321}) == {"error": "未找到该记录"}
    assert invoke(driver, "get_meter", {}) == {"error": "命令 get_meter 缺少参数 id"}
    assert not is_open(driver, "formModal")
