#!/usr/bin/python3
"""Writes the committed workbook fixtures of the excel tests (run from this folder; needs openpyxl and soffice).

lo_ledger.xlsx / lo_ledger.xls: ../page_import.csv as LibreOffice writes it, column 12 kept as text.
title_row.xlsx: openpyxl, a merged title row, a blank row, the headers on row 3, dates as date cells.
calibrations.xlsx / calibrations.xls: openpyxl, a ledger sheet, a 校准记录 sheet and a third; the .xls LibreOffice's."""

import datetime
import os
import shutil
import subprocess
import tempfile

import openpyxl

here = os.path.dirname(os.path.abspath(__file__))

book = openpyxl.Workbook()
sheet = book.active
sheet.title = "台账"
sheet["A1"] = "计量器具台账"
sheet.merge_cells("A1:F1")
sheet.append([])
sheet.append(["序号", "名称", "编号", "周期(天)", "待校准日期", "结论"])
sheet.append([1, "压力表", "T-1", 365, datetime.date(2024, 1, 5), "合格"])
sheet.append([2, "温度计", 1001, "30天", datetime.datetime(2024, 1, 5, 18, 0), None])
sheet["E5"].number_format = "yyyy/m/d h:mm"
book.create_sheet("第二页").append(["名称", "编号"])
book.save(os.path.join(here, "title_row.xlsx"))

with tempfile.TemporaryDirectory() as tmp:
    csv = os.path.join(tmp, "lo_ledger.csv")
    shutil.copy(os.path.join(here, "..", "page_import.csv"), csv)
    for kind in ["xlsx", "xls"]:
        subprocess.run(["soffice", "--headless", f"-env:UserInstallation=file://{tmp}/profile",
                        "--infilter=CSV:44,34,76,1,12/2,1033", "--convert-to", kind, "--outdir", here, csv],
                       env=dict(os.environ, HOME=tmp), check=True, capture_output=True, timeout=300)

# calibrations.xlsx / calibrations.xls: a ledger sheet and a 校准记录 sheet, then a third; the .xls is LibreOffice's
# copy of the .xlsx. Dates as date cells, one as text, one next date empty.
book = openpyxl.Workbook()
ledger = book.active
ledger.title = "计量器具台账"
ledger.append(["名称", "编号", "周期(天)"])
ledger.append(["压力表", "P-1", 180])
ledger.append(["温度计", "T-1", 365])
records = book.create_sheet("校准记录")
records.append(["编号", "校准日期", "类型", "机构", "证书编号", "结果", "结论", "下次校准日期", "备注"])
records.append(["P-1", datetime.date(2024, 3, 1), "检定", "市计量院", "JD-1", "示值误差 0.1", "合格", None, None])
records.append(["T-1", "2024/5/6", "校准", "省计量院", "JZ-2", "正常", "准用", datetime.date(2025, 5, 6), "复校"])
for row in records.iter_rows(min_row=2):
    for cell in row:
        if isinstance(cell.value, datetime.date):
            cell.number_format = "yyyy-mm-dd"
book.create_sheet("说明").append(["编号", "校准日期"])
book.save(os.path.join(here, "calibrations.xlsx"))

with tempfile.TemporaryDirectory() as tmp:
    subprocess.run(["soffice", "--headless", f"-env:UserInstallation=file://{tmp}/profile", "--convert-to", "xls",
                    "--outdir", here, os.path.join(here, "calibrations.xlsx")],
                   env=dict(os.environ, HOME=tmp), check=True, capture_output=True, timeout=300)
