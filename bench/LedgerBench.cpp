// The ledger store against bare SQLite: each benchmark of a command has a floor beside it that runs the
// same statements straight through the C API, on the same database, in the same run.
#include "BenchFolder.h"
#include "SampleLedger.h"
#include "core/Startup.h"
#include "core/ledger/Ledger.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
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

// Column order is a contract here: readers fetch by index, with 0 the id, 9 the cycle days and 13
// the conclusion. Adding or moving a column means changing those indexes and the loops that stop
// at 14. The trailing space lets a WHERE or ORDER BY be appended directly.
constexpr const char* kSelect =
    "SELECT id, name, type, model, code, precision_val, specification, department, location, cycle_days, "
    "last_calibration_date, next_calibration_date, result, conclusion FROM meters ";
// An aggregate gives exactly one row, 0 or 1, so callers step once and read column 0 without
// testing for an empty result.
constexpr const char* kCodeExists = "SELECT COUNT(*) > 0 FROM meters WHERE code = ?1";
// Parameters follow the order in which bindRecord binds them. The id is left out, so the table
// supplies it.
constexpr const char* kInsert =
    "INSERT INTO meters (name, type, model, code, precision_val, specification, department, location, cycle_days, "
    "last_calibration_date, next_calibration_date, result, conclusion)\n"
    "            VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)";
// The code keeps number ?4 although it stands in the WHERE clause, so that one bindRecord serves
// both this statement and kInsert.
constexpr const char* kUpdateByCode =
    "UPDATE meters SET name=?1, type=?2, model=?3, precision_val=?5, specification=?6, department=?7, location=?8, "
    "cycle_days=?9, last_calibration_date=?10, next_calibration_date=?11, result=?12, conclusion=?13 WHERE code=?4";
// These unnumbered parameters take 1 and 2, which pushes LIMIT and OFFSET in the page statement to
// 3 and 4.
constexpr const char* kFilter = "WHERE name LIKE ? AND department LIKE ?";
constexpr const char* kNameFilter = "压力";
constexpr const char* kDepartmentFilter = "车间";

// Builds the records before any timing starts, so that the import benchmarks measure only the
// writing.
std::vector<MeterInput> sampleList(int count) {
    std::vector<MeterInput> list;
    list.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        list.push_back(sampleRecord(i));
    return list;
}

// Fills through the import body: one transaction, so building even 100,000 rows takes well under a second.
void fillLedger(Database& db, int count) {
    const Answer a = importMeters(db, sampleList(count));
    if (!a.ok()) throw std::runtime_error(a.message());
}

// Keeps one ledger per row count for the whole process. The first caller pays for creating and
// filling it; later benchmarks with the same count share it. Callers fetch it before their timed
// loop, so the build is not measured. The benchmarks using it only read, which keeps the row count
// true for the next one.
Database& ledgerOf(int rows) {
    static std::map<int, std::unique_ptr<Database>> ledgers;
    auto& slot = ledgers[rows];
    if (!slot) {
        slot = std::make_unique<Database>(
            initDatabase(benchFolder() / ("ledger-" + std::to_string(rows) + ".db"), "246810"));
        fillLedger(*slot, rows);
    }
    return *slot;
}

// Owns one prepared statement for a scope. If preparing fails, the constructor throws and the
// destructor does not run, but SQLite has then left the pointer null, so nothing leaks.
struct Stmt {
    sqlite3_stmt* s = nullptr;
    Stmt(sqlite3* db, const std::string& sql) {
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK)
            throw std::runtime_error(sqlite3_errmsg(db));
    }
    ~Stmt() { sqlite3_finalize(s); }
    // SQLITE_STATIC makes SQLite keep the pointer instead of copying the bytes. The string must
    // therefore stay alive and unchanged until the statement has been stepped, so never pass a
    // temporary here.
    void text(int i, const std::string& t) {
        sqlite3_bind_text(s, i, t.data(), static_cast<int>(t.size()), SQLITE_STATIC);
    }
};

