// Calibration records at scale: 100,000 instruments, with and without 10 records each (1,000,000 records). The ledger
// reads must not notice the records; the record commands are held against the bare statements they run.

#include "BenchFolder.h"
#include "SampleLedger.h"
#include "core/Startup.h"
#include "core/calibration/Calibrations.h"
#include "core/calibration/CertificateStore.h"
#include "core/calibration/Certificates.h"
#include "core/db/DbState.h"
#include "core/ledger/DueTracking.h"
#include "core/ledger/Ledger.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

using namespace orvessa;
namespace fs = std::filesystem;

namespace {

// Sets up two lasting ledgers on first use and times reads, record commands and bare SQL against
// them. Setup happens before each timing loop, so filling a ledger is not measured. The paired
// benchmarks share the same ledger and the same random seed, so both sides visit the same
// instruments in the same order. Records added by one benchmark stay in the ledger for those that
// run after it. The random draws pick ids from 1 to this count, so the ledger must hold those ids.
constexpr int kInstruments = 100000;
constexpr int kRecordsEach = 10;

// Opening, reopening and clearing stored certificates all go through this path, so each finds the
// same file and the folder beside it.
fs::path ledgerPath(bool withRecords) {
    return benchFolder() / (withRecords ? "calibrated.db" : "plain.db");
}

// Both ledgers hold the same instruments; one also holds ten records each, written by plain SQL (the commands'
// cost is measured below, not here).
DbState& ledger(bool withRecords) {
    // Kept for the whole run: the library may call a benchmark function several times to settle
    // its iteration count, and only the first call for each key pays for the fill.
    static std::map<bool, std::unique_ptr<DbState>> ledgers;
    auto& slot = ledgers[withRecords];
    if (!slot) {
        slot = std::make_unique<DbState>(initDatabase(ledgerPath(withRecords), "246810"));
        std::vector<MeterInput> list;
        list.reserve(kInstruments);
        for (int i = 0; i < kInstruments; ++i)
            list.push_back(sampleRecord(i));
        if (!importMeters(slot->db, list).ok()) throw std::runtime_error("fill failed");
        if (withRecords) {
            // k yields 0 to 9, so the cross join gives each instrument ten yearly records. For n =
            // 3 the date is 2019-01-15, the next date 2020-01-15, and instrument 42 gets
            // certificate JD-42-3. The ORDER BY inserts one instrument's records together, oldest
            // first. The meters rows are left alone, so they stay equal in both ledgers.
            slot->db.exec("WITH RECURSIVE k(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM k WHERE n < 9) "
                          "INSERT INTO calibrations (meter_id, date, kind, body, certificate_no, result, conclusion, "
                          "next_date, note, cycle_days, entered_at) "
                          "SELECT m.id, date('2016-01-15', '+' || k.n || ' years'), '检定', '市计量院', "
                          "'JD-' || m.id || '-' || k.n, '示值误差合格', '合格', "
                          "date('2017-01-15', '+' || k.n || ' years'), '', m.cycle_days, '2026-01-01 08:00:00+08:00' "
                          "FROM meters m, k ORDER BY m.id, k.n");
        }
        // Runs after the fill, so that the query planner's statistics describe the full tables.
        slot->db.exec("ANALYZE");
    }
    return *slot;
}

// Dated after the newest filled record (2025-01-15), so the added record becomes the instrument's
// latest, which is the case where the bare side's update of the instrument applies.
CalibrationInput sampleEntry() {
    CalibrationInput in;
    in.date = "2026-06-01";
    in.kind = "校准";
    in.body = "省计量院";
    in.certificateNo = "JZ-2026-0001";
    in.result = "示值误差 0.2%";
    in.conclusion = "合格";
    return in;
}

void BM_Cal_GetMetersFirstPage(benchmark::State& state) {
    Database& db = ledger(state.range(0) != 0).db;
    QueryParams params;
    params.page = 1;
    params.pageSize = 20;
    for (auto _ : state)
        benchmark::DoNotOptimize(getMeters(db, params).resultText());
}

void BM_Cal_GetMetersLastPage(benchmark::State& state) {
    Database& db = ledger(state.range(0) != 0).db;
    QueryParams params;
    // 100,000 / 20 = 5000, the page with the final 20 instruments. The division rounds down, so
    // the count must stay a multiple of the page size for this to be the last page.
    params.page = kInstruments / 20;
    params.pageSize = 20;
    for (auto _ : state)
        benchmark::DoNotOptimize(getMeters(db, params).resultText());
}

void BM_Cal_DueSummary(benchmark::State& state) {
    Database& db = ledger(state.range(0) != 0).db;
    const DueWindow window{"2026-12-17", 30};
    for (auto _ : state)
        benchmark::DoNotOptimize(getDueSummary(db, window).resultText());
}

// Start-up's work on the file: open, schema check, quick check, creations.
void BM_Cal_InitDatabase(benchmark::State& state) {
    const bool withRecords = state.range(0) != 0;
    // Called only so that the filled file exists before timing. Its connection stays open while
    // the loop opens another on the same file. The temporary Database ends with its statement, so
    // its destruction is timed along with the opening.
    ledger(withRecords);
    for (auto _ : state)
        benchmark::DoNotOptimize(initDatabase(ledgerPath(withRecords), "246810").handle());
}

// One instrument's history through the command body, against its bare statement with every column read.
void BM_Cal_List(benchmark::State& state) {
    Database& db = ledger(true).db;
    // The fixed seed restarts the same sequence on each call, and the bare version below uses it
    // too. Drawing a number is timed on both sides.
    std::mt19937 random(7);
    for (auto _ : state)
        benchmark::DoNotOptimize(
            listCalibrations(db, 1 + static_cast<std::int64_t>(random() % kInstruments)).resultText());
}
void BM_Cal_BareList(benchmark::State& state) {
    Database& db = ledger(true).db;
    std::mt19937 random(7);
    // Each call prepares its statements, as any one query does.
    for (auto _ : state) {
        Statement rows =
            db.prepare("SELECT id, date, kind, body, certificate_no, result, conclusion, next_date, note "
                       "FROM calibrations WHERE meter_id = ?1 ORDER BY date DESC, entered_at DESC, id DESC");
        // Prepared once and run once per record, so an instrument with ten records costs ten
        // lookups here.
        Statement files = db.prepare("SELECT id, name, size FROM certificate_files WHERE calibration_id = ?1");
        rows.bind(1, 1 + static_cast<std::int64_t>(random() % kInstruments));
        // Summing the lengths makes the loop really read each column, and gives one value to keep
        // the work from being optimized away.
        std::size_t bytes = 0;
        while (rows.step()) {
            for (int c = 0; c < 9; ++c)
                bytes += rows.columnTextView(c).size();
            files.bind(1, rows.columnInt64(0));
            while (files.step())
                bytes += files.columnTextView(1).size();
            // SQLite refuses new bindings on a statement that has been stepped until it is reset,
            // so this must come before the next record's bind.
            files.reset();
        }
        benchmark::DoNotOptimize(bytes);
    }
}

// Adding a record through the command body, against the bare insert and instrument update in one transaction.
void BM_Cal_Add(benchmark::State& state) {
    // Nothing removes the added records, so the table grows by one record per iteration.
    Database& db = ledger(true).db;
    std::mt19937 random(11);
    const CalibrationInput in = sampleEntry();
    for (auto _ : state) {
        const Answer a = addCalibration(db, 1 + static_cast<std::int64_t>(random() % kInstruments), in, "2026-12-17",
                                        "2026-12-17 09:00:00+08:00");
        if (!a.ok()) state.SkipWithError(a.message().c_str());
    }
}
void BM_Cal_BareAdd(benchmark::State& state) {
    Database& db = ledger(true).db;
    std::mt19937 random(11);
    const CalibrationInput in = sampleEntry();
    for (auto _ : state) {
        const std::int64_t meter = 1 + static_cast<std::int64_t>(random() % kInstruments);
        // One transaction spans both statements, so they share a single commit instead of paying
        // for one each.
        Transaction transaction(db);
        // The next date is written out ready: 2026-06-01 plus the 365-day cycle is 2027-06-01. The
        // bare side thus does no date arithmetic.
        Statement insert = db.prepare("INSERT INTO calibrations (meter_id, date, kind, body, certificate_no, result, "
                                      "conclusion, next_date, note, cycle_days, entered_at) "
                                      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, '2027-06-01', '', 365, ?8)");
        insert.bind(1, meter);
        insert.bind(2, in.date);
        insert.bind(3, in.kind);
        insert.bind(4, in.body);
        insert.bind(5, in.certificateNo);
        insert.bind(6, in.result);
        insert.bind(7, in.conclusion);
        insert.bind(8, std::string_view("2026-12-17 09:00:00+08:00"));
        insert.step();
        Statement update = db.prepare("UPDATE meters SET last_calibration_date = ?2, next_calibration_date = "
                                      "'2027-06-01', result = ?3, conclusion = ?4 WHERE id = ?1");
        update.bind(1, meter);
        update.bind(2, in.date);
        update.bind(3, in.result);
        update.bind(4, in.conclusion);
        update.step();
        transaction.commit();
    }
}

// A 50 MB certificate into the store and listed under a record, against sha256sum + cp of the same file.
const fs::path& bigFile() {
    // The lambda runs once. Its stream closes on return, so the file is complete before a caller
    // sees the path.
    static const fs::path path = [] {
        const fs::path p = benchFolder() / "certificate.pdf";
        std::ofstream out(p, std::ios::binary);
        std::mt19937_64 random(3);
        // 1 << 17 values of 8 bytes make 1,048,576 bytes, one block of 1 MiB.
        std::vector<std::uint64_t> block(1 << 17);
        for (int i = 0; i < 50; ++i) { // 50 × 1 MiB of noise: nothing for a file system to shortcut
            for (auto& v : block)
                v = random();
            out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
        }
        return p;
    }();
    return path;
}
void BM_Cal_Attach50MB(benchmark::State& state) {
    DbState& app = ledger(true);
    const fs::path& file = bigFile();
    for (auto _ : state) {
        const Answer a = attachCertificate(app, 1, file, nullptr);
        if (!a.ok()) state.SkipWithError(a.message().c_str());
        state.PauseTiming();
        // Next round stores the file anew.
        fs::remove_all(ledgerPath(true).parent_path() / "certificates");
        state.ResumeTiming();
    }
}
void BM_Cal_Sha256sumCp50MB(benchmark::State& state) {
    const fs::path& file = bigFile();
    const fs::path copy = benchFolder() / "copy.pdf";
    // The && chain stops at the first failing step and passes its status on. The final sync makes
    // the copy's flush to disk part of the measured time, as is starting the shell.
    const std::string command = "sha256sum '" + file.string() + "' > /dev/null && cp '" + file.string() + "' '" +
                                copy.string() + "' && sync '" + copy.string() + "'";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) state.SkipWithError("sha256sum or cp failed");
        state.PauseTiming();
        // Removed while the clock is stopped, so that each cp creates a new file instead of
        // overwriting one.
        fs::remove(copy);
        state.ResumeTiming();
    }
}

} // namespace

// Argument 0 picks the ledger without records, 1 the one with them. By default benchmarks run in
// the order registered, so the reads come before the adds that enlarge the table.
BENCHMARK(BM_Cal_GetMetersFirstPage)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Cal_GetMetersLastPage)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Cal_DueSummary)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Cal_InitDatabase)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Cal_List)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Cal_BareList)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Cal_Add)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Cal_BareAdd)->Unit(benchmark::kMicrosecond);
// A fixed count, since each round handles 50 MiB and the library would otherwise choose how many
// to run.
BENCHMARK(BM_Cal_Attach50MB)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Cal_Sha256sumCp50MB)->Unit(benchmark::kMillisecond)->Iterations(5);
