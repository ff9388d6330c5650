/*
 * Turns spreadsheet cells into instrument records, following JavaScript's rules for white space
 * and number text. MeterRowMapper first looks for a row with a known header and remembers which
 * column feeds which field, then builds one MeterInput per non-blank row and gives it to its sink.
 * readMeterInputs() drives it over a workbook and groups the records into batches. The conversions
 * in between keep no state; cellValueOf(), recordText() and normalizeDate() serve the calibration
 * records too.
 */
#include "core/excel/MeterRows.h"

#include "core/text/TextDecode.h"
#include "core/text/Utf8.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_set>
#include <utility>

namespace orvessa::excel {

namespace {

constexpr std::size_t kHeaderRows = 10;
constexpr const char* kNoHeader = kNoHeaderMessage;

// field is an index from 0 to 12 into kFieldNames, which textField() and m_columns use as well.
// Two headers may share one, as 周期 and 周期(天) do with 8.
struct HeaderKey {
    std::string_view header;
    int field;
};
// The page's header map; a header outside it may still be a record key itself.
constexpr HeaderKey kHeaderMap[] = {
    {"名称", 0}, {"类型", 1}, {"型号", 2},     {"编号", 3},         {"精度", 4},        {"规格", 5},  {"部门", 6},
    {"位置", 7}, {"周期", 8}, {"周期(天)", 8}, {"上次校准日期", 9}, {"待校准日期", 10}, {"结果", 11}, {"结论", 12},
};
constexpr int kCycleField = 8;
constexpr int kLastDateField = 9;
constexpr int kNextDateField = 10;

// The display headers are tried first, then the record keys themselves; -1 tells that the header
// names no field.
int fieldOfHeader(std::string_view header) {
    for (const auto& h : kHeaderMap)
        if (h.header == header) return h.field;
    for (int k = 0; k < 13; ++k)
        if (header == kFieldNames[k]) return k;
    return -1;
}

// Field 8, the cycle, is a number without a text member and gives nullptr; mapRow() has to handle
// it before it dereferences the result.
std::string* textField(MeterInput& m, int field) {
    switch (field) {
    case 0:
        return &m.name;
    case 1:
        return &m.type;
    case 2:
        return &m.model;
    case 3:
        return &m.code;
    case 4:
        return &m.precision_val;
    case 5:
        return &m.specification;
    case 6:
        return &m.department;
    case 7:
        return &m.location;
    case 9:
        return &m.last_calibration_date;
    case 10:
        return &m.next_calibration_date;
    case 11:
        return &m.result;
    case 12:
        return &m.conclusion;
    default:
        return nullptr;
    }
}

// One code point of UTF-8 at s[i] (advancing i); U+FFFD for a malformed byte.
char32_t nextCodePoint(std::string_view s, std::size_t& i) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The high bits of the lead byte give the length: 0xE3 >> 4 is 14, so three bytes. A
    // continuation byte in lead position, or a sequence cut off by the end of the text, advances
    // by one byte, so the callers' loops still move forward.
    int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + static_cast<std::size_t>(len) > s.size()) {
        ++i;
        return 0xFFFD;
    }
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k < len; ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]) & 0x3F);
    i += static_cast<std::size_t>(len);
    return cp;
}

// JavaScript's white space and line terminators (what trim() removes and \s matches).
bool isJsWhiteSpace(char32_t c) {
    switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF:
        return true;
    default:
        // U+FFFD matches no case, so a malformed byte ends the trimming instead of being cut away.
        return c >= 0x2000 && c <= 0x200A;
    }
}

