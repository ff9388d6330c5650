// The change log's cost: an import that changes every record, with its log against the same import without one (a
// ledger without the table writes none), and a page of a large log against its bare statement.

#include "BenchFolder.h"
#include "SampleLedger.h"
#include "core/Startup.h"
#include "core/ledger/ChangeLog.h"
#include "core/ledger/Ledger.h"
#include "core/ledger/Schema.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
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
// The two imports in turns within one run, so that a machine whose speed drifts slows both alike: each iteration
// imports the same list into both ledgers, which goes first swapped every time. Reports the mean times and the median
// of the rounds' ratios, which one slow moment does not move.
void BM_Log_ImportChangingAllInTurns(benchmark::State& state) {
    Database logged = initDatabase(benchFolder() / "turns-log.db", "246810");
    Database plain = initDatabase(benchFolder() / "turns-nolog.db", "246810");
    plain.exec("DROP TABLE change_log");
    importMeters(logged, changedList(0));
    importMeters(plain, changedList(0));
    using Clock = std::chrono::steady_clock;
    using Ms = std::chrono::duration<double, std::milli>;
    Ms withLog{};
    Ms withoutLog{};
    std::vector<double> ratios;
    int round = 0;
    for (auto _ : state) {
        const std::vector<MeterInput> list = changedList(++round);
        Ms times[2]{};
        for (const bool log : {round % 2 == 0, round % 2 != 0}) {
            const auto start = Clock::now();
            const Answer a = importMeters(log ? logged : plain, list);
            times[log] = Clock::now() - start;
            if (!a.ok()) state.SkipWithError(a.message().c_str());
        }
        withLog += times[1];
        withoutLog += times[0];
        ratios.push_back(times[1] / times[0]);
        state.SetIterationTime(std::chrono::duration<double>(times[1]).count());
    }
    std::sort(ratios.begin(), ratios.end());
    state.counters["with_log_ms"] = withLog.count() / round;
    state.counters["without_ms"] = withoutLog.count() / round;
    state.counters["ratio"] = (ratios[(ratios.size() - 1) / 2] + ratios[ratios.size() / 2]) / 2;
}

void BM_Log_ImportChangingAll(benchmark::State& state) {
    importChangingAll(state, true);
}
void BM_Log_ImportChangingAllWithoutLog(benchmark::State& state) {
    importChangingAll(state, false);
}

// A log of 10,000,000 rows, written by plain SQL (its chain is not what is read here).
constexpr int kLogRows = 10000000;
Database& bigLog() {
    static std::unique_ptr<Database> db;
    if (!db) {
        const auto file = benchFolder() / "big-log.db";
        std::filesystem::remove(file);
        db = std::make_unique<Database>(initDatabase(file, "246810"));
        db->exec(("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                  std::to_string(kLogRows) +
                  ") INSERT INTO change_log (id, time, action, meter_id, code, field, old, new, detail, hash) "
                  "SELECT i, '2026-12-17 08:00:00+08:00', '修改', i % 100000, 'C' || (i % 100000), '位置', '1号库', "
                  "'2号库', '导入', lower(hex(randomblob(32))) FROM n")
                     .c_str());
    }
    return *db;
}

// range(0): the page; range(1): 1 to filter by one code (100 rows of the log), 0 for none.
LogQuery logQuery(const benchmark::State& state) {
    LogQuery query;
    query.page = state.range(0);
    if (state.range(1)) query.code = "C4242";
    return query;
}

void BM_Log_GetPage(benchmark::State& state) {
    Database& db = bigLog();
    const LogQuery query = logQuery(state);
    for (auto _ : state)
        benchmark::DoNotOptimize(getChangeLog(db, query).resultText());
}
// The same count and page by the plainest means, every column read.
void BM_Log_BarePage(benchmark::State& state) {
    Database& db = bigLog();
    const LogQuery query = logQuery(state);
    // By code the index is searched span by span, as the log's own statement does.
    const std::string where = query.code.empty() ? "" : " WHERE code = ?1 AND " + logCodeSpans(db);
    for (auto _ : state) {
        Statement count = db.prepare("SELECT COUNT(*) FROM change_log" + where);
        if (!where.empty()) count.bindNoCopy(1, query.code);
        count.step();
        Statement rows = db.prepare("SELECT id, time, action, meter_id, code, field, old, new, detail FROM change_log" +
                                    where + " ORDER BY id DESC LIMIT 50 OFFSET ?2");
        if (!where.empty()) rows.bindNoCopy(1, query.code);
        rows.bind(2, (query.page - 1) * 50);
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
BENCHMARK(BM_Log_ImportChangingAllInTurns)->Unit(benchmark::kMillisecond)->Iterations(10)->UseManualTime();
BENCHMARK(BM_Log_GetPage)->Args({1, 0})->Args({100000, 0})->Args({1, 1})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Log_BarePage)->Args({1, 0})->Args({100000, 0})->Args({1, 1})->Unit(benchmark::kMillisecond);
