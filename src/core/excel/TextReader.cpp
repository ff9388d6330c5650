// CSV and tab-separated text, decoded the way a browser would: UTF-8 when the bytes are valid UTF-8, GB18030
// otherwise.

#include "core/Records.h"
#include "core/Utf8.h"
#include "core/excel/WorkbookReaders.h"
#include "core/update/TextDecode.h"

#include <string>

namespace orvessa::excel::detail {

namespace {

constexpr std::uint32_t kMaxColumns = 16384; // a sheet's columns

std::string decode(std::string_view bytes) {
    if (bytes.starts_with("\xEF\xBB\xBF")) return decodeUtf8(bytes.substr(3));
    if (bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF")) return decodeText(bytes, "utf-16le");
    if (isWellFormedUtf8(bytes)) return std::string(bytes);
    return decodeText(bytes, "gb18030");
}

// Comma-separated unless the first line has tabs and no comma (text saved with tabs between the columns).
char separatorOf(std::string_view text) {
    const auto lineEnd = text.find_first_of("\r\n");
    const std::string_view first = text.substr(0, lineEnd);
    return first.find('\t') != std::string_view::npos && first.find(',') == std::string_view::npos ? '\t' : ',';
}

} // namespace

void readText(std::string_view bytes, const RowSink& sink, const ReadLimits& limits) {
    const std::string text = decode(bytes);
    const char separator = separatorOf(text);

    Row row;
    std::string field;
    bool quotedField = false; // the field began with a quote (so an empty "" is still a value)
    std::uint64_t lines = 0;
    std::uint32_t column = 0;

    auto endField = [&] {
        if (column >= kMaxColumns)
            throw WorkbookError("第 " + std::to_string(lines + 1) + " 行超过 16384 列，无法导入");
        if (!field.empty() || quotedField) {
            Cell cell;
            cell.column = column;
            cell.kind = CellKind::Text;
            cell.text = std::move(field);
            row.cells.push_back(std::move(cell));
        }
        field.clear();
        quotedField = false;
        ++column;
    };
    // False once the sink asked to stop.
    auto endLine = [&] {
        endField();
        if (lines >= limits.maxRows) throw WorkbookError(tooManyRowsMessage(limits));
        row.index = static_cast<std::uint32_t>(lines++);
        column = 0;
        const bool go = row.cells.empty() || sink(row);
        row.cells.clear();
        return go;
    };

    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        const char c = text[i];
        if (c == '"' && field.empty() && !quotedField) {
            // A quoted field: up to the lone closing quote, "" standing for one quote.
            quotedField = true;
            ++i;
            while (i < n) {
                if (text[i] == '"') {
                    if (i + 1 < n && text[i + 1] == '"') {
                        field += '"';
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                field += text[i++];
            }
            continue;
        }
        if (c == separator) {
            endField();
            ++i;
        } else if (c == '\r' || c == '\n') {
            i += (c == '\r' && i + 1 < n && text[i + 1] == '\n') ? 2 : 1;
            if (!endLine()) return;
        } else {
            field += c;
            ++i;
        }
    }
    if (!field.empty() || quotedField || !row.cells.empty()) endLine();
}

} // namespace orvessa::excel::detail
