// Snapshots, restores and the undo of an import against bare SQLite doing the same work, on the same ledger, in the
// same run.
#include "SampleLedger.h"
#include "TempDir.h"
#include "core/Startup.h"
#include "core/backup/Backup.h"
#include "core/ledger/ImportUndo.h"
#include "core/ledger/Ledger.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

using namespace orvessa;
namespace fs = std::filesystem;

namespace {

MeterInput sample(int i) {
    MeterInput m;
    m.name = "压力表-" + std::to_string(i);
    m.type = "指针式";
    m.model = "Y-" + std::to_string(100 + i % 50);
    m.code = "C" + std::to_string(1000000 + i);
    m.precision_val = "1.6级";
    m.specification = "0-1.6MPa";
    m.department = i % 2 ? "动力车间" : "质检部";
    m.location = std::to_string(i % 20) + "号库";
    m.cycle_days = 180;
    m.last_calibration_date = "2024-03-15";
    m.next_calibration_date = "2025-03-15";
    m.result = i % 7 ? "正常" : "偏差超限，已调整";
    m.conclusion = i % 11 ? "合格" : "不合格";
    return m;
}

Database ledger(const fs::path& folder, int rows) {
    Database db = initDatabase(folder / "meter.db", "246810");
    std::vector<MeterInput> list;
    for (int i = 0; i < rows; ++i)
        list.push_back(sample(i));
    if (const Answer a = importMeters(db, list); !a.ok()) throw std::runtime_error(a.message());
    return db;
}

// The floor of a snapshot: the online backup into a new file, committed (and so synced) by the engine.
void bareBackup(sqlite3* source, const fs::path& target) {
    sqlite3* dest = nullptr;
    sqlite3_open_v2(target.c_str(), &dest, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    sqlite3_backup* b = sqlite3_backup_init(dest, "main", source, "main");
    const int rc = sqlite3_backup_step(b, -1);
    sqlite3_backup_finish(b);
    sqlite3_close(dest);
    if (rc != SQLITE_DONE) throw std::runtime_error("backup failed");
}

void BM_Backup_Take(benchmark::State& state) {
    const TempDir folder;
    Database db = ledger(folder.path, static_cast<int>(state.range(0)));
    std::time_t clock = 1'800'000'000;
    const Backups backups = Backups::forDatabase(folder.path / "meter.db", [&clock] { return clock; });
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(backups.folder());
        ++clock;
        state.ResumeTiming();
        benchmark::DoNotOptimize(backups.take(db).size);
    }
}

void BM_Backup_BareTake(benchmark::State& state) {
    const TempDir folder;
    Database db = ledger(folder.path, static_cast<int>(state.range(0)));
    const fs::path target = folder.path / "copy.db";
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove(target);
        state.ResumeTiming();
        bareBackup(db.handle(), target);
    }
}

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A ledger of `rows` varied records written straight through SQL (importing a million records would take longer
// than every measure below), with the application's schema and a change log.
Database bigLedger(const fs::path& folder, int rows) {
    Database db = initDatabase(folder / "meter.db", "246810");
    Transaction t(db);
    Statement insert =
        db.prepare("INSERT INTO meters (name, type, model, code, precision_val, specification, "
                   "department, location, cycle_days, last_calibration_date, next_calibration_date, "
                   "result, conclusion) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)");
    for (int i = 0; i < rows; ++i) {
        const MeterInput m = sampleRecord(i);
        const std::string* texts[] = {&m.name,          &m.type,          &m.model,      &m.code,
                                      &m.precision_val, &m.specification, &m.department, &m.location};
        for (int k = 0; k < 8; ++k)
            insert.bind(k + 1, *texts[k]);
        insert.bind(9, m.cycle_days);
        insert.bind(10, m.last_calibration_date);
        insert.bind(11, m.next_calibration_date);
        insert.bind(12, m.result);
        insert.bind(13, m.conclusion);
        insert.step();
        insert.reset();
    }
    t.commit();
    db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    return db;
}

// The floor of a restore, as `sqlite3 meter.db ".restore snapshot"` plus the one safety snapshot any restore must
// take: the online backup of the ledger into a new file, then of the snapshot into the ledger, then the checkpoint
// that moves the restored pages from the write-ahead log into the ledger's file (the shell's close makes it).
void bareRestore(Database& db, const fs::path& snapshot, const fs::path& safety) {
    bareBackup(db.handle(), safety);
    sqlite3* source = nullptr;
    sqlite3_open_v2(snapshot.c_str(), &source, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_backup* b = sqlite3_backup_init(db.handle(), "main", source, "main");
    const int rc = sqlite3_backup_step(b, -1);
    sqlite3_backup_finish(b);
    sqlite3_close(source);
    if (rc != SQLITE_DONE) throw std::runtime_error("restore failed");
    sqlite3_wal_checkpoint_v2(db.handle(), "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
}

// Backups::restore of a snapshot taken before 1 % of the records changed, and its floor, in turns: the time is the
// restore's; the medians of the restore, of the restore up to the end of its scratch copy's close, and of the floor
// are counters beside it.
void BM_Backup_Restore(benchmark::State& state) {
    const TempDir folder;
    const int rows = static_cast<int>(state.range(0));
    Database db = bigLedger(folder.path, rows);
    std::time_t clock = 1'800'000'000;
    const Backups backups = Backups::forDatabase(folder.path / "meter.db", [&clock] { return clock; });
    const std::string name = backups.take(db).name;
    const fs::path snapshot = backups.folder() / name;
    const fs::path safety = folder.path / "safety.db";
    const auto changeSome = [&] {
        db.exec(("UPDATE meters SET name = name || '改' WHERE id % 100 = " + std::to_string(clock % 100)).c_str());
    };
    std::vector<double> restores;
    std::vector<double> floors;
    std::vector<double> closed;
    for (auto _ : state) {
        changeSome();
        // Only the chosen snapshot stays, so that each round writes its safety snapshot into the same folder.
        for (const SnapshotInfo& s : backups.list())
            if (s.name != name) backups.remove(s.name);
        ++clock;
        auto start = Clock::now();
        benchmark::DoNotOptimize(backups.restore(db, name).records);
        restores.push_back(msSince(start));
        state.SetIterationTime(restores.back() / 1000);
        // The scratch copy's close runs on after the answer: timed apart, and over before the floor starts.
        waitForClosedCopies();
        closed.push_back(msSince(start));

        changeSome();
        fs::remove(safety);
        start = Clock::now();
        bareRestore(db, snapshot, safety);
        floors.push_back(msSince(start));
    }
    std::sort(floors.begin(), floors.end());
    std::sort(closed.begin(), closed.end());
    std::sort(restores.begin(), restores.end());
    state.counters["restore_ms"] = restores[restores.size() / 2];
    state.counters["floor_ms"] = floors[floors.size() / 2];
    state.counters["closed_ms"] = closed[closed.size() / 2];
}

// The undo of an import that changed two fields of every record (one of them indexed), and its floor in turns: the
// bare UPDATE of the same rows back to the same values, by id, in one transaction.
void BM_Undo_Import(benchmark::State& state) {
    const TempDir folder;
    const int rows = static_cast<int>(state.range(0));
    Database db = bigLedger(folder.path, rows);
    std::vector<MeterInput> before;
    std::vector<MeterInput> changed;
    before.reserve(static_cast<std::size_t>(rows));
    changed.reserve(static_cast<std::size_t>(rows));
    for (int i = 0; i < rows; ++i) {
        before.push_back(sampleRecord(i));
        changed.push_back(before.back());
        changed.back().name += "（更换）";
        changed.back().next_calibration_date = "2026-0" + std::to_string(1 + (i * 7) % 9) + "-20";
    }
    std::vector<double> floors;
    for (auto _ : state) {
        if (!importMeters(db, changed).ok()) state.SkipWithError("import failed");
        auto start = Clock::now();
        const UndoResult undone = undoLastImport(db);
        state.SetIterationTime(msSince(start) / 1000);
        if (undone.restored != rows) state.SkipWithError("not every row was put back");

        if (!importMeters(db, changed).ok()) state.SkipWithError("import failed");
        start = Clock::now();
        {
            Transaction t(db);
            Statement update = db.prepare(
                "UPDATE meters SET name=?1, type=?2, model=?3, precision_val=?5, specification=?6, department=?7, "
                "location=?8, cycle_days=?9, last_calibration_date=?10, next_calibration_date=?11, result=?12, "
                "conclusion=?13 WHERE id=?14");
            for (int i = 0; i < rows; ++i) {
                const MeterInput& m = before[static_cast<std::size_t>(i)];
                const std::array<const std::string*, 13> texts = {&m.name,
                                                                  &m.type,
                                                                  &m.model,
                                                                  &m.code,
                                                                  &m.precision_val,
                                                                  &m.specification,
                                                                  &m.department,
                                                                  &m.location,
                                                                  nullptr,
                                                                  &m.last_calibration_date,
                                                                  &m.next_calibration_date,
                                                                  &m.result,
                                                                  &m.conclusion};
                for (int k = 0; k < 13; ++k)
                    if (k != 3 && k != 8) update.bindNoCopy(k + 1, *texts[static_cast<std::size_t>(k)]);
                update.bind(9, m.cycle_days);
                update.bind(14, std::int64_t{i} + 1);
                update.step();
                update.reset();
            }
            t.commit();
        }
        floors.push_back(msSince(start));
    }
    std::sort(floors.begin(), floors.end());
    state.counters["floor_ms"] = floors[floors.size() / 2];
}

} // namespace

BENCHMARK(BM_Backup_Take)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Backup_BareTake)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Backup_Restore)->Arg(10000)->Arg(100000)->Arg(1000000)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Undo_Import)->Arg(10000)->Arg(100000)->Arg(1000000)->UseManualTime()->Unit(benchmark::kMillisecond);
