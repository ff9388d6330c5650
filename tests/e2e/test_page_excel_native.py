"""The workbook jobs the native side runs for the page: progress, one job at a time, CSV and title rows, limits,
closing the window in the middle of an export, and text that is not well-formed UTF-16."""

import re
import sqlite3
import time
import zipfile

import openpyxl
import pytest

from conftest import (_pid_of, _xdotool, close_window, finish_invoke, invoke, open_dialog_pick, save_dialog_choose,
                      start_invoke)
from page_helpers import (all_meters, click_text, ensure_logged_in, meter, numbered, ready_page, reset_toast,
                          save_dialog_into, seed, wait_for)
from test_page_excel import run_import

COLUMNS = ["name", "type", "model", "code", "precision_val", "specification", "department", "location",
           "cycle_days", "last_calibration_date", "next_calibration_date", "result", "conclusion"]


@pytest.fixture(autouse=True)
def logged_in(app, driver, password):
    ready_page(app, driver, password)


def fill_ledger(db_path, count):
    """Writes count records straight into the database file (the app reads it through WAL meanwhile)."""
    with sqlite3.connect(db_path, timeout=10) as db:
        db.execute("DELETE FROM meters")
        db.executemany(
            f"INSERT INTO meters ({', '.join(COLUMNS)}) VALUES ({', '.join('?' * len(COLUMNS))})",
            ((f"压力表{i}", "指针式", "Y-100", f"P-{i}", "1.6级", "0-1.6MPa", "计量室", "1号库", 365, "2024-01-05",
              "2025-01-05", "正常", "合格") for i in range(count)))


def progress_line(driver, prefix):
    return wait_for(driver, """const e = document.getElementById('excelProgress');
        return !e.hidden && e.textContent.startsWith(arguments[0]) && e.textContent;""", prefix, timeout=60,
                    what=f"the progress line {prefix}")


# Presses both buttons in the same turn of the page as it sees the progress line, so the job cannot end between.
PRESS_BOTH_WHILE_RUNNING = """
    if (document.getElementById('excelProgress').hidden) return null;
    window.__toasts.length = 0;
    const toast = document.getElementById('toast');
    const shown = [];
    for (const b of document.querySelectorAll('.action-bar button')) {
        if (b.textContent !== '导入 Excel' && b.textContent !== '导出 Excel') continue;
        toast.textContent = '';
        b.click();
        shown.push([toast.className.replace('toast ', ''), toast.textContent]);
    }
    return shown;"""


def test_an_export_shows_its_progress_and_refuses_a_second_job(app, driver, tmp_path):
    count = 200_000
    fill_ledger(app.db_path, count)
    try:
        reset_toast(driver)
        click_text(driver, ".action-bar button", "导出 Excel")
        save_dialog_into(app, tmp_path)
        assert re.fullmatch(rf"正在导出… \d+ / {count}", progress_line(driver, "正在导出… "))
        refused = driver.execute_script(PRESS_BOTH_WHILE_RUNNING)
        if refused is not None:  # None: the export had ended already
            assert refused == [["info", "正在导出，请稍候"]] * 2
        assert wait_for(driver, "return window.__toasts.find(t => t[0] !== 'info') || null;", timeout=180) == [
            "success", "导出成功"]
        assert driver.execute_script("return document.getElementById('excelProgress').hidden")
        files = list(tmp_path.iterdir())
        assert len(files) == 1 and files[0].suffix == ".xlsx"
    finally:
        fill_ledger(app.db_path, 0)


def test_an_import_shows_rows_read(app, driver, tmp_path):
    seed(driver, [])
    path = tmp_path / "many.csv"
    with open(path, "w", encoding="utf-8") as out:
        out.write("名称,编号,部门\n")
        for i in range(150_000):
            out.write(f"量具{i},Q-{i},计量室\n")
    reset_toast(driver)
    click_text(driver, ".action-bar button", "导入 Excel")
    open_dialog_pick(app, path)
    assert re.fullmatch(r"正在导入… \d+ 行", progress_line(driver, "正在导入… "))
    refused = driver.execute_script(PRESS_BOTH_WHILE_RUNNING)
    if refused is not None:
        assert refused == [["info", "正在导入，请稍候"]] * 2
    assert wait_for(driver, "return window.__toasts.find(t => t[0] !== 'info') || null;", timeout=180) == [
        "success", "导入完成：新增 150000 条"]
    fill_ledger(app.db_path, 0)


@pytest.mark.parametrize("encoding, bom", [("utf-8", False), ("utf-8", True), ("gbk", False)])
def test_a_csv_file_is_imported_through_the_dialog(app, driver, tmp_path, encoding, bom):
    seed(driver, [])
    path = tmp_path / "ledger.csv"  # typed into the dialog: ASCII keeps xdotool reliable
    text = "名称,编号,部门,周期(天),待校准日期,结论\n压力表,C-1,计量室,30,2024/1/5,不合格\n温度计,C-2,化验室,,,\n"
    path.write_bytes((b"\xef\xbb\xbf" if bom else b"") + text.encode(encoding))
    assert run_import(app, driver, path) == ("success", "导入完成：新增 2 条")
    stored = sorted((dict(m, id=0) for m in all_meters(driver)), key=lambda m: m["code"])
    assert stored == [
        dict(meter(name="压力表", code="C-1", department="计量室", cycle_days=30, next_calibration_date="2024-01-05",
                   conclusion="不合格"), id=0),
        dict(meter(name="温度计", code="C-2", department="化验室", conclusion=""), id=0),
    ]


