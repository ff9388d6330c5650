"""Snapshots and the undo of the last import, end to end: the backup view, its confirmations, and the bar that takes
an import back, in the real application. Workbooks are written with openpyxl."""

import shutil

import openpyxl
import pytest
from selenium.webdriver.common.by import By

from conftest import open_dialog_pick
from page_helpers import (all_meters, call, click_text, close_stray_dialogs, ensure_logged_in, meter, numbered,
                          page_info, press_escape, reset_toast, row_button, screenshot, seed, show_page, toast_after,
                          type_into, wait_for, wait_toast)


@pytest.fixture(autouse=True)
def logged_in(app, driver, password):
    close_stray_dialogs(app)
    ensure_logged_in(driver, password)
    press_escape(driver)
    # A toast may still lie over the header: switch views by the page's own function.
    driver.execute_script("showList(); hideImportUndo();")


def workbook(path, records):
    book = openpyxl.Workbook()
    book.active.append(["名称", "编号", "部门"])
    for name, code, department in records:
        book.active.append([name, code, department])
    book.save(path)
    return path


def run_import(app, driver, path):
    reset_toast(driver)
    click_text(driver, ".action-bar button", "导入 Excel")
    open_dialog_pick(app, path)
    return wait_toast(driver, timeout=60)


def bar_shown(driver):
    return driver.execute_script("return !document.getElementById('importUndoBar').classList.contains('hidden')")


def wait_overlay(driver):
    wait_for(driver, "return document.getElementById('confirmOverlay').classList.contains('active')")


def confirm_text(driver):
    return (driver.find_element(By.ID, "confirmTitle").text,
            driver.find_element(By.ID, "confirmMessage").get_attribute("textContent"),
            driver.find_element(By.ID, "confirmOkBtn").text)


def by_code(driver):
    return {m["code"]: (m["name"], m["department"]) for m in all_meters(driver)}


def snapshots(driver):
    return call(driver, "list_backups")


def backup_rows(driver):
    return [[td.text for td in row.find_elements(By.TAG_NAME, "td")]
            for row in driver.find_elements(By.CSS_SELECTOR, "#backupTableBody tr")]


def open_backup_view(driver):
    driver.find_element(By.ID, "navBackup").click()
    expected = len(snapshots(driver))
    wait_for(driver, "return document.querySelectorAll('#backupTableBody tr:not(.empty-row)').length === arguments[0]",
             expected)


def backup_button(driver, index, label):
    row = driver.find_elements(By.CSS_SELECTOR, "#backupTableBody tr")[index]
    return [b for b in row.find_elements(By.TAG_NAME, "button") if b.text == label][0]


# ----------------------------------------------------------------------------- undo of the last import

def test_import_then_undo_through_the_bar(app, driver, tmp_path):
    seed(driver, [meter(name="旧名", code="U-1", department="一车间"), meter(name="留着", code="U-2")])
    before = by_code(driver)
    show_page(driver, 1)
    path = workbook(tmp_path / "import.xlsx", [("新名", "U-1", "二车间"), ("新甲", "U-3", ""), ("新乙", "", "")])
    assert run_import(app, driver, path) == ("success", "导入完成：新增 2 条，更新 1 条")
    wait_for(driver, "return document.getElementById('pageInfo').textContent === '共 4 条，第 1 / 1 页'")
    assert bar_shown(driver)
    assert driver.find_element(By.ID, "importUndoText").text == "已导入 3 条记录"
    assert driver.find_element(By.ID, "importUndoBtn").text == "撤销本次导入"
    screenshot(driver, "undo-bar")

    # Cancelling the question keeps the import and the bar.
    driver.find_element(By.ID, "importUndoBtn").click()
    wait_overlay(driver)
    assert confirm_text(driver)[0] == "确认撤销导入"
    click_text(driver, ".confirm-actions button", "取消")
    assert bar_shown(driver) and len(all_meters(driver)) == 4

    show_page(driver, 1)
    driver.find_element(By.ID, "importUndoBtn").click()
    wait_overlay(driver)
    kind, text = toast_after(driver, lambda: driver.find_element(By.ID, "confirmOkBtn").click())
    assert (kind, text) == ("success", "已撤销本次导入，恢复 3 条记录")
    assert not bar_shown(driver)
    assert by_code(driver) == before
    wait_for(driver, "return document.getElementById('pageInfo').textContent === '共 2 条，第 1 / 1 页'")
    assert driver.execute_script("return currentPage") == 1