// The floor of get_meters: the count and the page statement, every column read, nothing written.
std::int64_t bareQuery(sqlite3* db, bool filtered, std::int64_t pageSize, std::int64_t offset) {
    const std::string where = filtered ? kFilter : "";
    // The patterns are named locals declared before the statements because the bindings point into
    // them; they are destroyed after the statements are finalized.
    const std::string name = std::string("%") + kNameFilter + "%";
    const std::string department = std::string("%") + kDepartmentFilter + "%";
    std::int64_t total = 0;
    {
        Stmt count(db, "SELECT COUNT(*) FROM meters " + where);
        if (filtered) {
            count.text(1, name);
            count.text(2, department);
        }
        sqlite3_step(count.s);
        total = sqlite3_column_int64(count.s, 0);
    }
    // Highest id first. The tail starts with a space because the filter text has none at its end.
    Stmt page(db, kSelect + where + " ORDER BY id DESC LIMIT ? OFFSET ?");
    // Counts parameters as they are bound: LIMIT and OFFSET land on 3 and 4 with the filter, on 1
    // and 2 without it.
    int next = 1;
    if (filtered) {
        page.text(next++, name);
        page.text(next++, department);
    }
    sqlite3_bind_int64(page.s, next++, pageSize);
    sqlite3_bind_int64(page.s, next, offset);
    std::size_t bytes = 0;
    while (sqlite3_step(page.s) == SQLITE_ROW) {
        for (int c = 0; c < 14; ++c) {
            // The id and the cycle days are read as integers, which spares a conversion to text.
            // Adding the low bit only makes the sum depend on the value.
            if (c == 0 || c == 9) {
                bytes += static_cast<std::size_t>(sqlite3_column_int64(page.s, c) & 1);
            } else {
                // Text is asked for before its size: sqlite3_column_bytes then reports the length
                // of that UTF-8 text without another conversion.
                benchmark::DoNotOptimize(sqlite3_column_text(page.s, c));
                bytes += static_cast<std::size_t>(sqlite3_column_bytes(page.s, c));
            }
        }
    }
    // Gives the sum a visible use, so the compiler cannot drop the reads that feed it.
    benchmark::DoNotOptimize(bytes);
    return total;
}

// Asks for a page of one row because only the total matters, and that counts all matches whatever
// the page size.
std::int64_t filteredTotal(Database& db) {
    QueryParams q;
    q.name = kNameFilter;
    q.department = kDepartmentFilter;
    q.pageSize = 1;
    return nlohmann::json::parse(getMeters(db, q).resultText())["total"].get<std::int64_t>();
}

enum Position { First, Last };

// Shared body of the page benchmarks. Both variants get the same ledger, filter and page, so the
// difference between their times is what getMeters adds to the bare statements.
void runQuery(benchmark::State& state, bool filtered, Position position, bool bare) {
    const int rows = static_cast<int>(state.range(0));
    Database& db = ledgerOf(rows);
    const std::int64_t matching = filtered ? filteredTotal(db) : rows;
    // Rounds up to whole pages of 20: 10,000 matches give page 500, and 41 would give page 3.
    const std::int64_t lastPage = (matching + 19) / 20;
    QueryParams q;
    q.page = position == First ? 1 : lastPage;
    q.pageSize = 20;
    if (filtered) {
        q.name = kNameFilter;
        q.department = kDepartmentFilter;
    }
    for (auto _ : state) {
        if (bare) {
            // Pages count from 1 and offsets from 0, so page 500 becomes offset 499 * 20 = 9,980.
            benchmark::DoNotOptimize(bareQuery(db.handle(), filtered, 20, (*q.page - 1) * 20));
        } else {
            Answer a = getMeters(db, q);
            if (!a.ok()) state.SkipWithError(a.message().c_str());
            benchmark::DoNotOptimize(std::get<JsonText>(a.content()).text.data());
        }
    }
    // Reported beside the time, since the cost of a filtered or last page depends on how many rows
    // match.
    state.counters["matching"] = static_cast<double>(matching);
}

