// Calibration due tracking against bare SQLite: get_due_summary and a due-filtered page of get_meters beside the
// same statements stepped through the C API, on the same database, in the same run. Each runs on a ledger without
// and with an index on next_calibration_date, to show whether one is worth keeping.
#include "BenchFolder.h"
#include "SampleLedger.h"
#include "core/Startup.h"
#include "core/ledger/DueTracking.h"
#include "core/ledger/Ledger.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace orvessa;
namespace fs = std::filesystem;

namespace {

// Compares the due-tracking calls with the same SQL stepped directly, for each mix of ledger size
// and index. A macro at the end turns each case into an application benchmark and a bare one, both
// led through the same function by a flag. That function fetches a cached ledger, fixes its inputs
// before timing and then loops over one side only. The loops only read, so the cases can share a
// ledger. The fixed date keeps the results independent of the day of the run.
constexpr const char* kToday = "2025-06-01";
constexpr std::int64_t kWithin = 30;
// Fourteen columns, the number bareQuery reads per row, so the two must change together. The
// trailing space lets a WHERE clause follow directly.
constexpr const char* kSelect =
    "SELECT id, name, type, model, code, precision_val, specification, department, location, cycle_days, "
    "last_calibration_date, next_calibration_date, result, conclusion FROM meters ";

// Next dates spread over 2025 and 2026 (with today 2025-06-01 about 20 % overdue and 4 % inside a 30-day window),
// 5 % empty and 3 % not a calendar date.
std::string nextDate(int i) {
    // Tested first, so it wins where both rules match: 467 gives an empty date although 467 % 33
    // is 5.
    if (i % 20 == 7) return "";
    // Odd numbers get a well-formed date that does not exist, even ones plain text: 5 gives the
    // former, 38 the latter.
    if (i % 33 == 5) return i % 2 ? "2025-02-30" : "待定";
    static const int kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // 37 shares no factor with 730, so any 730 consecutive numbers reach each day of the two years
    // once. For i = 100, 3700 % 730 = 50; taking off January's 31 leaves 19, which prints as
    // 2025-02-20.
    int day = (i * 37) % 730;
    int year = 2025;
    int month = 0;
    while (day >= kMonthDays[month]) {
        day -= kMonthDays[month];
        // Past December the count goes on in the next year: i = 10 gives day 370, which becomes
        // 2026-01-06. The largest value, 729, ends on 2026-12-31. Neither year is a leap year, so
        // February's 28 holds for both.
        if (++month == 12) {
            month = 0;
            ++year;
        }
    }
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", year, month + 1, day + 1);
    return text;
}

// The shared sample with yearly cycles and next dates spread as above.
MeterInput dueRecord(int i) {
    MeterInput m = sampleRecord(i);
    m.cycle_days = 365;
    m.last_calibration_date = "2024-05-15";
    m.next_calibration_date = nextDate(i);
    return m;
}

Database& ledgerOf(int rows, bool indexed) {
    static std::map<std::pair<int, bool>, std::unique_ptr<Database>> ledgers;
    // Size and index choice together form the key, and the file name carries both, so no two
    // variants share a file.
    auto& slot = ledgers[{rows, indexed}];
    if (!slot) {
        const std::string name = "due-" + std::to_string(rows) + (indexed ? "-indexed" : "") + ".db";
        slot = std::make_unique<Database>(initDatabase(benchFolder() / name, "246810"));
        std::vector<MeterInput> list;
        for (int i = 0; i < rows; ++i)
            list.push_back(dueRecord(i));
        const Answer a = importMeters(*slot, list);
        if (!a.ok()) throw std::runtime_error(a.message());
        // The application creates the index at start-up; the unindexed ledger shows what it saves.
        if (!indexed) slot->exec("DROP INDEX IF EXISTS idx_meters_next_date");
    }
    return *slot;
}

// Owns one prepared statement for a scope. If preparing fails the constructor throws and the
// destructor does not run, but SQLite has then left the pointer null, so nothing needs finalizing.
struct Stmt {
    sqlite3_stmt* s = nullptr;
    Stmt(sqlite3* db, const std::string& sql) {
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK)
            throw std::runtime_error(sqlite3_errmsg(db));
    }
    ~Stmt() { sqlite3_finalize(s); }
    void text(int i, const std::string& t) {
        // SQLITE_STATIC tells SQLite not to copy the text, so the string must outlive the
        // statement's use of it. Callers declare their strings before the Stmt, which makes them
        // go last. Parameter numbers start at 1.
        sqlite3_bind_text(s, i, t.data(), static_cast<int>(t.size()), SQLITE_STATIC);
    }
};

DueWindow window() {
    return DueWindow{kToday, kWithin};
}