def test_the_undo_bar_goes_away_after_an_edit_and_with_its_close_button(app, driver, tmp_path):
    seed(driver, [meter(name="甲", code="E-1")])
    show_page(driver, 1)
    path = workbook(tmp_path / "one.xlsx", [("乙", "E-2", "")])
    assert run_import(app, driver, path) == ("success", "导入完成：新增 1 条")
    assert bar_shown(driver)
    click_text(driver, "#importUndoBar button", "×")
    assert not bar_shown(driver)

    assert run_import(app, driver, path) == ("success", "导入完成：新增 0 条，更新 1 条")
    wait_for(driver, "return !document.getElementById('importUndoBar').classList.contains('hidden')")
    assert driver.find_element(By.ID, "importUndoText").text == "已导入 1 条记录"
    row_button(driver, "E-1", "编辑").click()
    wait_for(driver, "return document.getElementById('formModal').classList.contains('active')")
    type_into(driver, "fieldName", "甲改")
    assert toast_after(driver, lambda: click_text(driver, "#formModal .modal-footer button", "保存"))[0] == "success"
    wait_for(driver, "return document.getElementById('importUndoBar').classList.contains('hidden')")
    assert call(driver, "import_undo_available") is False


def test_a_failed_automatic_snapshot_is_told_after_the_import_which_still_runs(app, driver, tmp_path):
    seed(driver, [])
    show_page(driver, 1)
    folder = app.data_dir / "backups"
    aside = app.data_dir / "backups-aside"
    folder.mkdir(exist_ok=True)
    shutil.move(folder, aside)
    folder.write_text("a file where the folder should be")
    try:
        path = workbook(tmp_path / "two.xlsx", [("甲", "W-1", ""), ("乙", "W-2", "")])
        assert run_import(app, driver, path) == ("success", "导入完成：新增 2 条")
        toasts = wait_for(driver, "return window.__toasts.length > 1 && window.__toasts", timeout=15)
        assert toasts[1][0] == "error" and toasts[1][1].startswith("自动备份失败: 无法创建备份文件夹: "), toasts
        assert len(all_meters(driver)) == 2 and bar_shown(driver)
    finally:
        folder.unlink()
        shutil.move(aside, folder)
    assert call(driver, "take_backup_warnings") == []


# ----------------------------------------------------------------------------- the backup view

def test_the_backup_view_lists_snapshots_newest_first_and_backs_up_now(driver):
    seed(driver, numbered(3))
    show_page(driver, 1)
    info = page_info(driver)
    open_backup_view(driver)
    shown = {view: driver.execute_script(
        "return getComputedStyle(document.getElementById(arguments[0])).display !== 'none'", view)
        for view in ["listPage", "helpPage", "companyPage", "backupPage", "logPage"]}
    assert shown == {"listPage": False, "helpPage": False, "companyPage": False, "backupPage": True, "logPage": False}
    assert driver.execute_script(
        "return [...document.querySelectorAll('header button.active')].map(b => b.id)") == ["navBackup"]
    before = snapshots(driver)

    kind, text = toast_after(driver, lambda: driver.find_element(By.ID, "backupNowBtn").click())
    assert (kind, text) == ("success", "备份成功")
    wait_for(driver, "return document.querySelectorAll('#backupTableBody tr').length === arguments[0]",
             len(before) + 1)
    after = snapshots(driver)
    assert len(after) == len(before) + 1 and after[1:] == before
    assert after[0]["records"] == 3
    rows = backup_rows(driver)
    assert [r[0] for r in rows] == [s["time"] for s in after]
    assert [r[0] for r in rows] == sorted((r[0] for r in rows), reverse=True)
    assert rows[0][1] == "3 条" and rows[0][2].endswith("KB")
    assert [b.text for b in driver.find_elements(By.CSS_SELECTOR, "#backupTableBody tr:first-child button")] == \
        ["恢复", "删除"]
    screenshot(driver, "backup-view")

    # The other views switch back as before, the list keeping what it showed.
    driver.find_element(By.ID, "navList").click()
    assert page_info(driver) == info == "共 3 条，第 1 / 1 页"
    assert not driver.find_element(By.ID, "backupPage").is_displayed()


