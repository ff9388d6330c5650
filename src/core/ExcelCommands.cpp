#include "ExcelCommands.h"

#include "Startup.h"
#include "core/backup/Backup.h"
#include "core/calibration/Calibrations.h"
#include "core/db/DbState.h"
#include "core/ledger/Ledger.h"
#include "core/ledger/LocalTime.h"
#include "excel/CalibrationRows.h"
#include "excel/ChangeLogWorkbook.h"
#include "excel/LedgerWorkbookWriter.h"
#include "excel/MeterRows.h"
#include "platform/Platform.h"

#include <cstring>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <optional>
#include <vector>

namespace orvessa {

namespace {

constexpr const char* kExportCancelled = "导出已取消";

// The refusal while the other (or the same) job runs, or nullptr when this run holds the job.
const char* refusal(const JobClaim& claim) {
    if (claim.claimed()) return nullptr;
    return claim.running() == ExcelJob::Import ? kImportBusy : kExportBusy;
}

bool cancelled(const std::atomic<bool>* cancel) {
    return cancel && cancel->load();
}

// The fourth element of the import's answer.
nlohmann::json calibrationAnswer(const CalibrationImportCounts& c) {
    return {
        {"added", c.added},     {"duplicates", c.duplicates},       {"unknownCodes", c.unknownCodes},
        {"badRows", c.badRows}, {"badRowNumbers", c.badRowNumbers}, {"unknownCodeRowNumbers", c.unknownCodeRowNumbers}};
}

} // namespace

ExcelJob& excelJob() {
    static ExcelJob job;
    return job;
}

Answer exportMetersFile(DbState& state, const QueryParams& params, const std::string& path, bool templateOnly,
                        const std::atomic<bool>* cancel, ExcelJob& job) {
    const JobClaim claim(job, ExcelJob::Export);
    if (const char* busy = refusal(claim)) return Answer::failure(busy);
    if (auto refused = ledgerFileRefusal(state.file, path)) return Answer::failure(std::move(*refused));
    try {
        // The count, the rows and their calibration records come from the same snapshot of the ledger.
        LedgerSnapshot snapshot(state);
        Database& db = snapshot.db();
        std::optional<MatchingMeters> rows;
        std::optional<MatchingCalibrations> calibrations;
        if (!templateOnly) {
            rows.emplace(db, params);
            calibrations.emplace(db, params);
            job.total = static_cast<std::uint64_t>(rows->count());
        }
        std::uint64_t written = 0;
        excel::ExportOptions options;
        options.progress = [&](std::uint64_t n) { job.done = n; };
        options.cancel = cancel;
        const bool complete = excel::writeLedgerWorkbook(
            platform::pathFromUtf8(path),
            [&](Meter& m) {
                if (!rows || !rows->next(m)) return false;
                ++written;
                return true;
            },
            [&](CalibrationRow& c) { return calibrations && calibrations->next(c); }, options);
        if (!complete) return Answer::failure(kExportCancelled);
        return Answer::success(written);
    } catch (const Error& e) {
        return Answer::failure(e.what());
    }
}

Answer exportChangeLog(DbState& state, const LogQuery& query, const std::string& path,
                       const std::atomic<bool>* cancel) {
    if (auto refused = ledgerFileRefusal(state.file, path)) return Answer::failure(std::move(*refused));
    try {
        // One snapshot: a write committed meanwhile is either wholly in the file or not at all.
        LedgerSnapshot snapshot(state);
        Database& db = snapshot.db();
        MatchingLogRows rows(db, query);
        excel::ExportOptions options;
        options.cancel = cancel;
        std::uint64_t written = 0;
        options.progress = [&](std::uint64_t n) { written = n; };
        if (!excel::writeChangeLogWorkbook(
                platform::pathFromUtf8(path), [&](LogRow& row) { return rows.next(row); }, options))
            return Answer::failure(kExportCancelled);
        return Answer::success(written);
    } catch (const Error& e) {
        return Answer::failure(e.what());
    }
}

Answer importMetersFile(DbState& state, const std::string& path, const std::atomic<bool>* cancel, ExcelJob& job) {
    const JobClaim claim(job, ExcelJob::Import);
    if (const char* busy = refusal(claim)) return Answer::failure(busy);
    const std::filesystem::path file = platform::pathFromUtf8(path);
    // The instruments go into the database as the sheet is read, in one transaction begun at the first of them, so
    // memory stays flat whatever the sheet's size. The lock is held from then on; the page's reads have connections
    // of their own and go on meanwhile.
    std::unique_lock<std::mutex> lock(state.mutex, std::defer_lock);
    std::optional<MeterImport> import;
    const auto begin = [&] {
        if (import) return;
        lock.lock();
        snapshotBeforeChange(state.db); // never blocks the import; a failure reaches the page as a warning
        import.emplace(state.db);
    };
    // The calibration records are held: they are checked in the sheet's order, then written last row first.
    std::vector<CalibrationRow> records;
    std::optional<excel::ImportWorkbookCounts> counts;
    try {
        counts = excel::readImportWorkbook(
            file,
            [&](MeterInput&& m) {
                begin();
                import->add(m);
            },
            [&](CalibrationRow&& r) { records.push_back(std::move(r)); },
            [&](std::uint64_t rows) {
                job.done = rows;
                // A record the database refused ends the reading: the ones before it are kept, as import_meters does.
                return !cancelled(cancel) && !(import && import->failed());
            });
    } catch (const excel::MappingError& e) {
        // A row the record reader would refuse is told the way a refused record of an import is; nothing of the
        // file is kept.
        import.reset();
        if (std::strcmp(e.what(), excel::kNoHeaderMessage) == 0 ||
            std::strcmp(e.what(), excel::kNoCalibrationHeaderMessage) == 0)
            return Answer::failure(e.what());
        return Answer::failure(std::string("命令 import_meters_file 的参数 path 无效: ") + e.what());
    } catch (const Error& e) {
        import.reset();
        return Answer::failure(e.what());
    }
    const std::string source = platform::utf8FromPath(file.filename());
    if (import && import->failed()) return import->finish({}, source);
    if (!counts) return Answer::failure(kImportCancelled); // the import, if begun, rolls back
    if (!import) {
        if (records.empty()) return Answer::success(nlohmann::json::array({0, 0, counts->skipped}));
        try {
            begin();
        } catch (const Error& e) {
            return Answer::failure(e.what());
        }
    }

    // The calibration records go in after the instruments, in the same transaction and under the same undo.
    CalibrationImportCounts recordCounts;
    ImportStep addRecords;
    if (!records.empty()) {
        addRecords = [&](ImportUndoRecorder& undo) {
            return importCalibrations(state.db, records, localDate(), localTimestamp(), undo, recordCounts,
                                      [&] { return !cancelled(cancel); });
        };
    }
    Answer answer = import->finish(addRecords, source);
    // The blank rows left out come third, after the two counts the page reads by position; what became of the
    // calibration records fourth, only when there were any.
    if (const auto* result = std::get_if<nlohmann::json>(&answer.content()); result && result->is_array()) {
        nlohmann::json withSkipped = *result;
        withSkipped.push_back(counts->skipped);
        if (!records.empty()) withSkipped.push_back(calibrationAnswer(recordCounts));
        return Answer::success(std::move(withSkipped));
    }
    return answer;
}

Answer excelProgress(const ExcelJob& job) {
    const int kind = job.kind.load();
    nlohmann::json answer = nlohmann::json::object();
    answer["kind"] = kind == ExcelJob::Import   ? nlohmann::json("import")
                     : kind == ExcelJob::Export ? nlohmann::json("export")
                                                : nlohmann::json(nullptr);
    answer["done"] = job.done.load();
    answer["total"] = job.total.load();
    return Answer::success(std::move(answer));
}

} // namespace orvessa