// This and the seven functions after it only choose the arguments of runQuery. Within a pair just
// the last one differs: false times getMeters, true its floor.
void BM_Ledger_GetMeters_FirstPage(benchmark::State& s) {
    runQuery(s, false, First, false);
}
void BM_Ledger_Bare_FirstPage(benchmark::State& s) {
    runQuery(s, false, First, true);
}
// The far end is the costly case for OFFSET: SQLite walks past the skipped rows, 9,980 of them in
// a ledger of 10,000, before it returns the first.
void BM_Ledger_GetMeters_LastPage(benchmark::State& s) {
    runQuery(s, false, Last, false);
}
void BM_Ledger_Bare_LastPage(benchmark::State& s) {
    runQuery(s, false, Last, true);
}
void BM_Ledger_GetMeters_FilteredFirstPage(benchmark::State& s) {
    runQuery(s, true, First, false);
}
void BM_Ledger_Bare_FilteredFirstPage(benchmark::State& s) {
    runQuery(s, true, First, true);
}
void BM_Ledger_GetMeters_FilteredLastPage(benchmark::State& s) {
    runQuery(s, true, Last, false);
}
void BM_Ledger_Bare_FilteredLastPage(benchmark::State& s) {
    runQuery(s, true, Last, true);
}

// The edit form's and the export's read: every row in one answer, JSON included.
void BM_Ledger_GetMeters_AllRows(benchmark::State& state) {
    Database& db = ledgerOf(static_cast<int>(state.range(0)));
    QueryParams q;
    q.page = 1;
    // Larger than the biggest ledger registered below, 100,000 rows, so page 1 holds everything.
    q.pageSize = 999999;
    std::size_t bytes = 0;
    for (auto _ : state) {
        Answer a = getMeters(db, q);
        // Overwritten in each pass, not summed, so the counter shows the size of a single answer.
        bytes = std::get<JsonText>(a.content()).text.size();
        benchmark::DoNotOptimize(std::get<JsonText>(a.content()).text.data());
    }
    state.counters["json_bytes"] = static_cast<double>(bytes);
}
void BM_Ledger_Bare_AllRows(benchmark::State& state) {
    Database& db = ledgerOf(static_cast<int>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(bareQuery(db.handle(), false, 999999, 0));
}
// A second floor for the whole read: the bare statements, with every column's bytes appended to one
// reserved buffer as they are (no check, no escaping): the cost of merely producing 3 or 30 MB of output.
void BM_Ledger_BareCopy_AllRows(benchmark::State& state) {
    Database& db = ledgerOf(static_cast<int>(state.range(0)));
    sqlite3* h = db.handle();
    for (auto _ : state) {
        // The count is part of the measured work, as in bareQuery, and its result also sizes the
        // buffer below.
        Stmt count(h, "SELECT COUNT(*) FROM meters ");
        sqlite3_step(count.s);
        const std::int64_t total = sqlite3_column_int64(count.s, 0);
        Stmt page(h, std::string(kSelect) + " ORDER BY id DESC LIMIT ? OFFSET ?");
        sqlite3_bind_int64(page.s, 1, 999999);
        sqlite3_bind_int64(page.s, 2, 0);
        std::string out;
        bool reserved = false;
        while (sqlite3_step(page.s) == SQLITE_ROW) {
            const std::size_t start = out.size();
            for (int c = 0; c < 14; ++c) {
                // Here the two integer columns are read as text as well, since the output needs
                // their digits.
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(page.s, c));
                out.append(text, static_cast<std::size_t>(sqlite3_column_bytes(page.s, c)));
                out += ',';
            }
            if (!reserved) {
                // Estimates the whole output from the first row plus a quarter to spare: 10,000
                // rows with a first row of 240 bytes reserve 3,000,000 bytes. Multiplying before
                // dividing keeps the rounding small. If later rows are longer, the string still
                // grows by itself.
                out.reserve(static_cast<std::size_t>(total) * (out.size() - start) * 5 / 4);
                reserved = true;
            }
        }
        benchmark::DoNotOptimize(out.data());
    }
}