void summary(benchmark::State& state, bool indexed, bool bare) {
    Database& db = ledgerOf(static_cast<int>(state.range(0)), indexed);
    // The texts are built once outside the loop, while the bare side still prepares its statement
    // in each iteration.
    const std::string sql = dueSummaryStatement();
    const std::string today = kToday;
    const std::string modifier = dueDaysModifier(kWithin);
    for (auto _ : state) {
        if (bare) {
            Stmt s(db.handle(), sql);
            s.text(1, today);
            s.text(2, modifier);
            sqlite3_step(s.s);
            for (int c = 0; c < 4; ++c)
                benchmark::DoNotOptimize(sqlite3_column_int64(s.s, c));
        } else {
            Answer a = getDueSummary(db, window());
            if (!a.ok()) state.SkipWithError(a.message().c_str());
            benchmark::DoNotOptimize(a.resultText());
        }
    }
    // Runs after the loop, so putting the counts in the label costs no measured time.
    if (!bare) state.SetLabel(getDueSummary(db, window()).resultText());
}

// The floor of a due-filtered get_meters: its count and page statements, every column read, nothing written.
std::int64_t bareQuery(sqlite3* db, DueFilter filter, std::int64_t page) {
    std::vector<std::string> values;
    // dueCondition returns the SQL text and fills values with what its placeholders need. Both
    // statements below use the same text, so both bind the same values in the same order.
    const std::string where = "WHERE " + dueCondition(filter, window(), values);
    std::int64_t total = 0;
    {
        Stmt count(db, "SELECT COUNT(*) FROM meters " + where);
        for (std::size_t i = 0; i < values.size(); ++i)
            count.text(static_cast<int>(i) + 1, values[i]);
        sqlite3_step(count.s);
        total = sqlite3_column_int64(count.s, 0);
    }
    // A plain ? takes the number after the highest one so far, so the limit and offset follow the
    // condition's values: with two of those they are 3 and 4. Page 3 skips 40 rows.
    Stmt rows(db, kSelect + where + " ORDER BY id DESC LIMIT ? OFFSET ?");
    int next = 1;
    for (const std::string& v : values)
        rows.text(next++, v);
    sqlite3_bind_int64(rows.s, next++, 20);
    sqlite3_bind_int64(rows.s, next, (page - 1) * 20);
    std::size_t bytes = 0;
    while (sqlite3_step(rows.s) == SQLITE_ROW)
        for (int c = 0; c < 14; ++c) {
            benchmark::DoNotOptimize(sqlite3_column_text(rows.s, c));
            // Asked after the text call, so that it gives the length of the UTF-8 text just
            // fetched.
            bytes += static_cast<std::size_t>(sqlite3_column_bytes(rows.s, c));
        }
    benchmark::DoNotOptimize(bytes);
    return total;
}

void filtered(benchmark::State& state, DueFilter filter, bool last, bool indexed, bool bare) {
    Database& db = ledgerOf(static_cast<int>(state.range(0)), indexed);
    QueryParams q;
    q.pageSize = 20;
    q.due = filter;
    q.dueWindow = window();
    // An untimed first run that supplies the match count needed to find the last page.
    const std::int64_t matching = bareQuery(db.handle(), filter, 1);
    // Rounds up: 41 matches give 60 / 20 = page 3, and 40 give 59 / 20 = page 2. A late page also
    // shows the cost of stepping over the rows before it.
    q.page = last ? (matching + 19) / 20 : 1;
    for (auto _ : state) {
        if (bare) {
            benchmark::DoNotOptimize(bareQuery(db.handle(), filter, *q.page));
        } else {
            Answer a = getMeters(db, q);
            if (!a.ok()) state.SkipWithError(a.message().c_str());
            benchmark::DoNotOptimize(std::get<JsonText>(a.content()).text.data());
        }
    }
    state.counters["matching"] = static_cast<double>(matching);
}

// The trailing flag is the only difference between the two functions, so the extra arguments must
// fill the parameters between state and bare, in order. Each pair is registered side by side and
// so runs close together.
#define DUE_PAIR(Name, fn, ...)                                                                                        \
    void BM_Due_##Name(benchmark::State& s) {                                                                          \
        fn(s, __VA_ARGS__, false);                                                                                     \
    }                                                                                                                  \
    void BM_Due_Bare_##Name(benchmark::State& s) {                                                                     \
        fn(s, __VA_ARGS__, true);                                                                                      \
    }                                                                                                                  \
    BENCHMARK(BM_Due_##Name)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);                                  \
    BENCHMARK(BM_Due_Bare_##Name)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// For summary the one extra argument is indexed. For filtered they are the filter, last and
// indexed, so Overdue, true, false means the last overdue page without the index.
DUE_PAIR(Summary, summary, false)
DUE_PAIR(SummaryIndexed, summary, true)
DUE_PAIR(OverdueFirstPage, filtered, DueFilter::Overdue, false, false)
DUE_PAIR(OverdueFirstPageIndexed, filtered, DueFilter::Overdue, false, true)
DUE_PAIR(OverdueLastPage, filtered, DueFilter::Overdue, true, false)
DUE_PAIR(OverdueLastPageIndexed, filtered, DueFilter::Overdue, true, true)
DUE_PAIR(SoonFirstPage, filtered, DueFilter::Soon, false, false)
DUE_PAIR(SoonFirstPageIndexed, filtered, DueFilter::Soon, false, true)
DUE_PAIR(NoDateFirstPage, filtered, DueFilter::NoDate, false, false)
DUE_PAIR(NoDateFirstPageIndexed, filtered, DueFilter::NoDate, false, true)

} // namespace
