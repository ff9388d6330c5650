#pragma once

#include "Answer.h"
#include "JobClaim.h"
#include "core/ledger/ChangeLog.h"
#include "core/ledger/QueryParams.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace orvessa {

struct DbState;

/// The workbook job the process is running, if any, and how far it got: the page polls it for its progress line.
/// One export or import at a time: the other's start is refused while one runs.
/// done: rows read (import) or written (export); total: rows to write (export), 0 while unknown.
struct ExcelJob : ProgressJob {
    enum Kind : int { None = 0, Import = 1, Export = 2 };
};

/// The process's one job record.
ExcelJob& excelJob();

/// Refusals while the other (or the same) job runs.
inline constexpr const char* kImportBusy = "正在导入，请稍候";
inline constexpr const char* kExportBusy = "正在导出，请稍候";

/// export_meters_file: writes the records matching the filters of `params` (page and page size ignored), or only
/// the header row when `templateOnly`, to `path` as the ledger workbook, with a second sheet 校准记录 of those
/// instruments' calibration records (the header row alone for a template): the instruments in the first sheet's
/// order, each one's records newest first. Reads both in one read transaction through a read-only connection of its
/// own, so the event loop keeps serving the page meanwhile. Answers the number of instruments written.
/// Failures: the writer's or the query's message; "导出已取消" when cancelled (no file left behind).
Answer exportMetersFile(DbState& state, const QueryParams& params, const std::string& path, bool templateOnly,
                        const std::atomic<bool>* cancel, ExcelJob& job);

/// import_meters_file: reads the first sheet of the workbook at `path` (.xlsx, .xls, CSV) and writes its records as
/// import_meters does, in one transaction, each as soon as it is read (memory stays flat). Answers [inserted, updated,
/// skipped], skipped being the blank rows left out; [0, 0, skipped] when the sheet holds no record. Failures: the
/// reader's reason in plain words (nothing kept); import_meters's messages; "导入已取消" (rolled back).
/// Calibration records come from the sheet named 校准记录, or from the first sheet when its header row has 编号 and
/// 校准日期 (it then holds records only). They are added after the instruments, in the same transaction and under the
/// same undo, as importCalibrations adds them (each to the newest instrument with its code). When any were read the
/// answer gains a fourth element: {"added", "duplicates", "unknownCodes", "badRows", "badRowNumbers",
/// "unknownCodeRowNumbers"}, the row numbers being the sheet's, the first five of each.
Answer importMetersFile(DbState& state, const std::string& path, const std::atomic<bool>* cancel, ExcelJob& job);

/// export_change_log: writes the log rows that the filters of `query` select (page and page size ignored), newest
/// first, to `path` as the workbook of writeChangeLogWorkbook. Reads them in one read transaction through a
/// read-only connection of its own, so that neither the page nor a write waits for it; it is no workbook job and runs
/// beside one. Answers the number of rows written. Failures: kLedgerFileRefused + path, the writer's or the query's
/// message, "导出已取消" (no file left behind).
Answer exportChangeLog(DbState& state, const LogQuery& query, const std::string& path, const std::atomic<bool>* cancel);

/// excel_progress: {"kind": "import" | "export" | null, "done": N, "total": M}.
Answer excelProgress(const ExcelJob& job);

} // namespace orvessa
