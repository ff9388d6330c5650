// Snapshots and restores against bare SQLite doing the same copy, on the same ledger, in the same run.
#include "TempDir.h"
#include "core/Startup.h"
#include "core/backup/Backup.h"
#include "core/ledger/Ledger.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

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

void BM_Backup_Restore(benchmark::State& state) {
    const TempDir folder;
    Database db = ledger(folder.path, static_cast<int>(state.range(0)));
    std::time_t clock = 1'800'000'000;
    const Backups backups = Backups::forDatabase(folder.path / "meter.db", [&clock] { return clock; });
    const std::string name = backups.take(db).name;
    for (auto _ : state) {
        state.PauseTiming();
        // Only the chosen snapshot stays, so that each round writes its safety snapshot into the same folder.
        for (const SnapshotInfo& s : backups.list())
            if (s.name != name) backups.remove(s.name);
        ++clock;
        state.ResumeTiming();
        benchmark::DoNotOptimize(backups.restore(db, name).records);
    }
}

// The floor of a restore: the rows copied from the attached file in one transaction, nothing checked or kept.
void BM_Backup_BareRestore(benchmark::State& state) {
    const TempDir folder;
    Database db = ledger(folder.path, static_cast<int>(state.range(0)));
    const fs::path copy = folder.path / "copy.db";
    bareBackup(db.handle(), copy);
    db.exec(("ATTACH '" + copy.string() + "' AS snap").c_str());
    for (auto _ : state) {
        db.exec("BEGIN IMMEDIATE; DELETE FROM main.meters; INSERT INTO main.meters SELECT * FROM snap.meters; COMMIT");
    }
}

} // namespace

BENCHMARK(BM_Backup_Take)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Backup_BareTake)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Backup_Restore)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Backup_BareRestore)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