// The alternative the direct writer replaced: rows read into records, then a JSON tree, then its text.
void BM_Ledger_JsonTree_AllRows(benchmark::State& state) {
    Database& db = ledgerOf(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        std::vector<std::pair<std::int64_t, MeterInput>> rows;
        Statement s = db.prepare(std::string(kSelect) + " ORDER BY id DESC LIMIT ? OFFSET ?");
        s.bind(1, std::int64_t{999999});
        s.bind(2, std::int64_t{0});
        while (s.step()) {
            MeterInput m;
            // Pointers in the column order of kSelect, starting at column 1, hence the index c - 1
            // in the loop.
            std::string* texts[] = {&m.name,          &m.type,          &m.model,      &m.code,
                                    &m.precision_val, &m.specification, &m.department, &m.location};
            for (int c = 1; c <= 8; ++c)
                *texts[c - 1] = s.columnText(c);
            m.cycle_days = s.columnInt64(9);
            m.last_calibration_date = s.columnText(10);
            m.next_calibration_date = s.columnText(11);
            m.result = s.columnText(12);
            m.conclusion = s.columnText(13);
            rows.emplace_back(s.columnInt64(0), std::move(m));
        }
        // The ordered variant keeps keys in the order they are inserted; plain nlohmann::json
        // would sort them by name.
        nlohmann::ordered_json data = nlohmann::ordered_json::array();
        for (const auto& [id, m] : rows) {
            nlohmann::ordered_json o;
            o["id"] = id;
            // Must run parallel to kFieldNames, because the loop pairs name k with text k.
            const std::string* texts[] = {&m.name,          &m.type,          &m.model,      &m.code,
                                          &m.precision_val, &m.specification, &m.department, &m.location};
            for (int k = 0; k < 8; ++k)
                o[kFieldNames[k]] = *texts[k];
            o["cycle_days"] = m.cycle_days;
            o["last_calibration_date"] = m.last_calibration_date;
            o["next_calibration_date"] = m.next_calibration_date;
            o["result"] = m.result;
            o["conclusion"] = m.conclusion;
            data.push_back(std::move(o));
        }
        // No count statement is needed: the page size exceeds the ledger, so the rows read are all
        // there are. For the same reason total_pages is 1, or 0 for an empty table.
        const std::int64_t total = static_cast<std::int64_t>(rows.size());
        nlohmann::ordered_json page;
        page["data"] = std::move(data);
        page["total"] = total;
        page["page"] = 1;
        page["page_size"] = 999999;
        page["total_pages"] = total > 0 ? 1 : 0;
        std::string text = page.dump();
        benchmark::DoNotOptimize(text.data());
    }
}

// ---- import ----

Database freshLedger(const std::string& name) {
    // The -wal and -shm files go with the database, since a write-ahead log left from an earlier
    // run does not belong to a new file of the same name. Files that do not exist are no error.
    const fs::path path = benchFolder() / (name + ".db");
    std::error_code ignored;
    for (const char* suffix : {"", "-wal", "-shm"})
        fs::remove(path.string() + suffix, ignored);
    return initDatabase(path, "246810");
}

void BM_Ledger_Import_Empty(benchmark::State& state) {
    const auto list = sampleList(static_cast<int>(state.range(0)));
    Database db = freshLedger("import-empty");
    for (auto _ : state) {
        // Emptying the table is kept off the clock. Every pass must start without rows, or the
        // second would find the codes of the first.
        state.PauseTiming();
        db.exec("DELETE FROM meters");
        state.ResumeTiming();
        const Answer a = importMeters(db, list);
        if (!a.ok()) state.SkipWithError(a.message().c_str());
    }
}

void BM_Ledger_Import_Known(benchmark::State& state) {
    const auto list = sampleList(static_cast<int>(state.range(0)));
    Database db = freshLedger("import-known");
    // This untimed import puts the records in, so each timed pass meets a table that already holds
    // the list.
    importMeters(db, list);
    for (auto _ : state) {
        const Answer a = importMeters(db, list);
        if (!a.ok()) state.SkipWithError(a.message().c_str());
    }
}

