// .xls (BIFF in an OLE compound file) through FreeXL.

#include "core/excel/WorkbookReaders.h"

#include <freexl.h>

#include <charconv>
#include <memory>
#include <optional>
#include <string>

namespace orvessa::excel::detail {

namespace {

struct FreexlCloser {
    void operator()(const void* handle) const { freexl_close(handle); }
};

[[noreturn]] void unreadable(int rc) {
    switch (rc) {
    case FREEXL_INSUFFICIENT_MEMORY: throw std::bad_alloc();
    case FREEXL_UNSUPPORTED_CHARSET:
    case FREEXL_INVALID_CHARACTER: throw WorkbookError("工作簿的文字编码无法识别，请另存为 .xlsx 后再导入");
    default: throw WorkbookError("工作簿已损坏或不是 .xls 工作簿，无法读取（错误 " + std::to_string(rc) + "）");
    }
}

// "YYYY-MM-DD", "YYYY-MM-DD HH:MM:SS" or "HH:MM:SS" as a serial day number.
std::optional<double> serialOf(std::string_view text) {
    auto field = [&](std::size_t at, std::size_t len, int& out) {
        if (at + len > text.size()) return false;
        const auto [p, ec] = std::from_chars(text.data() + at, text.data() + at + len, out);
        return ec == std::errc() && p == text.data() + at + len;
    };
    double days = 0;
    std::size_t timeAt = 0;
    if (text.size() >= 10 && text[4] == '-') {
        int y = 0, m = 0, d = 0;
        if (!field(0, 4, y) || !field(5, 2, m) || !field(8, 2, d) || m < 1 || m > 12 || d < 1 || d > 31)
            return std::nullopt;
        days = serialFromCivil(y, m, d);
        if (text.size() == 10) return days;
        timeAt = 11;
    }
    int h = 0, mi = 0, s = 0;
    if (!field(timeAt, 2, h) || !field(timeAt + 3, 2, mi) || !field(timeAt + 6, 2, s)) return std::nullopt;
    return days + (h * 3600 + mi * 60 + s) / 86400.0;
}

} // namespace

void readXls(const std::filesystem::path& path, const RowSink& sink, const ReadLimits& limits) {
    const void* raw = nullptr;
    const int opened = freexl_open(path.c_str(), &raw);
    // FreeXL wants its handle closed even when opening failed.
    std::unique_ptr<const void, FreexlCloser> handle(raw);
    if (opened != FREEXL_OK) unreadable(opened);

    unsigned int info = 0;
    if (freexl_get_info(handle.get(), FREEXL_BIFF_PASSWORD, &info) == FREEXL_OK && info == FREEXL_BIFF_OBFUSCATED)
        throw WorkbookError("工作簿设有密码，无法导入");
    unsigned int sheets = 0;
    if (int rc = freexl_get_info(handle.get(), FREEXL_BIFF_SHEET_COUNT, &sheets); rc != FREEXL_OK) unreadable(rc);
    if (sheets == 0) return;
    if (int rc = freexl_select_active_worksheet(handle.get(), 0); rc != FREEXL_OK) unreadable(rc);
    unsigned int rows = 0;
    unsigned short columns = 0;
    if (int rc = freexl_worksheet_dimensions(handle.get(), &rows, &columns); rc != FREEXL_OK) unreadable(rc);
    if (rows > limits.maxRows) throw WorkbookError(tooManyRowsMessage(limits));

    Row row;
    for (unsigned int r = 0; r < rows; ++r) {
        row.index = r;
        row.cells.clear();
        for (unsigned short c = 0; c < columns; ++c) {
            FreeXL_CellValue value{};
            if (int rc = freexl_get_cell_value(handle.get(), r, c, &value); rc != FREEXL_OK) unreadable(rc);
            Cell cell;
            cell.column = c;
            switch (value.type) {
            case FREEXL_CELL_INT:
                cell.kind = CellKind::Number;
                cell.number = value.value.int_value;
                break;
            case FREEXL_CELL_DOUBLE:
                cell.kind = CellKind::Number;
                cell.number = value.value.double_value;
                break;
            case FREEXL_CELL_TEXT:
            case FREEXL_CELL_SST_TEXT:
                cell.kind = CellKind::Text;
                cell.text = value.value.text_value ? value.value.text_value : "";
                break;
            case FREEXL_CELL_DATE:
            case FREEXL_CELL_DATETIME:
            case FREEXL_CELL_TIME: {
                // FreeXL gives date cells as text; the import wants the serial day number the cell holds.
                const auto serial = serialOf(value.value.text_value ? value.value.text_value : "");
                if (!serial) continue;
                cell.kind = CellKind::Number;
                cell.number = *serial;
                cell.isDate = true;
                break;
            }
            default:
                continue;
            }
            row.cells.push_back(std::move(cell));
        }
        if (!row.cells.empty() && !sink(row)) return;
    }
}

} // namespace orvessa::excel::detail
