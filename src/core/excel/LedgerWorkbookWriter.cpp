// The exported ledger as an .xlsx streamed by XlsxStreamWriter. The cells are the page's: text cells, empty texts
// included (which libxlsxwriter turns into missing cells), numbers for 序号 and 周期(天). The calibration records'
// sheet, when asked for, follows in a zip entry of its own once the first is complete.

#include "core/excel/LedgerWorkbookWriter.h"

#include "core/excel/CalibrationRows.h"
#include "core/platform/Platform.h"

#include <cstdio>
#include <string>

namespace orvessa::excel {

namespace {

constexpr std::uint64_t kProgressEvery = 5000;

const SheetLayout kSheets[2] = {{kExportSheetName, kExportHeaders, kExportWidths, "记录"},
                                {kCalibrationSheetName, kCalibrationHeaders, kCalibrationWidths, "校准记录"}};

void appendRecord(XlsxStreamWriter& out, std::uint64_t position, const Meter& m) {
    const MeterInput& f = m.fields;
    out.number(static_cast<std::int64_t>(position));
    out.text(f.name);
    out.text(f.type);
    out.text(f.model);
    out.text(f.code);
    out.text(f.precision_val);
    out.text(f.specification);
    out.text(f.department);
    out.text(f.location);
    out.number(f.cycle_days);
    out.text(f.last_calibration_date);
    out.text(f.next_calibration_date);
    out.text(f.result);
    out.text(f.conclusion);
}

void appendCalibration(XlsxStreamWriter& out, const CalibrationRow& c) {
    const CalibrationInput& f = c.fields;
    out.text(c.code);
    out.text(f.date);
    out.text(f.kind);
    out.text(f.body);
    out.text(f.certificateNo);
    out.text(f.result);
    out.text(f.conclusion);
    out.text(f.nextDate);
    out.text(f.note);
}

bool cancelled(const ExportOptions& options) {
    return options.cancel && options.cancel->load(std::memory_order_relaxed);
}

} // namespace

bool writeLedgerWorkbook(const std::filesystem::path& target, const std::function<bool(Meter&)>& nextRecord,
                         const ExportOptions& options) {
    return writeLedgerWorkbook(target, nextRecord, nullptr, options);
}

bool writeLedgerWorkbook(const std::filesystem::path& target, const std::function<bool(Meter&)>& nextRecord,
                         const std::function<bool(CalibrationRow&)>& nextCalibration, const ExportOptions& options) {
    const bool twoSheets = static_cast<bool>(nextCalibration);
    // No folder is made: the target's folder is one the user picked in the save dialog, so it exists.
    XlsxStreamWriter book(target, std::span(kSheets, twoSheets ? 2 : 1));

    book.beginSheet();
    Meter record;
    while (nextRecord(record)) {
        if (cancelled(options)) return false;
        book.beginRow();
        appendRecord(book, book.rows(), record);
        book.endRow();
        if (options.progress && book.rows() % kProgressEvery == 0) options.progress(book.rows());
    }
    if (cancelled(options)) return false;
    const std::uint64_t written = book.rows();
    book.endSheet();

    if (twoSheets) {
        book.beginSheet();
        CalibrationRow row;
        while (nextCalibration(row)) {
            if (cancelled(options)) return false;
            book.beginRow();
            appendCalibration(book, row);
            book.endRow();
        }
        if (cancelled(options)) return false;
        book.endSheet();
    }
    book.commit();
    if (options.progress) options.progress(written);
    return true;
}

std::string defaultExportFileName(bool hasRecords, std::time_t now) {
    if (!hasRecords) return "计量器具导入模板.xlsx";
    const std::tm local = platform::localTime(now);
    char date[40];
    std::snprintf(date, sizeof date, "%04d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    return std::string("计量器具台账_") + date + ".xlsx";
}

} // namespace orvessa::excel
