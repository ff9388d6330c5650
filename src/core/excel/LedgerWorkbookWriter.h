#pragma once

#include "core/excel/XlsxStreamWriter.h"
#include "core/ledger/Records.h"

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>

namespace orvessa::excel {

/// The sheet, headers and widths of the exported ledger.
inline constexpr const char* kExportSheetName = "计量器具台账";
inline constexpr const char* kExportHeaders[14] = {"序号",         "名称",       "类型", "型号", "编号",
                                                   "精度",         "规格",       "部门", "位置", "周期(天)",
                                                   "上次校准日期", "待校准日期", "结果", "结论"};
inline constexpr int kExportWidths[14] = {6, 20, 10, 12, 14, 10, 12, 12, 12, 10, 14, 14, 10, 8};
/// The widths of the 校准记录 sheet's columns (kCalibrationHeaders).
inline constexpr int kCalibrationWidths[9] = {14, 12, 8, 20, 16, 16, 8, 14, 20};

/// Writes the ledger workbook: one sheet "计量器具台账", the 14 headers, then one row per record that nextRecord
/// yields (it fills the record and returns true, or returns false at the end): 序号 and 周期(天) as number cells,
/// every other value as a text cell holding the stored text (empty texts included, dates as their text). No
/// record gives the import template (the header row alone). Streams: memory stays constant whatever the count.
/// The file is written beside target under a temporary name and renamed over target once complete; on failure
/// or cancellation the temporary file is removed and target is left as it was. A missing folder is not created:
/// "创建文件失败: No such file or directory".
/// @return false when cancelled
/// @throw ExportError for a file that cannot be created or written; whatever nextRecord throws (the temporary
/// file is removed first)
bool writeLedgerWorkbook(const std::filesystem::path& target, const std::function<bool(Meter&)>& nextRecord,
                         const ExportOptions& options = {});

/// The same workbook with a second sheet "校准记录" after the first (which stays as above, byte for byte): the 9
/// headers of kCalibrationHeaders, then one row per record that nextCalibration yields once the first sheet is
/// complete, every value a text cell holding the stored text (code, date, kind, body, certificate number, result,
/// conclusion, next date, note). The header row alone when it yields none. Streams both sheets; the progress and
/// the answer count the first sheet's records.
bool writeLedgerWorkbook(const std::filesystem::path& target, const std::function<bool(Meter&)>& nextRecord,
                         const std::function<bool(CalibrationRow&)>& nextCalibration,
                         const ExportOptions& options = {});

/// The name the save dialog proposes: "计量器具台账_" + the local date YYYY-MM-DD + ".xlsx" when there are
/// records, "计量器具导入模板.xlsx" when there are none.
std::string defaultExportFileName(bool hasRecords, std::time_t now);

} // namespace orvessa::excel
