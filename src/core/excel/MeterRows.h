#pragma once

#include "core/Error.h"

#include "core/excel/Workbook.h"
#include "core/ledger/Records.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orvessa::excel {

/// Rows that cannot become records; what() is plain Chinese words for the user, e.g.
/// "未找到可识别的列名（如 名称、编号、部门），请检查工作表第一行".
class MappingError : public orvessa::Error {
public:
    using orvessa::Error::Error;
};

/// The failure when no row within the first 10 holds a header that names a record key.
inline constexpr const char* kNoHeaderMessage = "未找到可识别的列名（如 名称、编号、部门），请检查工作表第一行";

/// A cell value as the import sees it: absent, text, a number or a boolean (errors count as absent).
struct CellValue {
    std::string_view text;
    double number = 0;
    enum class Kind { Absent, Text, Number, Boolean } kind = Kind::Absent;
    bool boolean = false;
};

/// The value of a cell as the import sees it; nullptr is an absent cell, and an error cell reads as one too.
CellValue cellValueOf(const Cell* cell);

/// The text a text field of a record takes from a value: String(value) as the page's row holds it (an absent cell is
/// the empty text), made valid UTF-8.
std::string recordText(const CellValue& value);

/// The text without the white space JavaScript's trim() removes at either end.
std::string_view trimWhiteSpace(std::string_view text);

/// Whether a value is absent or a text of white space only: a cell that gives a record nothing.
bool isBlankValue(const CellValue& value);

/// The record key a header names: through the header map ("周期(天)" gives cycle_days) or as a key itself
/// ("precision_val"); empty when the header names none. Exact text, blanks included.
std::string_view meterKeyOfHeader(std::string_view header);

/// A number as JavaScript's String(number) writes it: 1001, 0.5, 1e+21, -1.5e-7, NaN, Infinity.
std::string jsNumberText(double value);

/// The date text of a date column's value: empty for absent, "", 0 and false; a number above 59 as the date
/// that serial day shows; a text year/month/day with "/", "-" or 年/月(/日) as YYYY-MM-DD; anything else as its
/// trimmed text.
std::string normalizeDate(const CellValue& value);

/// The integer part of the number at the start of the value's text (blanks, an optional minus sign, digits, then
/// perhaps a fraction and an exponent), or 0 when the text starts with no digit. Empty when that number lies beyond
/// the signed 64-bit range, or for a number value that is NaN or infinite.
std::optional<std::int64_t> parseLeadingInt(const CellValue& value);

/// Turns the rows of a sheet, fed in order, into records. The header row is the first of the first 10 rows
/// (counted from the first row that holds a cell) holding a header that names a record key; the rows below it
/// with a value in a column of the header become records; the others below it are skipped and counted.
class MeterRowMapper {
public:
    using RecordSink = std::function<void(MeterInput&&)>;
    explicit MeterRowMapper(RecordSink sink);

    /// @throw MappingError when no header row is found within the first 10 rows, or for a cycle that is no number
    /// or lies beyond the signed 64-bit range
    void addRow(const Row& row);
    /// Ends the sheet. @throw MappingError when rows were seen but none of the first 10 held a header
    void finish();

    bool headerFound() const { return m_headerFound; }
    std::uint64_t records() const { return m_records; }
    /// Rows below the header whose record columns are all empty or white space.
    std::uint64_t skipped() const { return m_skipped; }

private:
    struct Column {
        std::uint32_t column;
        int field; // index into kFieldNames
    };
    void findHeader(const Row& row);
    void mapRow(const Row& row);

    RecordSink m_sink;
    std::vector<Column> m_columns; // by column, each field at most once: the rightmost column that names it
    std::vector<std::uint32_t> m_ledgerColumns; // every column whose header names a field, read or not
    std::optional<std::uint32_t> m_firstRow;
    bool m_headerFound = false;
    std::uint64_t m_records = 0;
    std::uint64_t m_skipped = 0;
};

struct MeterCounts {
    std::uint64_t records = 0;
    std::uint64_t skipped = 0; // blank rows below the header
};

/// Reads the first sheet of a workbook file and hands its records over in batches of at most batchSize
/// (the last batch may be smaller; none when there are no records). progress, when given, receives the rows
/// read so far and returns false to cancel; a cancelled read returns std::nullopt.
/// @return the number of records and of blank rows skipped
/// @throw WorkbookError, MappingError; std::bad_alloc
std::optional<MeterCounts> readMeterInputs(const std::filesystem::path& path,
                                           const std::function<void(std::vector<MeterInput>&)>& onBatch,
                                           std::size_t batchSize = 1000,
                                           const std::function<bool(std::uint64_t rows)>& progress = {},
                                           const ReadLimits& limits = {});

} // namespace orvessa::excel
