#!/usr/bin/python3
"""Writes the committed workbook fixtures of the excel tests (run from this folder; needs openpyxl and soffice).

lo_ledger.xlsx / lo_ledger.xls: ../page_import.csv as LibreOffice writes it, column 12 kept as text.
title_row.xlsx: openpyxl, a merged title row, a blank row, the headers on row 3, dates as date cells."""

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
