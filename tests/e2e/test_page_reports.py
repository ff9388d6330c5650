"""Labels, the 送检计划, the calendar file and the reminders as the page offers them: the label dialog's preview and
PDF (read back with pdftotext and zbarimg), the report dialog's month and its three outputs with the organisation's
name, a scanned code and Enter in the 编号 filter, the login entry, and the reminder's notification and its click."""

import datetime
import pathlib
import shutil
import sqlite3
import subprocess

import openpyxl
import pytest
from icalendar import Calendar
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

from conftest import _wait_until, _wait_window, new_app_folder, start_plain
from page_helpers import (app_with_env, ensure_logged_in, meter, ready_page, reset_toast, save_dialog_into, screenshot,
                          seed, set_value, show_page, table_rows, type_into, wait_for, wait_toast)

TODAY = datetime.date.today()
FIRST_OF_NEXT_MONTH = (TODAY.replace(day=1) + datetime.timedelta(days=32)).replace(day=1)
NO_BUS = "unix:path=/nonexistent/orvessa-test-bus"


def iso(day):
    return day.isoformat()


@pytest.fixture(autouse=True)
def logged_in(app, driver, password):
    ready_page(app, driver, password)


def run(*args):
    return subprocess.run(args, check=True, capture_output=True, timeout=120).stdout.decode()


def only_file(folder, suffix):
    files = [f for f in pathlib.Path(folder).iterdir() if f.suffix == suffix]
    assert len(files) == 1, files
    return files[0]


def qr_codes_of_first_sheet_2x5(pdf, folder):
    """The codes of the ten 105 x 57 mm labels of the first page, each rendered alone (a scanner reads one label at
    a time), in sheet order."""
    dots = 200 / 25.4
    codes = []
    for row in range(5):
        for column in range(2):
            stem = pathlib.Path(folder) / f"label-{row}-{column}"
            run("pdftoppm", "-r", "200", "-gray", "-png", "-singlefile", "-f", "1", "-l", "1",
                "-x", str(round(column * 105 * dots)), "-y", str(round((6 + row * 57) * dots)),
                "-W", str(round(105 * dots)), "-H", str(round(57 * dots)), str(pdf), str(stem))
            codes.append(run("zbarimg", "--raw", "-q", str(stem) + ".png").strip())
    return codes


def test_the_label_dialog_previews_the_first_page_and_saves_the_pdf(app, driver, tmp_path):
    seed(driver, [meter(name=f"压力表{i}", code=f"LB-{i:04d}", department="计量室", last_calibration_date="2024-03-01",
                        next_calibration_date=iso(TODAY + datetime.timedelta(days=200))) for i in range(1, 31)])
    show_page(driver)
    driver.find_element(By.ID, "labelBtn").click()
    wait_for(driver, "return document.getElementById('labelCount').textContent === '共 30 个标签，2 页';")
    source = wait_for(driver, """const i = document.getElementById('labelPreview');
        return !i.hidden && i.complete && i.naturalWidth > 0 && i.src;""", what="the preview image")
    assert source.startswith("data:image/png;base64,")
    screenshot(driver, "label-dialog-3x8")

    set_value(driver, "labelLayout", "a4-2x5", events=True)
    wait_for(driver, "return document.getElementById('labelCount').textContent === '共 30 个标签，3 页';")
    wait_for(driver, "return !document.getElementById('labelSaveBtn').disabled;")
    screenshot(driver, "label-dialog-2x5")

    reset_toast(driver)
    driver.find_element(By.ID, "labelSaveBtn").click()
    save_dialog_into(app, tmp_path)
    assert wait_toast(driver, 60) == ("success", "已保存 30 个标签")
    assert not driver.execute_script("return document.getElementById('labelDialog').classList.contains('active');")

    pdf = only_file(tmp_path, ".pdf")
    text = run("pdftotext", str(pdf), "-")
    assert all(f"LB-{i:04d}" in text for i in range(1, 31))
    assert "压力表30" in text and "合格" in text
    # List order, newest first, row by row: the first sheet of 10 holds the last ten entered.
    assert qr_codes_of_first_sheet_2x5(pdf, tmp_path) == [f"LB-{i:04d}" for i in range(30, 20, -1)]