// Binds all 13 parameters of kInsert or kUpdateByCode: texts at 1 to 8, cycle days at 9, the
// remaining texts at 10 to 13. The bindings point into the record, which must outlive the step
// that uses them.
void bindRecord(sqlite3_stmt* s, const MeterInput& m) {
    const std::string* texts[] = {&m.name,          &m.type,          &m.model,      &m.code,
                                  &m.precision_val, &m.specification, &m.department, &m.location};
    for (int i = 0; i < 8; ++i)
        sqlite3_bind_text(s, i + 1, texts[i]->data(), static_cast<int>(texts[i]->size()), SQLITE_STATIC);
    sqlite3_bind_int64(s, 9, m.cycle_days);
    const std::string* rest[] = {&m.last_calibration_date, &m.next_calibration_date, &m.result, &m.conclusion};
    for (int i = 0; i < 4; ++i)
        sqlite3_bind_text(s, i + 10, rest[i]->data(), static_cast<int>(rest[i]->size()), SQLITE_STATIC);
}

// The floor: one transaction, the index on code, each statement prepared once.
void bareImport(sqlite3* db, const std::vector<MeterInput>& list) {
    // IMMEDIATE takes the write lock at once rather than at the first write. The inner block
    // finalizes the statements before the commit.
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    {
        Stmt test(db, kCodeExists), insert(db, kInsert), update(db, kUpdateByCode);
        for (const MeterInput& m : list) {
            bool known = false;
            // A record without a code skips the lookup and is always inserted, so two such records
            // become two rows.
            if (!m.code.empty()) {
                test.text(1, m.code);
                sqlite3_step(test.s);
                known = sqlite3_column_int64(test.s, 0) != 0;
                // A statement must be reset before it can take new bindings for the next record.
                sqlite3_reset(test.s);
            }
            // The lookup sees rows written earlier in this same transaction, so a code repeated
            // within the list updates the first one's row.
            sqlite3_stmt* s = known ? update.s : insert.s;
            bindRecord(s, m);
            sqlite3_step(s);
            sqlite3_reset(s);
        }
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
}

void BM_Ledger_BareImport_Empty(benchmark::State& state) {
    const auto list = sampleList(static_cast<int>(state.range(0)));
    Database db = freshLedger("bare-empty");
    for (auto _ : state) {
        // The same untimed clearing as in the getMeters side's import benchmark, so both start
        // each pass from an empty table.
        state.PauseTiming();
        db.exec("DELETE FROM meters");
        state.ResumeTiming();
        bareImport(db.handle(), list);
    }
}

void BM_Ledger_BareImport_Known(benchmark::State& state) {
    const auto list = sampleList(static_cast<int>(state.range(0)));
    Database db = freshLedger("bare-known");
    // Fills the table off the clock, so the timed passes take the update branch for records that
    // have a code.
    bareImport(db.handle(), list);
    for (auto _ : state)
        bareImport(db.handle(), list);
}

// The naive way: no index, every statement prepared anew and committed by itself.
void BM_Ledger_NaiveImport_Empty(benchmark::State& state) {
    const auto list = sampleList(static_cast<int>(state.range(0)));
    Database db = freshLedger("naive-empty");
    // Without the index each lookup by code scans the whole table. If all 10,000 records have a
    // code, that is about 50 million rows visited, as the table grows from empty to full.
    db.exec("DROP INDEX idx_meters_code");
    sqlite3* h = db.handle();
    for (auto _ : state) {
        state.PauseTiming();
        db.exec("DELETE FROM meters");
        state.ResumeTiming();
        for (const MeterInput& m : list) {
            bool known = false;
            if (!m.code.empty()) {
                Stmt test(h, kCodeExists);
                test.text(1, m.code);
                sqlite3_step(test.s);
                known = sqlite3_column_int64(test.s, 0) != 0;
            }
            // No transaction is open here, so each write commits on its own when stepped. The
            // lookup statement is already finalized at this point.
            Stmt write(h, known ? kUpdateByCode : kInsert);
            bindRecord(write.s, m);
            sqlite3_step(write.s);
        }
    }
}

} // namespace

