/*
 * Runs the label, report and calendar outputs as commands that answer with a result or a failure
 * text. Those that write a file begin with WriteStart, then read the ledger through one snapshot
 * and hand its rows to a writer one at a time. The job behind reportJob() is the shared state: the
 * commands store how far they are in it and reportProgress() reads it. The preview writes no file,
 * so it claims no job.
 */
#include "core/report/ReportCommands.h"

#include "core/Startup.h"
#include "core/db/DbState.h"
#include "core/ledger/Ledger.h"
#include "core/ledger/LocalTime.h"
#include "core/ledger/UserSettings.h"
#include "core/password/Base64.h"
#include "core/platform/Platform.h"
#include "core/report/Calendar.h"
#include "core/report/ReportDrawing.h"
#include "core/report/ReportFile.h"

#include <ctime>
#include <optional>
#include <vector>

namespace orvessa::report {

namespace {

constexpr const char* kCancelled = "导出已取消";

// What every writer of a chosen file does first: refuse the ledger's own files, then hold the one report job.
struct WriteStart {
    // A refused path returns before the job is touched. The claim lives as long as this object, so
    // a command keeps it in a local until it returns; an empty refusal means that the job is held.
    WriteStart(DbState& state, const std::string& path, ReportJob::Kind kind)
        : refusal(ledgerFileRefusal(state.file, path)) {
        if (refusal) return;
        claim.emplace(reportJob(), kind);
        if (!claim->claimed()) refusal = kReportBusy;
    }
    std::optional<std::string> refusal;
    std::optional<JobClaim> claim;
};

excel::ExportOptions jobOptions(const std::atomic<bool>* cancel) {
    excel::ExportOptions options;
    options.cancel = cancel;
    // Captures nothing and finds the job through reportJob(), so the callback does not depend on
    // this function's locals.
    options.progress = [](std::uint64_t n) { reportJob().done = n; };
    return options;
}

} // namespace

ReportJob& reportJob() {
    static ReportJob job;
    return job;
}

Answer printLabels(DbState& state, const QueryParams& params, const LabelLayout& layout, const std::string& path,
                   const std::atomic<bool>* cancel) {
    WriteStart start(state, path, ReportJob::Labels);
    if (start.refusal) return Answer::failure(*start.refusal);
    try {
        LedgerSnapshot snapshot(state);
        MatchingMeters rows(snapshot.db(), params);
        // Answered before the writer is called, so an empty selection makes no file.
        if (rows.count() == 0) return Answer::failure(kNoLabels);
        reportJob().total = static_cast<std::uint64_t>(rows.count());
        // Read once, so that all labels of one print are judged by the same day even when it runs
        // past midnight.
        const std::string today = localDate();
        Meter meter;
        std::int64_t written = 0;
        // The writer pulls the labels through the callback, one row for each call, and a single
        // Meter is reused for all of them. `written` is answered only when the writer reports that
        // it finished.
        const bool complete = writeLabelsPdf(
            platform::pathFromUtf8(path), layout,
            [&](LabelText& label) {
                if (!rows.next(meter)) return false;
                fillLabel(meter, today, label);
                ++written;
                return true;
            },
            jobOptions(cancel));
        if (!complete) return Answer::failure(kCancelled);
        return Answer::success(written);
    } catch (const excel::ExportError& e) {
        return Answer::failure(e.what());
    } catch (const Error& e) {
        const std::string text = e.what();
        // The missing drawing support arrives as a plain Error and is told apart by its text,
        // which is passed on without the prefix.
        return Answer::failure(text == kDrawingUnavailable ? text : "生成标签失败: " + text);
    }
}

Answer previewLabels(DbState& state, const QueryParams& params, const LabelLayout& layout) {
    try {
        std::vector<LabelText> page;
        std::int64_t count = 0;
        {
            // The snapshot ends with this block, so the ledger is not held while the image is
            // drawn and encoded.
            LedgerSnapshot snapshot(state);
            MatchingMeters rows(snapshot.db(), params);
            count = rows.count();
            const std::string today = localDate();
            Meter meter;
            // The size is tested before a row is read, so reading stops at one full sheet, while
            // `count` still covers all matching records.
            while (page.size() < static_cast<std::size_t>(layout.perPage()) && rows.next(meter))
                fillLabel(meter, today, page.emplace_back());
        }
        const std::string png = labelPreviewPng(layout, page);
        return Answer::success({{"image", "data:image/png;base64," + encodeBase64(png)},
                                {"labels", count},
                                {"pages", labelPages(layout, count)}});
    } catch (const Error& e) {
        const std::string text = e.what();
        return Answer::failure(text == kDrawingUnavailable ? text : "生成预览失败: " + text);
    }
}

Answer printDueReport(DbState& state, const DuePeriod& period, const std::string& path, bool workbook,
                      const std::atomic<bool>* cancel) {
    try {
        // Checked before the job is claimed, and in a handler of its own so that the period's
        // refusal is answered without the prefix used below.
        checkPeriod(period);
    } catch (const Error& e) {
        return Answer::failure(e.what());
    }
    WriteStart start(state, path, ReportJob::DueReport);
    if (start.refusal) return Answer::failure(*start.refusal);
    try {
        LedgerSnapshot snapshot(state);
        const DueReportHeading heading = dueReportHeading(organisationName(snapshot.db()), period);
        DueReportQuery query(snapshot.db(), period);
        // The total, for the progress: the groups' sizes, read again by the writer.
        std::uint64_t total = 0;
        for (DueGroup g; query.nextGroup(g);)
            total += static_cast<std::uint64_t>(g.count);
        // The writer begins its own reading at the first group. The rows have not been read yet
        // and need no restart.
        query.restartGroups();
        reportJob().total = total;
        const auto target = platform::pathFromUtf8(path);
        const excel::ExportOptions options = jobOptions(cancel);
        const bool complete = workbook ? writeDueReportWorkbook(target, heading, query, options)
                                       : writeDueReportPdf(target, heading, query, options);
        if (!complete) return Answer::failure(kCancelled);
        return Answer::success(total);
    } catch (const excel::ExportError& e) {
        return Answer::failure(e.what());
    } catch (const Error& e) {
        const std::string text = e.what();
        return Answer::failure(text == kDrawingUnavailable ? text : "生成送检计划失败: " + text);
    }
}

Answer exportCalendar(DbState& state, const QueryParams& params, const std::string& path,
                      const std::atomic<bool>* cancel) {
    WriteStart start(state, path, ReportJob::Calendar);
    if (start.refusal) return Answer::failure(*start.refusal);
    try {
        LedgerSnapshot snapshot(state);
        const std::int64_t alarmDays = dueWindowDays(snapshot.db());
        MatchingMeters rows(snapshot.db(), params);
        reportJob().total = static_cast<std::uint64_t>(rows.count());
        ReportFile file(platform::pathFromUtf8(path));
        CalendarWriter calendar([&](std::string_view text) { file.write(text); }, std::time(nullptr), alarmDays);
        Meter meter;
        std::uint64_t read = 0;
        std::int64_t events = 0;
        while (rows.next(meter)) {
            // Returning ahead of commit() leaves the target as it was.
            if (cancel && cancel->load(std::memory_order_relaxed)) return Answer::failure(kCancelled);
            // A record for which event() returns false is still counted in `read`, so the answer
            // can be lower than the progress: the job counts records, the answer counts events.
            if (calendar.event(meter)) ++events;
            // For 2500 records the job shows 1000, then 2000, and the assignment after commit()
            // brings it to 2500.
            if (++read % 1000 == 0) reportJob().done = read;
        }
        calendar.finish();
        file.commit();
        reportJob().done = read;
        return Answer::success(events);
    } catch (const excel::ExportError& e) {
        return Answer::failure(e.what());
    } catch (const Error& e) {
        return Answer::failure(std::string("导出日历失败: ") + e.what());
    }
}

Answer reportProgress(const ReportJob& job) {
    static constexpr const char* kKinds[] = {nullptr, "labels", "due_report", "calendar"};
    // Loaded once, so the range test and the index see the same value even if the job changes in
    // between. None, and a number outside the table, answer null. The three values are loaded one
    // after another and need not belong to the same instant.
    const int kind = job.kind.load();
    nlohmann::json answer = nlohmann::json::object();
    answer["kind"] = kind > 0 && kind < 4 ? nlohmann::json(kKinds[kind]) : nlohmann::json(nullptr);
    answer["done"] = job.done.load();
    answer["total"] = job.total.load();
    return Answer::success(std::move(answer));
}

} // namespace orvessa::report