def test_enter_in_the_code_filter_marks_the_one_match(app, driver):
    seed(driver, [meter(name="压力表", code="SC-100"), meter(name="温度计", code="SC-1001"),
                  meter(name="流量计", code="SC-200")])
    show_page(driver)
    field = driver.find_element(By.ID, "filterCode")
    type_into(driver, "filterCode", "SC-200")
    field.send_keys(Keys.ENTER)  # what a hand-held scanner sends after the code
    found = wait_for(driver, """const rows = document.querySelectorAll('#tableBody tr');
        return rows.length === 1 && rows[0].classList.contains('row-found') && rows[0].cells[4].textContent;""",
                     what="the scanned code's row marked")
    assert found == "SC-200"
    screenshot(driver, "scanned-code")
    # The field's text is selected: the next scan replaces it.
    field.send_keys("SC-100" + Keys.ENTER)
    wait_for(driver, "return document.getElementById('pageInfo').textContent.startsWith('共 2 条');")
    assert [row[4] for row in table_rows(driver)] == ["SC-1001", "SC-100"]
    assert driver.execute_script("return document.querySelectorAll('#tableBody tr.row-found').length;") == 0


def test_the_due_report_dialog_writes_the_pdf_the_workbook_and_the_calendar(app, driver, tmp_path):
    in_month = FIRST_OF_NEXT_MONTH + datetime.timedelta(days=4)
    seed(driver, [
        meter(name="压力表", code="DR-1", department="动力车间", next_calibration_date=iso(in_month)),
        meter(name="温度计", code="DR-2", department="化验室", next_calibration_date=iso(TODAY - datetime.timedelta(days=9))),
        meter(name="流量计", code="DR-3", department="化验室",
              next_calibration_date=iso(FIRST_OF_NEXT_MONTH + datetime.timedelta(days=70))),
        meter(name="卡尺", code="DR-4", department="化验室"),
    ])
    # The organisation's name, set in the settings of the backup page.
    driver.execute_script("showBackup();")
    wait_for(driver, "return document.getElementById('backupPage').classList.contains('active');")
    type_into(driver, "orgName", "东方机械厂<计量室>")
    reset_toast(driver)
    driver.find_element(By.ID, "orgNameSave").click()
    assert wait_toast(driver) == ("success", "单位名称已保存")
    screenshot(driver, "settings")
    driver.execute_script("showList();")
    show_page(driver)

    driver.find_element(By.ID, "dueReportBtn").click()
    wait_for(driver, "return document.getElementById('dueReportDialog').classList.contains('active');")
    assert driver.execute_script("return document.getElementById('dueReportMonth').value;") == \
        FIRST_OF_NEXT_MONTH.strftime("%Y-%m")
    assert driver.execute_script("return reportPeriod();") == {
        "from": iso(FIRST_OF_NEXT_MONTH),
        "to": iso((FIRST_OF_NEXT_MONTH + datetime.timedelta(days=32)).replace(day=1) - datetime.timedelta(days=1)),
        "name": FIRST_OF_NEXT_MONTH.strftime("%Y-%m")}
    screenshot(driver, "due-report-dialog")

    pdf_dir, xlsx_dir, ics_dir = (tmp_path / name for name in ("pdf", "xlsx", "ics"))
    for folder, button, toast in [(pdf_dir, "dueReportPdfBtn", "送检计划已保存，共 2 台"),
                                  (xlsx_dir, "dueReportXlsxBtn", "送检计划已保存，共 2 台"),
                                  (ics_dir, "dueCalendarBtn", "日历已导出，共 3 个事件")]:
        folder.mkdir()
        reset_toast(driver)
        driver.find_element(By.ID, button).click()
        save_dialog_into(app, folder)
        assert wait_toast(driver, 60) == ("success", toast)

    pdf = only_file(pdf_dir, ".pdf")
    assert pdf.name == f"送检计划_{FIRST_OF_NEXT_MONTH.strftime('%Y-%m')}.pdf"
    text = run("pdftotext", "-layout", str(pdf), "-")
    assert "东方机械厂<计量室> 计量器具送检计划" in text
    assert "DR-1" in text and "DR-2" in text and "DR-3" not in text and "DR-4" not in text
    assert "第1页/共1页" in "".join(text.split())  # pdftotext may drop the blanks

    book = openpyxl.load_workbook(only_file(xlsx_dir, ".xlsx"), read_only=True)
    cells = [str(c) for row in book.active.iter_rows(values_only=True) for c in row if c is not None]
    assert "东方机械厂<计量室> 计量器具送检计划" in cells
    assert "DR-1" in cells and "DR-2" in cells and "DR-3" not in cells

    calendar = Calendar.from_ical(only_file(ics_dir, ".ics").read_bytes())
    summaries = sorted(str(e["SUMMARY"]) for e in calendar.walk("VEVENT"))
    assert summaries == ["送检: 压力表 (DR-1)", "送检: 流量计 (DR-3)", "送检: 温度计 (DR-2)"]


