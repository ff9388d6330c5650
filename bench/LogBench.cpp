// The change log's cost: an import that changes every record, with its log against the same import without one (a
// ledger without the table writes none), and a page of a large log against its bare statement.

#include "BenchFolder.h"
#include "SampleLedger.h"
#include "core/Startup.h"
#include "core/ledger/ChangeLog.h"
#include "core/ledger/Ledger.h"

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace orvessa;

namespace {

constexpr int kRecords = 100000;

std::vector<MeterInput> changedList(int round) {
    std::vector<MeterInput> list;
    list.reserve(kRecords);
    for (int i = 0; i < kRecords; ++i) {
        MeterInput m = sampleRecord(i);
        m.location = "第 " + std::to_string(round) + " 轮"; // one field changes in every record each round
        list.push_back(std::move(m));
    }
    return list;
}

void importChangingAll(benchmark::State& state, bool withLog) {
    Database db = initDatabase(benchFolder() / (withLog ? "log-import.db" : "nolog-import.db"), "246810");
    if (!withLog) db.exec("DROP TABLE change_log");
    importMeters(db, changedList(0));
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::vector<MeterInput> list = changedList(++round);
        state.ResumeTiming();
        const Answer a = importMeters(db, list);
        if (!a.ok()) state.SkipWithError(a.message().c_str());
    }
}
void BM_Log_ImportChangingAll(benchmark::State& state) {
    importChangingAll(state, true);
}
void BM_Log_ImportChangingAllWithoutLog(benchmark::State& state) {
    importChangingAll(state, false);
}

// A log of 1,000,000 rows, written by plain SQL (its chain is not what is read here).
Database& bigLog() {
    static std::unique_ptr<Database> db;
    if (!db) {
        db = std::make_unique<Database>(initDatabase(benchFolder() / "big-log.db", "246810"));
        db->exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000000) "
                 "INSERT INTO change_log (id, time, action, meter_id, code, field, old, new, detail, hash) "
                 "SELECT i, '2026-12-17 08:00:00+08:00', '修改', i % 100000, 'C' || (i % 100000), '位置', '1号库', "
                 "'2号库', '导入', lower(hex(randomblob(32))) FROM n");
    }
    return *db;
}

void BM_Log_GetPage(benchmark::State& state) {
    Database& db = bigLog();
    LogQuery query;
    query.page = state.range(0);
    for (auto _ : state)
        benchmark::DoNotOptimize(getChangeLog(db, query).resultText());
}
// The same count and page by the plainest means, every column read.
void BM_Log_BarePage(benchmark::State& state) {
    Database& db = bigLog();
    for (auto _ : state) {
        Statement count = db.prepare("SELECT COUNT(*) FROM change_log");
        count.step();
        Statement rows = db.prepare("SELECT id, time, action, meter_id, code, field, old, new, detail FROM change_log "
                                    "ORDER BY id DESC LIMIT 50 OFFSET ?1");
        rows.bind(1, (state.range(0) - 1) * 50);
        std::size_t bytes = 0;
        while (rows.step())
            for (int c = 0; c < 9; ++c)
                bytes += rows.columnTextView(c).size();
        benchmark::DoNotOptimize(bytes);
    }
}

} // namespace

BENCHMARK(BM_Log_ImportChangingAll)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Log_ImportChangingAllWithoutLog)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Log_GetPage)->Arg(1)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Log_BarePage)->Arg(1)->Arg(10000)->Unit(benchmark::kMicrosecond);