std::string_view trimJs(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t next = begin;
        if (!isJsWhiteSpace(nextCodePoint(s, next))) break;
        begin = next;
    }
    std::size_t end = s.size();
    while (end > begin) {
        // Step back to the start of the last code point.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
            --start;
        std::size_t probe = start;
        // probe has to land exactly on end. In a space followed by a stray continuation byte, the
        // space decodes alone and stops one byte short, so both bytes stay.
        if (!isJsWhiteSpace(nextCodePoint(s, probe)) || probe != end) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

// String(value) of a cell value as the page's row object holds it (an absent cell is the empty string).
std::string textOf(const CellValue& v) {
    switch (v.kind) {
    case CellValue::Kind::Absent:
        return {};
    case CellValue::Kind::Text:
        return std::string(v.text);
    case CellValue::Kind::Number:
        return jsNumberText(v.number);
    case CellValue::Kind::Boolean:
        return v.boolean ? "true" : "false";
    }
    return {};
}

bool isAsciiDigit(char c) {
    return c >= '0' && c <= '9';
}

void pad2(std::string& out, long long n) {
    if (n < 10) out += '0';
    out += std::to_string(n);
}

// Year, month and day of days since 1970-01-01.
void civilFromDays(long long z, long long& y, unsigned& m, unsigned& d) {
    // Days are counted from 0000-03-01, so that the leap day closes a year, and split into eras of
    // 400 years with 146097 days. Day 0 becomes 719468: era 4, year 369 within it, day 306 of that
    // year, which is January 1. The year then goes from 1969 to 1970, because January still
    // belongs to the year begun in March.
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<long long>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;
}

// The date a spreadsheet shows for a serial day number above 59, or nothing when JavaScript's Date cannot hold it.
std::optional<std::string> serialDate(double value) {
    // The fraction is the time of day and is dropped: 45292.5 gives day 45292, which is 19723 days
    // after 1970-01-01, so 2024-01-01.
    const double day = std::floor(value);
    if (day == 60) return std::string("1900-02-29"); // the spreadsheet's own leap day
    // Days before it sit one place further from 1899-12-30 than the calendar would put them.
    const double fromEpoch = (day < 60 ? day + 1 : day) - 25569; // days since 1970-01-01
    // Written as a negation so that NaN fails too; the bound also keeps the cast below within
    // range.
    if (!(std::fabs(fromEpoch) <= 1e8)) return std::nullopt;     // JavaScript's Date range
    long long y = 0;
    unsigned m = 0, d = 0;
    civilFromDays(static_cast<long long>(fromEpoch), y, m, d);
    std::string out = std::to_string(y) + '-';
    pad2(out, m);
    out += '-';
    pad2(out, d);
    return out;
}

// year/month/day with "/", "-", 年 and 月 between and an optional 日: YYYY-MM-DD, else nothing.
std::optional<std::string> slashedDate(std::string_view t) {
    // Four leading digits are required, then one or two each for month and day, a single one being
    // padded: 2024/3/5 and 2024年3月5日 both give 2024-03-05. Only the shape is judged, not whether
    // the day exists.
    if (t.size() < 4 || !std::all_of(t.begin(), t.begin() + 4, isAsciiDigit)) return std::nullopt;
    std::string out(t.substr(0, 4));
    std::size_t i = 4;
    auto separator = [&](std::string_view unit) {
        if (i < t.size() && (t[i] == '/' || t[i] == '-')) {
            ++i;
            return true;
        }
        if (t.substr(i).starts_with(unit)) {
            i += unit.size();
            return true;
        }
        return false;
    };
    auto digits = [&] {
        std::size_t n = 0;
        // Stopping after two digits makes a third one fail at the next separator, so 2024/123/5 is
        // refused.
        while (n < 2 && i + n < t.size() && isAsciiDigit(t[i + n]))
            ++n;
        if (n == 0) return false;
        out += '-';
        if (n == 1) out += '0';
        out += t.substr(i, n);
        i += n;
        return true;
    };
    if (!separator("年") || !digits() || !separator("月") || !digits()) return std::nullopt;
    if (t.substr(i) == "日") i = t.size();
    // Leftover text, such as a time of day, refuses the match; normalizeDate() then keeps the
    // trimmed text as it is.
    if (i != t.size()) return std::nullopt;
    return out;
}

} // namespace

