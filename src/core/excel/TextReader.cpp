// CSV and tab-separated text: UTF-8 when the bytes are valid UTF-8 (or say so with a byte-order mark), GB18030
// otherwise.

#include "core/excel/WorkbookReaders.h"
#include "core/ledger/Records.h"
#include "core/text/TextDecode.h"
#include "core/text/Utf8.h"

#include <algorithm>
#include <string>

namespace orvessa::excel::detail {

namespace {

constexpr std::uint32_t kMaxColumns = 16384; // a sheet's columns

// Calls f(line, number) for each line of the bytes, numbered from 1 as an editor shows them; false stops.
template <typename F> void forEachLine(std::string_view bytes, F&& f) {
    std::uint64_t number = 1;
    std::size_t start = 0;
    while (start <= bytes.size()) {
        std::size_t end = bytes.find_first_of("\r\n", start);
        if (end == std::string_view::npos) end = bytes.size();
        if (!f(bytes.substr(start, end - start), number)) return;
        if (end < bytes.size() && bytes[end] == '\r' && end + 1 < bytes.size() && bytes[end + 1] == '\n') ++end;
        start = end + 1;
        ++number;
    }
}

[[noreturn]] void notUtf8(std::uint64_t line) {
    throw WorkbookError("第 " + std::to_string(line) + " 行不是 UTF-8 编码，与文件的其余部分不一致，无法导入");
}

// Refuses the first line that is not valid UTF-8.
void checkUtf8Lines(std::string_view bytes) {
    forEachLine(bytes, [](std::string_view line, std::uint64_t number) {
        if (!isWellFormedUtf8(line)) notUtf8(number);
        return true;
    });
}

bool isAscii(std::string_view line) {
    return std::all_of(line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// A file of mixed encodings (a GB18030 line appended to UTF-8 text) is refused rather than guessed line by line:
// a short GB18030 line can happen to be valid UTF-8 and would be stored garbled without a word.
std::string decode(std::string_view bytes) {
    if (bytes.starts_with("\xEF\xBB\xBF")) {
        checkUtf8Lines(bytes.substr(3));
        return std::string(bytes.substr(3));
    }
    if (bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF")) return decodeText(bytes, "utf-16le");
    if (isWellFormedUtf8(bytes)) return std::string(bytes);
    // The first line that holds more than ASCII shows the file's encoding.
    bool utf8 = false;
    forEachLine(bytes, [&](std::string_view line, std::uint64_t) {
        if (isAscii(line)) return true;
        utf8 = isWellFormedUtf8(line);
        return false;
    });
    if (utf8) checkUtf8Lines(bytes);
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
    std::uint64_t textLine = 1; // the line an editor shows, which a quoted line break moves on
    std::uint32_t column = 0;
    TextBudget budget(limits);

    auto endField = [&] {
        if (column >= kMaxColumns)
            throw WorkbookError("第 " + std::to_string(lines + 1) + " 行超过 16384 列，无法导入");
        if (!field.empty() || quotedField) {
            budget.add(lines, field.size());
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
        budget.endRow();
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
            const std::uint64_t openedOn = textLine;
            ++i;
            bool closed = false;
            while (i < n) {
                if (text[i] == '"') {
                    if (i + 1 < n && text[i + 1] == '"') {
                        field += '"';
                        i += 2;
                        continue;
                    }
                    ++i;
                    closed = true;
                    break;
                }
                if (text[i] == '\n' || (text[i] == '\r' && (i + 1 == n || text[i + 1] != '\n'))) ++textLine;
                field += text[i++];
            }
            // Otherwise the rest of the file would become one value.
            if (!closed) throw WorkbookError("第 " + std::to_string(openedOn) + " 行的引号没有闭合，无法导入");
            continue;
        }
        if (c == separator) {
            endField();
            ++i;
        } else if (c == '\r' || c == '\n') {
            i += (c == '\r' && i + 1 < n && text[i + 1] == '\n') ? 2 : 1;
            ++textLine;
            if (!endLine()) return;
        } else {
            field += c;
            ++i;
        }
    }
    if (!field.empty() || quotedField || !row.cells.empty()) endLine();
}

} // namespace orvessa::excel::detail