def test_remind_on_login_writes_and_removes_the_login_entry(display, binary, password, tmp_path):
    config = tmp_path / "config"
    app = app_with_env(display, binary, {"XDG_CONFIG_HOME": str(config)})
    try:
        driver = app.driver
        ensure_logged_in(driver, password)
        driver.execute_script("showBackup();")
        box = driver.find_element(By.ID, "remindOnLogin")
        assert not box.is_selected()
        box.click()
        entry = _wait_until(lambda: next((config / "autostart").glob("*.desktop"), None)
                            if (config / "autostart").is_dir() else None, 15, 0.1, "the login entry")
        from gi.repository import GLib
        keys = GLib.KeyFile()
        keys.load_from_file(str(entry), GLib.KeyFileFlags.NONE)
        exec_line = keys.get_string("Desktop Entry", "Exec").replace("%%", "%")
        assert GLib.shell_parse_argv(exec_line)[1] == [str(app.executable), "--minimized"]
        assert keys.get_string("Desktop Entry", "Type") == "Application"
        wait_for(driver, "return !document.getElementById('remindOnLogin').disabled;")
        assert driver.execute_async_script(
            "invoke('get_setting', {key: 'remind_on_login'}).then(arguments[0]);") is True

        driver.find_element(By.ID, "remindOnLogin").click()
        _wait_until(lambda: not entry.exists(), 15, 0.1, "the login entry removed")
        wait_for(driver, "return !document.getElementById('remindOnLogin').disabled;")
        assert driver.execute_async_script(
            "invoke('get_setting', {key: 'remind_on_login'}).then(arguments[0]);") is False
    finally:
        app.stop()


# ----------------------------------------------------------------------------- the reminder

NOTIFICATIONS_XML = """<node><interface name="org.freedesktop.Notifications">
<method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
<arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
<arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/></method>
<method name="GetCapabilities"><arg type="as" direction="out"/></method>
<method name="CloseNotification"><arg type="u" direction="in"/></method>
<method name="GetServerInformation"><arg type="s" direction="out"/><arg type="s" direction="out"/>
<arg type="s" direction="out"/><arg type="s" direction="out"/></method>
<signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
</interface></node>"""