CellValue cellValueOf(const Cell* cell) {
    CellValue v;
    if (!cell) return v;
    switch (cell->kind) {
    case CellKind::Text:
        v.kind = CellValue::Kind::Text;
        v.text = cell->text;
        break;
    case CellKind::Number:
        v.kind = CellValue::Kind::Number;
        v.number = cell->number;
        break;
    case CellKind::Boolean:
        v.kind = CellValue::Kind::Boolean;
        v.boolean = cell->boolean;
        break;
    case CellKind::Empty:
    case CellKind::Error:
        break; // what the page's row holds for an error cell reads like an empty one
    }
    return v;
}

namespace {

// The text a header cell shows (numbers and booleans can never name a key; only equality among headers matters).
std::string headerText(const Cell& cell) {
    switch (cell.kind) {
    case CellKind::Text:
        return cell.text;
    case CellKind::Number:
        return jsNumberText(cell.number);
    case CellKind::Boolean:
        return cell.boolean ? "TRUE" : "FALSE";
    case CellKind::Error:
        return cell.text;
    case CellKind::Empty:
        break;
    }
    return {};
}

// Text that is sure to be valid UTF-8, as the bridge and the database require.
std::string cleanText(std::string text) {
    if (isWellFormedUtf8(text)) return text;
    return decodeUtf8(text);
}

} // namespace

std::string recordText(const CellValue& value) {
    return cleanText(textOf(value));
}

std::string_view trimWhiteSpace(std::string_view text) {
    return trimJs(text);
}

bool isBlankValue(const CellValue& value) {
    // The number 0 and the boolean false count as content, so either keeps a row from being
    // skipped.
    return value.kind == CellValue::Kind::Absent || (value.kind == CellValue::Kind::Text && trimJs(value.text).empty());
}

std::string_view meterKeyOfHeader(std::string_view header) {
    const int field = fieldOfHeader(header);
    return field < 0 ? std::string_view() : std::string_view(kFieldNames[field]);
}

std::string jsNumberText(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-Infinity" : "Infinity";
    // Negative zero compares equal to 0 as well, so its sign is dropped.
    if (value == 0) return "0";
    char buf[64];
    // Without a precision, to_chars() writes the fewest digits that read back as the same double.
    // The steps below part them from the exponent and place the point anew: 12.5 arrives as
    // 1.25e+01 and gives the digits 125 and the exponent 1.
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view s(buf, static_cast<std::size_t>(end - buf));
    std::string out;
    if (s.front() == '-') {
        out += '-';
        s.remove_prefix(1);
    }
    const auto e = s.find('e');
    std::string digits;
    for (char c : s.substr(0, e))
        if (c != '.') digits += c;
    int exponent = 0;
    std::string_view exp = s.substr(e + 1);
    // from_chars() takes a minus sign but no plus sign.
    if (exp.front() == '+') exp.remove_prefix(1);
    std::from_chars(exp.data(), exp.data() + exp.size(), exponent);
    const int k = static_cast<int>(digits.size());
    // n is the place of the decimal point counted from the first digit, k the number of digits.
    // 1500 has k 2 and n 4, so two zeros are appended; 12.5 has k 3 and n 2, so the point falls
    // inside; 0.00012 has n -3 and gets three zeros after the point. Outside these ranges the
    // exponent form is used: 1e21 has n 22 and becomes 1e+21.
    const int n = exponent + 1;
    if (k <= n && n <= 21) {
        out += digits;
        out.append(static_cast<std::size_t>(n - k), '0');
    } else if (0 < n && n <= 21) {
        out += digits.substr(0, static_cast<std::size_t>(n));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(n));
    } else if (-6 < n && n <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-n), '0');
        out += digits;
    } else {
        out += digits[0];
        if (k > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'e';
        out += n - 1 >= 0 ? '+' : '-';
        out += std::to_string(std::abs(n - 1));
    }
    return out;
}