def test_restore_asks_first_and_brings_back_the_snapshot(driver):
    seed(driver, numbered(3, prefix="原有"))
    saved = by_code(driver)
    taken = call(driver, "take_backup")
    seed(driver, [meter(name="后来的", code="L-1")])
    show_page(driver, 1)
    open_backup_view(driver)
    index = [s["name"] for s in snapshots(driver)].index(taken["name"])

    for close in [lambda: click_text(driver, ".confirm-actions button", "取消"), lambda: press_escape(driver)]:
        backup_button(driver, index, "恢复").click()
        wait_overlay(driver)
        title, message, ok = confirm_text(driver)
        assert (title, ok) == ("确认恢复", "确定恢复")
        assert taken["time"] in message and "3 条" in message
        close()
        wait_for(driver, "return !document.getElementById('confirmOverlay').classList.contains('active')")
    assert set(by_code(driver)) == {"L-1"}

    count = len(snapshots(driver))
    backup_button(driver, index, "恢复").click()
    wait_overlay(driver)
    kind, text = toast_after(driver, lambda: driver.find_element(By.ID, "confirmOkBtn").click())
    assert (kind, text) == ("success", "恢复成功：台账现有 3 条记录")
    assert by_code(driver) == saved
    # The state before the restore was kept first, and the list shows it.
    wait_for(driver, "return document.querySelectorAll('#backupTableBody tr').length === arguments[0]", count + 1)
    assert snapshots(driver)[0]["records"] == 1
    driver.find_element(By.ID, "navList").click()
    wait_for(driver, "return document.getElementById('pageInfo').textContent === '共 3 条，第 1 / 1 页'")


def test_delete_asks_first_and_the_record_delete_still_works_afterwards(driver):
    seed(driver, numbered(2, prefix="删"))
    call(driver, "take_backup")
    open_backup_view(driver)
    listed = snapshots(driver)
    backup_button(driver, 0, "删除").click()
    wait_overlay(driver)
    assert confirm_text(driver) == ("确认删除备份", f"确定要删除 {listed[0]['time']} 的备份吗？此操作不可恢复。", "确定删除")
    press_escape(driver)
    assert snapshots(driver) == listed

    backup_button(driver, 0, "删除").click()
    wait_overlay(driver)
    kind, text = toast_after(driver, lambda: driver.find_element(By.ID, "confirmOkBtn").click())
    assert (kind, text) == ("success", "备份已删除")
    assert [s["name"] for s in snapshots(driver)] == [s["name"] for s in listed[1:]]
    wait_for(driver, "return document.querySelectorAll('#backupTableBody tr').length === arguments[0]",
             max(1, len(listed) - 1))

    # The overlay, borrowed by the backup view, deletes a record again.
    driver.find_element(By.ID, "navList").click()
    show_page(driver, 1)
    row_button(driver, "删-0001", "删除").click()
    wait_overlay(driver)
    assert confirm_text(driver)[2] == "确定删除"
    assert toast_after(driver, lambda: driver.find_element(By.ID, "confirmOkBtn").click()) == ("success", "删除成功")
    assert set(by_code(driver)) == {"删-0002"}