class NotificationServer:
    """A desktop's notification service on a private session bus: it records what it is asked to show, and clicks
    a notification by telling its sender the default action was invoked. Runs when pump() is called."""

    def __init__(self, address):
        from gi.repository import Gio, GLib
        self.GLib = GLib
        self.context = GLib.MainContext.new()
        self.context.push_thread_default()
        try:
            self.bus = Gio.DBusConnection.new_for_address_sync(
                address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT |
                Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
            info = Gio.DBusNodeInfo.new_for_xml(NOTIFICATIONS_XML).interfaces[0]
            self.bus.register_object("/org/freedesktop/Notifications", info, self._call, None, None)
            self.shown = []
            self.owned = False
            Gio.bus_own_name_on_connection(self.bus, "org.freedesktop.Notifications", Gio.BusNameOwnerFlags.NONE,
                                           lambda *a: setattr(self, "owned", True), None)
        finally:
            self.context.pop_thread_default()

    def _call(self, connection, sender, path, interface, method, parameters, invocation):
        GLib = self.GLib
        if method == "Notify":
            self.shown.append(parameters.unpack())
            invocation.return_value(GLib.Variant("(u)", (len(self.shown),)))
        elif method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (["actions", "body"],)))
        elif method == "GetServerInformation":
            invocation.return_value(GLib.Variant("(ssss)", ("test", "orvessa", "1", "1.2")))
        else:
            invocation.return_value(None)

    def pump(self):
        while self.context.iteration(False):
            pass

    def click(self, number):
        self.bus.emit_signal(None, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                             "ActionInvoked", self.GLib.Variant("(us)", (number, "default")))
        self.bus.flush_sync(None)


def ledger_with_due_instruments(binary):
    """A fresh folder whose ledger holds 2 overdue, 1 due within 30 days and 1 later instrument."""
    folder = new_app_folder(binary)
    first = start_plain(folder, {"DBUS_SESSION_BUS_ADDRESS": NO_BUS})
    try:
        _wait_window(first.pid, "^Orvessa$", timeout=60)
    finally:
        first.kill()
        first.wait(10)
    rows = [("压力表", "RM-1", iso(TODAY - datetime.timedelta(days=3))),
            ("温度计", "RM-2", iso(TODAY - datetime.timedelta(days=40))),
            ("流量计", "RM-3", iso(TODAY + datetime.timedelta(days=10))),
            ("卡尺", "RM-4", iso(TODAY + datetime.timedelta(days=200)))]
    with sqlite3.connect(folder / "data" / "meter.db", timeout=10) as db:
        db.executemany("INSERT INTO meters (name, code, next_calibration_date, conclusion) VALUES (?, ?, ?, '合格')",
                       rows)
    return folder


def test_the_reminder_is_shown_at_start_and_its_click_shows_the_overdue_list(display, binary, password):
    folder = ledger_with_due_instruments(binary)
    daemon = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                              stdout=subprocess.PIPE, text=True)
    app = None
    try:
        address = daemon.stdout.readline().strip()
        server = NotificationServer(address)
        _wait_until(lambda: server.pump() or server.owned, 10, 0.05, "the notification service's name")
        app = app_with_env(display, binary, {"DBUS_SESSION_BUS_ADDRESS": address}, folder)
        _wait_until(lambda: server.pump() or server.shown, 30, 0.05, "the reminder")
        assert [(n[3], n[4]) for n in server.shown] == [("计量器具到期提醒", "2 台计量器具已超期，1 台将在 30 天内到期")]

        driver = app.driver
        ensure_logged_in(driver, password)
        wait_for(driver, "return document.getElementById('pageInfo').textContent.startsWith('共 4 条');")
        assert not driver.execute_script("return document.getElementById('dueOverdue').classList.contains('active');")
        server.click(1)
        wait_for(driver, """return document.getElementById('dueOverdue').classList.contains('active') &&
            document.getElementById('pageInfo').textContent.startsWith('共 2 条');""", timeout=30,
                 what="the overdue list after the click")
        assert sorted(row[4] for row in table_rows(driver)) == ["RM-1", "RM-2"]
    finally:
        if app is not None:
            app.stop()
        else:
            shutil.rmtree(folder, ignore_errors=True)
        daemon.terminate()
        daemon.wait(10)