std::string normalizeDate(const CellValue& value) {
    switch (value.kind) {
    case CellValue::Kind::Absent:
        return {};
    case CellValue::Kind::Boolean:
        // false, 0 and empty text mean no date and give an empty string, while true falls through
        // and is kept as its text.
        if (!value.boolean) return {};
        break;
    case CellValue::Kind::Number:
        if (value.number == 0) return {};
        // Numbers above 59 are read as serial days, and one too large for a date keeps its number
        // text. Smaller ones, negative ones and NaN fall through to the text path, so 45 stays 45.
        if (value.number > 59) {
            if (auto date = serialDate(value.number)) return *date;
            return jsNumberText(value.number);
        }
        break;
    case CellValue::Kind::Text:
        if (value.text.empty()) return {};
        break;
    }
    const std::string text = cleanText(textOf(value));
    const std::string_view trimmed = trimJs(text);
    if (auto date = slashedDate(trimmed)) return *date;
    return std::string(trimmed);
}

namespace {
std::optional<std::int64_t> integerPart(double number) {
    // 2^63 itself is excluded: the largest 64-bit integer has no exact double and would round up
    // to it. Casting a value outside the range would be undefined behaviour. The cast cuts towards
    // zero, so -3.7 gives -3.
    if (!(number >= -9223372036854775808.0 && number < 9223372036854775808.0)) return std::nullopt; // NaN too
    return static_cast<std::int64_t>(number); // -0 becomes 0, as "|| 0" makes it
}
} // namespace

// Reads a number from the front of a text and ignores what follows: 365天 gives 365 and 12.9 gives
// 12. Empty text, a boolean and text with no digit after the white space and an optional minus
// sign give 0. No value is returned for NaN or a number out of range.
std::optional<std::int64_t> parseLeadingInt(const CellValue& value) {
    if (value.kind == CellValue::Kind::Number) return integerPart(value.number);
    const std::string text = textOf(value);
    const std::string_view s(text);
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t next = i;
        if (!isJsWhiteSpace(nextCodePoint(s, next))) break;
        i = next;
    }
    const std::size_t start = i;
    if (i < s.size() && s[i] == '-') ++i;
    const std::size_t digitsAt = i;
    while (i < s.size() && isAsciiDigit(s[i]))
        ++i;
    // This also keeps words such as inf and nan away from from_chars(), which would accept them.
    if (i == digitsAt) return 0;
    // The nearest double, which then has to fit a 64-bit integer. A number written with a fraction or an exponent
    // is read whole (1e+21 is far beyond a cycle, not 1) and cut to its integer part.
    double number = 0;
    const auto [end, ec] = std::from_chars(s.data() + start, s.data() + s.size(), number);
    (void)end;
    if (ec == std::errc::result_out_of_range) return std::nullopt;
    return integerPart(number);
}

MeterRowMapper::MeterRowMapper(RecordSink sink) : m_sink(std::move(sink)) {}

void MeterRowMapper::addRow(const Row& row) {
    if (!m_firstRow) m_firstRow = row.index;
    if (!m_headerFound) {
        if (row.index >= *m_firstRow + kHeaderRows) throw MappingError(kNoHeader);
        // Until a header is found, rows are only searched and then dropped; the header row itself
        // yields no record.
        findHeader(row);
        return;
    }
    mapRow(row);
}

void MeterRowMapper::finish() {
    // A sheet without rows passes and leaves the counts at zero.
    if (m_firstRow && !m_headerFound) throw MappingError(kNoHeader);
}

void MeterRowMapper::findHeader(const Row& row) {
    bool any = false;
    for (const Cell& cell : row.cells)
        if (cell.kind == CellKind::Text && fieldOfHeader(cell.text) >= 0) any = true;
    if (!any) return;
    m_headerFound = true;
    // A header met again further right names nothing (the page's rows give it a "_1" suffix): the first one
    // of equal headers counts; of different headers naming one key, the rightmost.
    std::unordered_set<std::string> seen;
    m_columns.clear();
    m_ledgerColumns.clear();
    for (const Cell& cell : row.cells) {
        if (!seen.insert(headerText(cell)).second) continue;
        // The conditional yields a new string in both cases, and the reference keeps it alive to
        // the end of this pass.
        const std::string& text = cell.kind == CellKind::Text ? cell.text : std::string();
        const int field = fieldOfHeader(text);
        if (field < 0) continue;
        // Recorded even if a later header takes over the field. With 周期 and 周期(天) both present,
        // only the right one fills the cycle, but a value in either keeps the row from counting as
        // blank.
        m_ledgerColumns.push_back(cell.column);
        std::erase_if(m_columns, [&](const Column& c) { return c.field == field; });
        m_columns.push_back(Column{cell.column, field});
    }
}

