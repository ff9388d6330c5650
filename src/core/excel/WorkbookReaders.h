#pragma once

// The three readers behind readWorkbookFile/readWorkbookBytes; private to the excel folder.

#include "core/excel/Workbook.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace orvessa::excel::detail {

// The workbook readers read the sheet named `sheet`, or the first sheet when it is empty; they answer false when no
// sheet has that name.

/// Zip (.xlsx/.xlsm) from a file or from memory (exactly one of path and bytes is used).
bool readXlsx(const std::filesystem::path* path, std::string_view bytes, std::string_view sheet, const RowSink& sink,
              const ReadLimits& limits);
/// OLE compound file (.xls) at a path.
bool readXls(const std::filesystem::path& path, std::string_view sheet, const RowSink& sink, const ReadLimits& limits);
/// CSV or tab-separated text: UTF-8 (BOM or not) when valid, GB18030 otherwise.
void readText(std::string_view bytes, const RowSink& sink, const ReadLimits& limits);

/// Text of an OOXML string: _xHHHH_ escapes decoded as UTF-16 units, unpaired surrogates becoming U+FFFD.
void appendUnescaped(std::string& out, std::string_view text);

/// Days from 1899-12-30 (the 1900 date system's serial, which counts a 29 February 1900) for a civil date.
double serialFromCivil(int year, int month, int day);

/// The row-count message shared by every reader.
std::string tooManyRowsMessage(const ReadLimits& limits);

/// Counts the cell text a reader builds against the row and sheet caps of ReadLimits, before the text is copied.
class TextBudget {
public:
    explicit TextBudget(const ReadLimits& limits) : m_limits(limits) {}
    /// @throw WorkbookError when the row (0-based rowIndex) or the sheet goes over its cap
    void add(std::uint64_t rowIndex, std::uint64_t bytes);
    void endRow() { m_row = 0; }

private:
    const ReadLimits& m_limits;
    std::uint64_t m_row = 0;
    std::uint64_t m_total = 0;
};

} // namespace orvessa::excel::detail
