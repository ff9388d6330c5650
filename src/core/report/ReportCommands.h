#pragma once

#include "core/Answer.h"
#include "core/JobClaim.h"
#include "core/ledger/QueryParams.h"
#include "core/report/DueReport.h"
#include "core/report/Labels.h"

#include <atomic>
#include <string>

namespace orvessa {

struct DbState;

namespace report {

/// The printed or exported output the process is writing, if any, and how far it got, for report_progress.
/// done and total count labels (print_labels), rows (the 送检计划) or events (export_calendar).
struct ReportJob : ProgressJob {
    enum Kind : int { None = 0, Labels = 1, DueReport = 2, Calendar = 3 };
};

/// The process's one report job: one output at a time.
ReportJob& reportJob();

/// The refusal of a second output while one is written.
inline constexpr const char* kReportBusy = "正在生成文件，请稍候";
/// The refusal of print_labels when no instrument matches.
inline constexpr const char* kNoLabels = "没有符合条件的计量器具，未生成标签";

/// print_labels: the labels of the records that match the filters of `params` (as get_meters selects them, page and
/// page size ignored), in list order, as a PDF of `layout`'s sheets at `path`. Answers the number of labels. Failures:
/// kLedgerFileRefused + path, kReportBusy, kNoLabels, "生成标签失败: " + the query's or the writer's text,
/// kDrawingUnavailable, "导出已取消" (no file left behind).
Answer printLabels(DbState& state, const QueryParams& params, const LabelLayout& layout, const std::string& path,
                   const std::atomic<bool>* cancel);

/// preview_labels: {"image": "data:image/png;base64,...", "labels": N, "pages": M}, the image being the first page
/// (without labels when none match). Failures: "生成预览失败: " + text, kDrawingUnavailable.
Answer previewLabels(DbState& state, const QueryParams& params, const LabelLayout& layout);

/// print_due_report and export_due_report: the 送检计划 of [from, to] as a PDF or an .xlsx at `path`. Answers the
/// number of instruments listed (0 for a report that says there are none). Failures: kLedgerFileRefused + path,
/// kReportBusy, the period's refusal (checkPeriod), "生成送检计划失败: " + text, kDrawingUnavailable (PDF),
/// "导出已取消".
Answer printDueReport(DbState& state, const DuePeriod& period, const std::string& path, bool workbook,
                      const std::atomic<bool>* cancel);

/// export_calendar: an iCalendar file of the records that match `params` with a next date that is a calendar date,
/// each an all-day event with a reminder the due window before. Answers the number of events. Failures:
/// kLedgerFileRefused + path, kReportBusy, "导出日历失败: " + text, "导出已取消".
Answer exportCalendar(DbState& state, const QueryParams& params, const std::string& path,
                      const std::atomic<bool>* cancel);

/// report_progress: {"kind": "labels" | "due_report" | "calendar" | null, "done": N, "total": M}.
Answer reportProgress(const ReportJob& job);

} // namespace report
} // namespace orvessa