void MeterRowMapper::mapRow(const Row& row) {
    const auto cellAt = [&](std::uint32_t column) -> const Cell* {
        // Cells are by ascending column: a binary search finds the column's cell, if any.
        auto it = std::lower_bound(row.cells.begin(), row.cells.end(), column,
                                   [](const Cell& c, std::uint32_t col) { return c.column < col; });
        return it != row.cells.end() && it->column == column ? &*it : nullptr;
    };
    // A row with nothing in the ledger's columns (blanks, or only a 序号) would become a record of empty fields.
    const bool blank = std::all_of(m_ledgerColumns.begin(), m_ledgerColumns.end(),
                                   [&](std::uint32_t column) { return isBlankValue(cellValueOf(cellAt(column))); });
    if (blank) {
        ++m_skipped;
        return;
    }

    MeterInput item;
    // Stands only when the sheet has no 结论 column; with one, the cell's text replaces it, even
    // when empty.
    item.conclusion = "合格";
    for (const Column& column : m_columns) {
        const CellValue value = cellValueOf(cellAt(column.column));
        if (column.field == kCycleField) {
            const auto cycle = parseLeadingInt(value);
            if (!cycle) {
                // parseLeadingInt() answers NaN and a number out of range alike, so the value is
                // looked at again to choose the message.
                const bool unreadable = value.kind == CellValue::Kind::Number && std::isnan(value.number);
                // The index counts from 0, so index 4 is reported as row 5. The exception ends the
                // whole read, not just this row.
                throw MappingError("第 " + std::to_string(std::uint64_t{row.index} + 1) + " 行的周期 " +
                                   cleanText(textOf(value)) + (unreadable ? " 不是数字" : " 超出 64 位整数范围"));
            }
            item.cycle_days = *cycle;
        } else if (column.field == kLastDateField || column.field == kNextDateField) {
            *textField(item, column.field) = normalizeDate(value);
        } else {
            *textField(item, column.field) = cleanText(textOf(value));
        }
    }
    ++m_records;
    m_sink(std::move(item));
}

std::optional<MeterCounts> readMeterInputs(const std::filesystem::path& path,
                                           const std::function<void(std::vector<MeterInput>&)>& onBatch,
                                           std::size_t batchSize,
                                           const std::function<bool(std::uint64_t rows)>& progress,
                                           const ReadLimits& limits) {
    if (batchSize == 0) batchSize = 1;
    std::vector<MeterInput> batch;
    // The cap keeps a huge batchSize from reserving memory for records that may not come.
    batch.reserve(std::min<std::size_t>(batchSize, 4096));
    MeterRowMapper mapper([&](MeterInput&& item) {
        batch.push_back(std::move(item));
        if (batch.size() >= batchSize) {
            onBatch(batch);
            // Clearing makes the vector usable again even when onBatch moved it away. With a
            // batchSize of 500, 1200 records arrive as 500, 500 and, after the read, 200.
            batch.clear();
        }
    });
    std::uint64_t rows = 0;
    bool cancelled = false;
    readWorkbookFile(
        path,
        [&](const Row& row) {
            mapper.addRow(row);
            if (progress && ++rows % 1000 == 0 && !progress(rows)) {
                cancelled = true;
                return false;
            }
            return true;
        },
        limits);
    // On cancellation the unfinished batch is dropped, while batches already handed to onBatch are
    // not taken back.
    if (cancelled) return std::nullopt;
    mapper.finish();
    if (!batch.empty()) onBatch(batch);
    // A cancel here comes after the last batch was delivered, so an empty result does not mean
    // that onBatch saw nothing.
    if (progress && !progress(rows)) return std::nullopt;
    return MeterCounts{mapper.records(), mapper.skipped()};
}

} // namespace orvessa::excel