// The edit form's read of one record, against its floor: the same one-row SELECT with every column read.
std::int64_t oldestId(Database& db) {
    // The lowest id is the row that the newest-first listing would reach last.
    Statement s = db.prepare("SELECT MIN(id) FROM meters");
    s.step();
    return s.columnInt64(0);
}
void BM_Ledger_GetMeter_One(benchmark::State& state) {
    Database& db = ledgerOf(static_cast<int>(state.range(0)));
    const std::int64_t id = oldestId(db);
    for (auto _ : state) {
        Answer a = getMeter(db, id);
        if (!a.ok()) state.SkipWithError(a.message().c_str());
        benchmark::DoNotOptimize(std::get<JsonText>(a.content()).text.data());
    }
}
void BM_Ledger_Bare_One(benchmark::State& state) {
    Database& db = ledgerOf(static_cast<int>(state.range(0)));
    const std::int64_t id = oldestId(db);
    for (auto _ : state) {
        // Prepared anew in every pass, so the floor includes the cost of compiling the SELECT.
        Stmt one(db.handle(), std::string(kSelect) + "WHERE id = ?1");
        sqlite3_bind_int64(one.s, 1, id);
        std::size_t bytes = 0;
        while (sqlite3_step(one.s) == SQLITE_ROW)
            for (int c = 0; c < 14; ++c) {
                benchmark::DoNotOptimize(sqlite3_column_text(one.s, c));
                bytes += static_cast<std::size_t>(sqlite3_column_bytes(one.s, c));
            }
        benchmark::DoNotOptimize(bytes);
    }
}

// The start-up's check of the file, against reading every row once (the least a check of the data can cost).
void BM_Startup_QuickCheck(benchmark::State& state) {
    Database& db = ledgerOf(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        Statement check = db.prepare("PRAGMA quick_check");
        // One step is enough for a sound file, for which the check returns the single row "ok".
        check.step();
        benchmark::DoNotOptimize(check.columnText(0));
    }
}
void BM_Startup_InitDatabase(benchmark::State& state) {
    const int rows = static_cast<int>(state.range(0));
    // Called only for its effect: it makes sure the file exists and is filled before it is opened
    // again below.
    ledgerOf(rows);
    // Must be built exactly as in ledgerOf, or the benchmark would open a different file.
    const fs::path path = benchFolder() / ("ledger-" + std::to_string(rows) + ".db");
    for (auto _ : state)
        benchmark::DoNotOptimize(initDatabase(path, "246810").handle());
}

// Each Arg is a row count and arrives as state.range(0). A benchmark and its floor use the same
// counts and unit, so their lines can be compared directly.
BENCHMARK(BM_Ledger_GetMeters_FirstPage)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Ledger_Bare_FirstPage)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Ledger_GetMeters_LastPage)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Ledger_Bare_LastPage)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Ledger_GetMeters_FilteredFirstPage)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Ledger_Bare_FilteredFirstPage)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Ledger_GetMeters_FilteredLastPage)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Ledger_Bare_FilteredLastPage)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Ledger_GetMeters_AllRows)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ledger_Bare_AllRows)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ledger_BareCopy_AllRows)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ledger_JsonTree_AllRows)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ledger_Import_Empty)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ledger_BareImport_Empty)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ledger_Import_Known)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ledger_BareImport_Known)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ledger_GetMeter_One)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Ledger_Bare_One)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Startup_QuickCheck)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Startup_InitDatabase)->Arg(100000)->Unit(benchmark::kMillisecond);
// Held to a single pass, because the repeated scans and commits make even one slow.
BENCHMARK(BM_Ledger_NaiveImport_Empty)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);