def test_a_title_row_above_the_headers(app, driver, tmp_path):
    seed(driver, [])
    path = tmp_path / "title.xlsx"
    book = openpyxl.Workbook()
    sheet = book.active
    sheet.append(["计量器具台账"])
    sheet.merge_cells("A1:D1")
    sheet.append(["序号", "名称", "编号", "部门"])
    sheet.append([1, "压力表", "T-1", "计量室"])
    sheet.append([2, "天平", "T-2", "化验室"])
    book.save(path)
    assert run_import(app, driver, path) == ("success", "导入完成：新增 2 条")
    assert sorted(m["code"] for m in all_meters(driver)) == ["T-1", "T-2"]


def test_calibration_records_come_in_with_their_counts_and_go_with_the_undo(app, driver, tmp_path):
    seed(driver, [meter(name="压力表", code="K-1", cycle_days=365)])
    path = tmp_path / "records.xlsx"
    book = openpyxl.Workbook()
    book.active.title = "计量器具台账"
    book.active.append(["名称", "编号"])
    book.active.append(["温度计", "K-2"])
    records = book.create_sheet("校准记录")
    records.append(["编号", "校准日期", "类型", "机构", "证书编号", "结果", "结论", "下次校准日期", "备注"])
    records.append(["K-1", "2026-03-01", "检定", "市计量院", "JD-1", "合格", "合格", "", ""])
    records.append(["K-1", "2026-03-01", "检定", "市计量院", "JD-1", "合格", "合格", "", ""])  # the same again
    records.append(["K-9", "2026-03-01", "检定", "", "JD-9", "", "合格", "", ""])
    records.append(["K-1", "2999-01-01", "检定", "", "JD-2", "", "合格", "", ""])  # after today
    book.save(path)
    assert run_import(app, driver, path) == (
        "success", "导入完成：新增 1 条，校准记录导入 1 条，跳过重复 1 条，未知编号 1 条（第 4 行），无效行 1 条（第 5 行）")
    k1 = next(m for m in all_meters(driver) if m["code"] == "K-1")
    assert (k1["last_calibration_date"], k1["next_calibration_date"]) == ("2026-03-01", "2027-03-01")
    history = invoke(driver, "list_calibrations", {"meterId": k1["id"]})["value"]
    assert [(r["date"], r["certificateNo"]) for r in history] == [("2026-03-01", "JD-1")]
    # The undo of the import takes the record back with the instrument it added.
    assert invoke(driver, "undo_import")["ok"]
    assert invoke(driver, "list_calibrations", {"meterId": k1["id"]})["value"] == []
    assert sorted(m["code"] for m in all_meters(driver)) == ["K-1"]


