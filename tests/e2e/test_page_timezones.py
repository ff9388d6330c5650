"""Dates in the page under two time zones: the date text of import cells, workbook date cells, and the export's
dated file name. The application takes its time zone from the environment, so each zone gets its own app."""

import pytest

from conftest import login, open_dialog_pick
from page_helpers import (all_meters, app_with_env, click_text, convert_with_libreoffice, reset_toast,
                          save_dialog_into, seed, numbered, wait_toast)

ZONES = {"Asia/Shanghai": -480, "America/New_York": 300}  # minutes behind UTC in January, as JS counts them


@pytest.fixture(scope="module", params=list(ZONES))
def zoned(request, display, binary, password):
    app = app_with_env(display, binary, {"TZ": request.param})
    try:
        assert login(app.driver, password)
        yield request.param, app
    finally:
        app.stop()


def test_the_page_runs_in_the_zone(zoned):
    zone, app = zoned
    assert app.driver.execute_script("return new Date(2024, 0, 5).getTimezoneOffset()") == ZONES[zone]


# Every case holds in both zones: a serial day number gives the date the spreadsheet shows.
NORMALIZE = [
    ("45296", "2024-01-05"),
    ("45296.75", "2024-01-05"),          # 18:00 of that day
    ("45296.999", "2024-01-05"),
    ("45291", "2023-12-31"),
    ("45351", "2024-02-29"),
    ("45480.1", "2024-07-07"),           # summer time in New York
    ("45361.1", "2024-03-10"),           # the day New York's clocks go forward
    ("59.5", "1900-02-28"),
    ("60", "1900-02-29"),                # the spreadsheet's own leap day
    ("61", "1900-03-01"),
    ("2958465", "9999-12-31"),
    ("45", "45"),                        # 1 to 59 is not a date
    ("58.9", "58.9"),
    ("-5", "-5"),
    ("0", ""),
    ("''", ""),
    ("null", ""),
    ("undefined", ""),
    ("false", ""),
    ("true", "true"),
    ("'2024/1/5'", "2024-01-05"),
    ("'2024-01-05'", "2024-01-05"),
    ("'2024年1月5日'", "2024-01-05"),
    ("'2024年01月05日'", "2024-01-05"),
    ("'2024年1月5'", "2024-01-05"),
    ("'2024/1-5'", "2024-01-05"),
    ("'2024-1/5'", "2024-01-05"),
    ("'  2024/1/5\\u3000'", "2024-01-05"),
    ("'2024-13-45'", "2024-13-45"),      # month and day taken as written
    ("'2024/0/0'", "2024-00-00"),
    ("'2024.1.5'", "2024.1.5"),
    ("'2024-01-05 10:30'", "2024-01-05 10:30"),
    ("'24-1-5'", "24-1-5"),
    ("'2024-001-5'", "2024-001-5"),
    ("'2024-1-5日日'", "2024-1-5日日"),
    ("'２０２４-1-5'", "２０２４-1-5"),   # full-width digits are not the year
    ("' 下周 '", "下周"),
    ("new Date(2024, 0, 5, 23, 59)", "2024-01-05"),
    ("new Date(2024, 0, 5, 0, 0)", "2024-01-05"),
]


@pytest.mark.parametrize("expression, text", NORMALIZE)
def test_normalize_date(zoned, expression, text):
    _, app = zoned
    assert app.driver.execute_script(f"return normalizeDate({expression})") == text


def test_workbook_date_cells_import_as_the_dates_shown(zoned, tmp_path):
    zone, app = zoned
    driver = app.driver
    seed(driver, [])
    csv = tmp_path / "dates.csv"
    csv.write_text("名称,编号,上次校准日期,待校准日期\n"
                   "甲,D-1,2024-01-05 18:00,2024-01-05\n"
                   "乙,D-2,2024-01-05 23:59:59,2024-03-10 02:30\n"
                   "丙,D-3,2023-12-31 00:00,2024-07-07 12:00\n", encoding="utf-8")
    workbook = convert_with_libreoffice(csv, tmp_path, "xlsx")
    reset_toast(driver)
    click_text(driver, ".action-bar button", "导入 Excel")
    open_dialog_pick(app, workbook)
    assert wait_toast(driver, 60) == ("success", "导入完成：新增 3 条")
    dates = {m["code"]: (m["last_calibration_date"], m["next_calibration_date"]) for m in all_meters(driver)}
    assert dates == {"D-1": ("2024-01-05", "2024-01-05"), "D-2": ("2024-01-05", "2024-03-10"),
                     "D-3": ("2023-12-31", "2024-07-07")}, zone


FAKE_CLOCK = """
const Real = window.__RealDate || Date;
window.__RealDate = Real;
const fixed = Real.UTC(2024, 0, 4, 23, 30);  // 07:30 on 5 January in UTC+8, 18:30 on 4 January in New York
window.Date = class extends Real {
  constructor(...args) { if (args.length === 0) super(fixed); else super(...args); }
  static now() { return fixed; }
};
"""


def test_the_dated_export_name_uses_the_local_date(zoned, tmp_path):
    zone, app = zoned
    driver = app.driver
    seed(driver, numbered(1))
    driver.execute_script(FAKE_CLOCK)
    try:
        reset_toast(driver)
        click_text(driver, ".action-bar button", "导出 Excel")
        save_dialog_into(app, tmp_path)
        assert wait_toast(driver, 60) == ("success", "导出成功")
    finally:
        driver.execute_script("window.Date = window.__RealDate")
    day = {"Asia/Shanghai": "2024-01-05", "America/New_York": "2024-01-04"}[zone]
    assert [f.name for f in tmp_path.iterdir()] == [f"计量器具台账_{day}.xlsx"]
