#pragma once

#include "core/excel/XlsxStreamWriter.h"
#include "core/ledger/ChangeLog.h"

#include <filesystem>
#include <functional>

namespace orvessa::excel {

/// The sheet, headers and widths of the exported change log.
inline constexpr const char* kLogSheetName = "操作日志";
inline constexpr const char* kLogHeaders[7] = {"时间", "操作", "编号", "字段", "原值", "新值", "说明"};
inline constexpr int kLogWidths[7] = {26, 12, 14, 12, 36, 36, 36};

/// Writes the change log as a workbook of one sheet "操作日志": the 7 headers, then one row per log row that nextRow
/// yields (time, action, code, field, old, new, detail), every value a text cell holding the stored text. Streams,
/// and leaves the target as it was on failure or cancellation, as writeLedgerWorkbook does; the progress counts rows.
/// @return false when cancelled
/// @throw ExportError; whatever nextRow throws
bool writeChangeLogWorkbook(const std::filesystem::path& target, const std::function<bool(LogRow&)>& nextRow,
                            const ExportOptions& options = {});

} // namespace orvessa::excel
