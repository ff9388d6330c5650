#include "core/excel/ChangeLogWorkbook.h"

namespace orvessa::excel {

namespace {

constexpr std::uint64_t kProgressEvery = 5000;

const SheetLayout kSheet = {kLogSheetName, kLogHeaders, kLogWidths, "日志"};

bool cancelled(const ExportOptions& options) {
    return options.cancel && options.cancel->load(std::memory_order_relaxed);
}

} // namespace

bool writeChangeLogWorkbook(const std::filesystem::path& target, const std::function<bool(LogRow&)>& nextRow,
                            const ExportOptions& options) {
    XlsxStreamWriter book(target, std::span(&kSheet, 1));
    book.beginSheet();
    LogRow row;
    while (nextRow(row)) {
        if (cancelled(options)) return false;
        book.beginRow();
        // Text cells throughout: a code or a value that looks like a number or a date stays as it was logged.
        for (const std::string* value :
             {&row.time, &row.action, &row.code, &row.field, &row.oldValue, &row.newValue, &row.detail})
            book.text(*value);
        book.endRow();
        if (options.progress && book.rows() % kProgressEvery == 0) options.progress(book.rows());
    }
    if (cancelled(options)) return false;
    book.endSheet();
    book.commit();
    if (options.progress) options.progress(book.rows());
    return true;
}

} // namespace orvessa::excel