def test_no_header_and_foreign_files_are_refused(app, driver, tmp_path):
    seed(driver, numbered(2))
    no_header = tmp_path / "no-header.xlsx"
    book = openpyxl.Workbook()
    book.active.append(["计量器具台账"])
    book.active.append(["甲", "乙"])
    book.save(no_header)
    assert run_import(app, driver, no_header) == (
        "error", "导入失败: 未找到可识别的列名（如 名称、编号、部门），请检查工作表第一行")
    png = tmp_path / "picture.xlsx"
    png.write_bytes(b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR" + bytes(range(256)) * 4)
    kind, text = run_import(app, driver, png)
    assert kind == "error" and text.startswith("导入失败: ") and len(text) > len("导入失败: ")
    assert len(all_meters(driver)) == 2


def zip_bomb(path):
    """A workbook whose parts say they inflate to 4 GB each, 86 GB together: more than the largest sheet's XML that
    the reader accepts (the central directory is what it checks first)."""
    book = openpyxl.Workbook()
    book.active.append(["名称"])
    book.active.append(["甲"])
    book.save(path)
    with zipfile.ZipFile(path, "a") as z:
        for i in range(12):
            z.writestr(f"xl/media/part{i}.bin", b"x")
    data = bytearray(path.read_bytes())
    with zipfile.ZipFile(path) as z:
        names = [info.filename for info in z.infolist()]
    start = data.rfind(b"PK\x05\x06")
    directory = int.from_bytes(data[start + 16:start + 20], "little")
    pos = directory
    for _ in names:
        assert data[pos:pos + 4] == b"PK\x01\x02"
        name_len, extra_len, comment_len = (int.from_bytes(data[pos + o:pos + o + 2], "little") for o in (28, 30, 32))
        data[pos + 24:pos + 28] = (4_000_000_000).to_bytes(4, "little")
        pos += 46 + name_len + extra_len + comment_len
    path.write_bytes(bytes(data))


def test_a_zip_bomb_is_refused(app, driver, tmp_path):
    seed(driver, numbered(1))
    path = tmp_path / "bomb.xlsx"
    zip_bomb(path)
    kind, text = run_import(app, driver, path)
    assert kind == "error" and text.startswith("导入失败: ") and "压缩炸弹" in text, text
    assert len(all_meters(driver)) == 1


def test_a_file_not_picked_in_the_dialog_is_not_read(driver, tmp_path):
    path = tmp_path / "never-picked.csv"
    path.write_text("名称\n甲\n", encoding="utf-8")
    message = driver.execute_async_script(
        "const done = arguments[1]; invoke('import_meters_file', {path: arguments[0]}).then(done, done);", str(path))
    assert message == "读取文件被拒绝: 只能读取在打开文件对话框中选择的文件"


WRITE_REFUSED = "写入文件被拒绝: 只能写入在保存文件对话框中选择的文件"
LEDGER_REFUSED = "写入文件被拒绝: 不能覆盖台账的数据库、锁文件或备份: "


def choose_in_save_dialog(app, driver, path):
    """Opens the save dialog from the bridge and chooses path in it; the path the dialog answered."""
    handle = start_invoke(driver, "shell.save_dialog", {"defaultPath": "x.xlsx"})
    save_dialog_choose(app, path)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        time.sleep(1)
        if driver.execute_script("return window.__e2eCalls[arguments[0]].done;", handle):
            break
        # GTK asks before replacing a file that exists; its default button replaces.
        _xdotool("key", "Return", check=False)
    result = finish_invoke(driver, handle)
    assert result.get("ok"), result
    return result["value"]


def test_only_a_path_chosen_in_the_save_dialog_is_written(app, driver, tmp_path):
    seed(driver, [meter(name="压力表", code="W-1")])
    for path in [tmp_path / "never-chosen.xlsx", app.db_path, tmp_path / "made" / "up" / "x.xlsx"]:
        assert invoke(driver, "export_meters_file", {"params": {}, "path": str(path)}) == {"error": WRITE_REFUSED}
    assert invoke(driver, "save_export_file", {"path": str(tmp_path / "x"), "contents": ""}) == {
        "error": "未找到命令: save_export_file"}
    assert list(tmp_path.iterdir()) == []
    assert [m["code"] for m in all_meters(driver)] == ["W-1"]
    assert app.db_path.read_bytes().startswith(b"SQLite format 3\0")

    chosen = choose_in_save_dialog(app, driver, tmp_path / "chosen.xlsx")
    assert chosen == str(tmp_path / "chosen.xlsx")
    assert invoke(driver, "export_meters_file", {"params": {}, "path": chosen}) == {"ok": True, "value": 1}
    assert openpyxl.load_workbook(chosen).active["E2"].value == "W-1"


@pytest.mark.parametrize("name", ["meter.db", "backups/ledger.xlsx"])
def test_the_ledgers_own_files_are_refused_even_when_chosen(app, driver, name):
    seed(driver, [meter(name="压力表", code="W-1")])
    (app.data_dir / "backups").mkdir(exist_ok=True)
    target = app.data_dir / name
    chosen = choose_in_save_dialog(app, driver, target)
    assert chosen == str(target)
    assert invoke(driver, "export_meters_file", {"params": {}, "path": chosen}) == {"error": LEDGER_REFUSED + chosen}
    assert [m["code"] for m in all_meters(driver)] == ["W-1"]
    assert app.db_path.read_bytes().startswith(b"SQLite format 3\0")
    assert not (app.data_dir / "backups" / "ledger.xlsx").exists()


def test_lone_surrogates_are_replaced_and_a_bad_message_is_named(driver):
    seed(driver, [])
    driver.execute_script("openAddModal(); document.getElementById('fieldName').value = '\\uD800坏';"
                          "document.getElementById('fieldCode').value = 'S-1'; saveForm();")
    records = []
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline and not records:
        records = all_meters(driver)
        time.sleep(0.1)
    assert [(m["name"], m["code"]) for m in records] == [("\ufffd坏", "S-1")]
    message = driver.execute_async_script(
        "const done = arguments[0];"
        "window.__ORVESSA__.invoke('get_meters', {params: {name: '\\uD800'}}).then(done, done);")
    assert message.startswith("调用格式错误: 消息不是有效的 JSON: ")


def test_closing_the_window_during_an_export_leaves_no_file(fresh_app, password, tmp_path):
    app = fresh_app()
    ensure_logged_in(app.driver, password)
    fill_ledger(app.db_path, 400_000)
    reset_toast(app.driver)
    click_text(app.driver, ".action-bar button", "导出 Excel")
    save_dialog_into(app, tmp_path)
    progress_line(app.driver, "正在导出… ")
    close_window(app.window)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and _pid_of(app.executable) == app.pid:
        time.sleep(0.1)
    assert _pid_of(app.executable) != app.pid
    assert list(tmp_path.iterdir()) == []
