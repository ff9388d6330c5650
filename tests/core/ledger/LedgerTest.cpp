/*
 * Runs the meter ledger against real SQLite databases: paged queries, single reads, edits, bulk
 * import and the calibration rows read for the export. A typical case fills a new ledger through
 * addMeter or raw SQL, calls the function under test and compares its Answer, as parsed JSON or
 * exact message text, with values worked out by hand. A new ledger hands out ids 1, 2, 3 and so
 * on, so expected pages are written as descending id lists. Cases that need a second connection, a
 * size limit or failing writes use a file in a temporary directory; the others stay in memory.
 * Triggers and hand-made tables bring about failures and stored values that the ledger's own calls
 * would not produce.
 */
#include "core/ledger/Ledger.h"
#include "AnswerResult.h"
#include "FaultVfs.h"
#include "SampleMeter.h"
#include "TempDir.h"
#include "core/Startup.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <limits>
#include <random>
#include <thread>
#include <vector>

using nlohmann::json;
using namespace orvessa;
namespace fs = std::filesystem;

namespace {

// Needed only where initDatabase sets a ledger up; the cases that open the same file again through
// Database::open do so without it.
constexpr const char* kPassword = "246810";

using orvessa::test::record;

// Goes through readQueryParams, so each query also covers how JSON parameters are read. A failed
// answer is recorded as a test failure and comes back as null JSON instead of a page.
json query(Database& db, const json& params = json::object()) {
    const Answer a = getMeters(db, readQueryParams(params));
    EXPECT_TRUE(a.ok()) << a.message();
    if (!a.ok()) return json();
    return json::parse(std::get<JsonText>(a.content()).text);
}

// Keeps the order of the page, so comparing the result checks the sorting as well as which rows
// were found.
std::vector<std::int64_t> idsOf(const json& page) {
    std::vector<std::int64_t> ids;
    for (const json& row : page["data"])
        ids.push_back(row["id"].get<std::int64_t>());
    return ids;
}

// Counts down with both ends included: range(45, 26) gives 20 ids. A start below the end gives an
// empty list.
std::vector<std::int64_t> range(std::int64_t from, std::int64_t downTo) {
    std::vector<std::int64_t> ids;
    for (std::int64_t i = from; i >= downTo; --i)
        ids.push_back(i);
    return ids;
}

// Reads the first column of the first row. It suits queries that are sure to give a row, such as
// COUNT(*), since the expectation does not stop the read that follows it.
std::int64_t scalar(Database& db, const char* sql) {
    Statement s = db.prepare(sql);
    EXPECT_TRUE(s.step());
    return s.columnInt64(0);
}

// A refused add is recorded as a failure but does not end the test; the caller goes on with -1,
// which is not an id a ledger here hands out.
std::int64_t addOrDie(Database& db, const MeterInput& m) {
    const Answer a = addMeter(db, m);
    EXPECT_TRUE(a.ok()) << a.message();
    return a.ok() ? resultOf(a).get<std::int64_t>() : -1;
}

// Looks through a single page of 999999 rows, far more than a case here stores, so it covers the
// whole ledger. An unknown id gives null JSON, which is unequal to any record built by asJson.
json rowWithId(Database& db, std::int64_t id) {
    const json page = query(db, {{"pageSize", 999999}});
    for (const json& row : page["data"])
        if (row["id"] == id) return row;
    return json();
}

// Builds the row that a stored record should read back as. Plain json sorts its keys, so
// comparisons with it ignore key order; answerIsAMeterPageWithKeysInOrder checks the order
// separately.
json asJson(const MeterInput& m, std::int64_t id) {
    return json{{"id", id},
                {"name", m.name},
                {"type", m.type},
                {"model", m.model},
                {"code", m.code},
                {"precision_val", m.precision_val},
                {"specification", m.specification},
                {"department", m.department},
                {"location", m.location},
                {"cycle_days", m.cycle_days},
                {"last_calibration_date", m.last_calibration_date},
                {"next_calibration_date", m.next_calibration_date},
                {"result", m.result},
                {"conclusion", m.conclusion}};
}

// GoogleTest builds a new fixture object for each test, so each one starts with an empty ledger
// and ids from 1.
class Ledger : public testing::Test {
protected:
    // An in-memory database belongs to this one connection and disappears with it, so no rows
    // carry over between tests.
    Database db = initDatabase(":memory:", kPassword);

    // Uses an empty code because duplicates are refused only among non-empty codes; the same
    // record can then be added any number of times.
    void fill(int rows) {
        for (int i = 0; i < rows; ++i)
            addOrDie(db, record(""));
    }
};

} // namespace

// ---- query ----

TEST_F(Ledger, defaultPageHoldsTheTwentyNewestRecords) {
    // Ids 45 down to 26 are the 20 newest of 45 rows, and 45 / 20 rounded up gives the 3 pages.
    fill(45);
    const json page = query(db);
    EXPECT_EQ(idsOf(page), range(45, 26));
    EXPECT_EQ(page["total"], 45);
    EXPECT_EQ(page["page"], 1);
    EXPECT_EQ(page["page_size"], 20);
    EXPECT_EQ(page["total_pages"], 3);
}

// A page or size below 1 becomes 1 and null counts as not given, while a page past the end keeps
// its number and comes back empty.
TEST_F(Ledger, settlesPageAndPageSize) {
    fill(41);
    // Holds the parameters as sent and the values the answer must report after settling them.
    struct Case {
        json params;
        std::int64_t page, pageSize, totalPages;
        std::vector<std::int64_t> ids;
    };
    // With 41 rows and the default size of 20 there are 3 pages, and the last holds only id 1. For
    // page 2 with size 0, the size becomes 1, one row is skipped, id 40 is shown and the total is
    // 41 pages.
    const Case cases[] = {
        {{{"page", 0}}, 1, 20, 3, range(41, 22)},
        {{{"page", -3}}, 1, 20, 3, range(41, 22)},
        {{{"page", nullptr}, {"pageSize", nullptr}}, 1, 20, 3, range(41, 22)},
        {{{"page", 2}, {"pageSize", 20}}, 2, 20, 3, range(21, 2)},
        {{{"page", 3}, {"pageSize", 20}}, 3, 20, 3, {1}},
        {{{"page", 4}, {"pageSize", 20}}, 4, 20, 3, {}},
        {{{"page", 2}, {"pageSize", 0}}, 2, 1, 41, {40}},
        {{{"page", 1}, {"pageSize", -10}}, 1, 1, 41, {41}},
        {{{"page", 1}, {"pageSize", 999999}}, 1, 999999, 1, range(41, 1)},
        {{{"page", 2}, {"pageSize", 999999}}, 2, 999999, 1, {}},
        {{{"pageSize", 41}}, 1, 41, 1, range(41, 1)},
        {{{"pageSize", 40}}, 1, 40, 2, range(41, 2)},
    };
    for (const Case& c : cases) {
        const json page = query(db, c.params);
        // The parameters are printed on failure because the loop would otherwise not show which
        // case went wrong.
        EXPECT_EQ(page["page"], c.page) << c.params.dump();
        EXPECT_EQ(page["page_size"], c.pageSize) << c.params.dump();
        EXPECT_EQ(page["total"], 41) << c.params.dump();
        EXPECT_EQ(page["total_pages"], c.totalPages) << c.params.dump();
        EXPECT_EQ(idsOf(page), c.ids) << c.params.dump();
    }
}

// The rows to skip are (page - 1) * pageSize. For page kMax and size 2 that is 2^64 - 4, which
// wrapped to 64 bits would be -4; SQLite takes a negative OFFSET as 0 and would show the first
// page again.
TEST_F(Ledger, pageWhoseOffsetOverflowsIsEmpty) {
    fill(3);
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    const json cases[] = {
        {{"page", kMax}, {"pageSize", 2}},
        {{"page", kMax}, {"pageSize", kMax}},
        {{"page", 3}, {"pageSize", kMax}},
        {{"page", kMax}},
        {{"page", std::int64_t{1} << 62}, {"pageSize", 2}}, // the offset still fits: 2^63 - 2
    };
    for (const json& params : cases) {
        const json page = query(db, params);
        EXPECT_TRUE(page["data"].empty()) << params.dump();
        EXPECT_EQ(page["total"], 3) << params.dump();
        // The requested page number is echoed unchanged even though nothing can be on it.
        EXPECT_EQ(page["page"], params["page"]) << params.dump();
    }
    // Rounding up as (total + size - 1) / size would overflow here, with 3 + kMax - 1; the page
    // count must still come out as 1.
    EXPECT_EQ(query(db, {{"page", 1}, {"pageSize", kMax}})["total_pages"], 1);
}

// No rows means 0 pages, yet the page number stays 1, whether the size is the default or large
// enough for a whole-ledger read.
TEST_F(Ledger, emptyLedgerHasNoPages) {
    for (const json& params : {json::object(), json{{"pageSize", 999999}}}) {
        const json page = query(db, params);
        EXPECT_TRUE(page["data"].empty());
        EXPECT_EQ(page["total"], 0);
        EXPECT_EQ(page["total_pages"], 0);
        EXPECT_EQ(page["page"], 1);
    }
}

TEST_F(Ledger, answerIsAMeterPageWithKeysInOrder) {
    MeterInput m = record("A-1");
    // The quote, the backslash and the line break must each be escaped in JSON, so a writer that
    // copied text straight through would fail at the parse below.
    m.name = "引号\" 反斜杠\\ 换行\n";
    m.cycle_days = -5;
    const std::int64_t id = addOrDie(db, m);
    const Answer a = getMeters(db, QueryParams{});
    ASSERT_TRUE(a.ok());
    ASSERT_TRUE(std::holds_alternative<JsonText>(a.content()));
    // ordered_json keeps the keys as they stand in the text; plain json would sort them and hide a
    // wrong order.
    const auto page = nlohmann::ordered_json::parse(a.resultText());
    std::vector<std::string> keys;
    for (const auto& [key, value] : page.items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"data", "total", "page", "page_size", "total_pages"}));
    keys.clear();
    for (const auto& [key, value] : page["data"][0].items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "type", "model", "code", "precision_val", "specification",
                                              "department", "location", "cycle_days", "last_calibration_date",
                                              "next_calibration_date", "result", "conclusion"}));
    // Converting to plain json drops the key order, which has been checked by now, and leaves only
    // the values to compare.
    EXPECT_EQ(json(page["data"][0]), asJson(m, id));
    // The library treats 1 and 1.0 as equal, so the comparison above would let a floating-point
    // number through; the type needs its own check.
    EXPECT_TRUE(page["data"][0]["id"].is_number_integer());
    EXPECT_TRUE(page["data"][0]["cycle_days"].is_number_integer());
}

// The row writer straight on a statement that selects its 14 parameters: any value, no table needed.
TEST(LedgerRowWriter, writesWhatTheJsonLibraryWrites) {
    // Covers empty text, escapes, control characters and multi-byte UTF-8. The text with a NUL
    // inside is given its length of 12, because building it from a plain C string would stop at
    // the NUL.
    const std::string tricky[] = {"",
                                  "plain",
                                  "quote \" backslash \\ slash /",
                                  std::string("nul \0 inside", 12),
                                  "\x01\x08\x09\x0a\x0b\x0c\x0d\x1f\x7f",
                                  "压力表 – ✓ 😀",
                                  "\xf4\x8f\xbf\xbf \xef\xbf\xbf \xc2\x80",
                                  "</script><b>x</b>"};
    Database db = Database::open(":memory:");
    Statement row = db.prepare("SELECT ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14");
    // Binds the parameters in the order of the record's columns: the text goes to 2 (name) and 14
    // (conclusion), the smallest integer to 10 (cycle_days) and the separate result to 13. The
    // value returned is empty when the row was written.
    const auto write = [&](std::int64_t id, const std::string& text, const std::string& result, std::string& out) {
        row.bind(1, id);
        for (int p = 2; p <= 14; ++p)
            row.bind(p, std::string_view(""));
        row.bind(2, text);
        row.bind(10, std::numeric_limits<std::int64_t>::min());
        row.bind(13, result);
        row.bind(14, text);
        EXPECT_TRUE(row.step());
        // Must run before the reset, which ends the row whose columns are being read.
        auto reason = appendMeterJson(out, row);
        // SQLite refuses new bindings on a statement that has been stepped and not reset, so
        // without this the second call could not bind its values.
        row.reset();
        return reason;
    };
    // The id goes up before each of the 8 strings, so the last one is written with the largest
    // 64-bit id.
    std::int64_t id = std::numeric_limits<std::int64_t>::max() - 8;
    for (const std::string& text : tricky) {
        ++id;
        std::string out;
        const auto reason = write(id, text, "", out);
        ASSERT_FALSE(reason) << *reason;
        nlohmann::ordered_json expected;
        expected["id"] = id;
        // Lays down all keys in order first. Assigning to an existing key of ordered_json keeps
        // its place, so the three values set afterwards do not disturb the order.
        for (const char* key : kFieldNames)
            expected[key] = "";
        expected["name"] = text;
        expected["cycle_days"] = std::numeric_limits<std::int64_t>::min();
        expected["conclusion"] = text;
        // Compares byte for byte, so the escapes chosen and the absence of spaces must match the
        // library's dump() as well as the meaning.
        EXPECT_EQ(out, expected.dump());
        EXPECT_EQ(json::parse(out)["name"], text);
    }

    std::string out;
    // This byte cannot occur in UTF-8, and dump() would throw on it, so the case stands outside
    // the loop. The writer must report no error and put the replacement character U+FFFD in its
    // place.
    EXPECT_FALSE(write(3, "plain", "\xff", out));
    EXPECT_EQ(json::parse(out)["result"], "\xef\xbf\xbd");
}

TEST_F(Ledger, filtersMatchContainedTextAndDateRanges) {
    // The last member is the next calibration date, which the two date filters look at. The ids in
    // the cases below follow from the order of these rows.
    struct Row {
        const char* name;
        const char* department;
        const char* code;
        const char* next;
    };
    const Row rows[] = {
        {"ABC 压力表", "动力车间", "P-01", "2025-01-10"}, // id 1
        {"abc温度计", "质检部", "", "2025-07-15"},        // id 2
        {"流量计", "动力 车间", "T_9", ""},               // id 3
        {"压力变送器", "质检部", "p-02", "2025-06-30"},   // id 4
        {"50%量程表", "仓库", "X", "2026-01-01"},         // id 5
    };
    for (const Row& r : rows) {
        MeterInput m = record(r.code, r.name);
        m.department = r.department;
        m.next_calibration_date = r.next;
        addOrDie(db, m);
    }
    struct Case {
        json params;
        std::vector<std::int64_t> ids;
    };
    // Empty and null values set no condition, and filters given together must all hold. Both date
    // bounds are inclusive: id 4, dated 2025-06-30, is found with that day as start and as end.
    // Expected ids stand newest first, as the ledger returns them.
    const Case cases[] = {
        {{{"name", ""}, {"department", nullptr}, {"code", ""}}, {5, 4, 3, 2, 1}},
        {{{"name", "abc"}}, {2, 1}}, // ASCII letters ignore case
        {{{"name", "压力"}}, {4, 1}},
        {{{"name", "压力表"}}, {1}},
        {{{"name", "%"}}, {5, 4, 3, 2, 1}}, // % keeps its LIKE meaning
        {{{"name", "50%"}}, {5}},
        {{{"code", "_"}}, {5, 4, 3, 1}}, // any single character: every non-empty code
        {{{"code", "T_9"}}, {3}},
        {{{"code", "P-0"}}, {4, 1}},
        {{{"department", " "}}, {3}}, // a blank is a filter
        {{{"department", "质检部"}}, {4, 2}},
        {{{"nextDateStart", "2025-06-30"}}, {5, 4, 2}},
        {{{"nextDateEnd", "2025-06-30"}}, {4, 3, 1}}, // the empty date sorts first
        {{{"nextDateStart", "2025-01-01"}, {"nextDateEnd", "2025-12-31"}}, {4, 2, 1}},
        {{{"nextDateStart", "2025-12-31"}, {"nextDateEnd", "2025-01-01"}}, {}},
        {{{"nextDateEnd", "2025-6-30"}}, {4, 3, 2, 1}}, // compared as text: 2025-07-15 < 2025-6-30
        {{{"name", "压力"}, {"department", "质检"}, {"nextDateEnd", "2025-06-30"}}, {4}},
        {{{"name", "'; DROP TABLE meters; --"}}, {}},
    };
    for (const Case& c : cases) {
        json params = c.params;
        // Puts all matches on one page, so the length of the id list must equal the total, which
        // checks that the count and the page use the same filters.
        params["pageSize"] = 999999;
        const json page = query(db, params);
        EXPECT_EQ(idsOf(page), c.ids) << c.params.dump();
        EXPECT_EQ(page["total"], c.ids.size()) << c.params.dump();
    }
    // The filter text that contains SQL was only compared as a value: the table and its five rows
    // are still there.
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM meters"), 5);
}

// Values written by other tools: every page, the whole-ledger read and the one-record read show the row, the same
// way in JSON and in the Meter the export reads.
TEST(LedgerStoredValues, anyKindIsReadLeniently) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    // Pairs an SQL statement that puts an unusual value into record 5 with the field to look at
    // and the value it must read as.
    struct Case {
        const char* damage;
        const char* key;
        json expected;
    };
    // NULL reads as empty text or 0, and bytes that are not UTF-8 become U+FFFD. Numbers are cut
    // toward zero (12.7 gives 12), held at the 64-bit limits (1e300 gives kMax) and taken from
    // leading digits ('30天' gives 30). 9007199254740993 is 2^53 + 1, which a detour through double
    // would change. Literals ending in "A" are split so that the letter is not read as part of the
    // hex escape before it.
    const Case cases[] = {
        {"UPDATE meters SET name=NULL WHERE id=5", "name", ""},
        {"UPDATE meters SET type=NULL WHERE id=5", "type", ""},
        {"UPDATE meters SET conclusion=NULL WHERE id=5", "conclusion", ""},
        {"UPDATE meters SET model=x'00ff41' WHERE id=5", "model",
         std::string("\0\xef\xbf\xbd"
                     "A",
                     5)},
        {"UPDATE meters SET code=x'e58e8b' WHERE id=5", "code", "压"},
        {"UPDATE meters SET result=CAST(x'ff41' AS TEXT) WHERE id=5", "result",
         "\xef\xbf\xbd"
         "A"},
        {"UPDATE meters SET location=CAST(x'eda080' AS TEXT) WHERE id=5", "location",
         "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        {"UPDATE meters SET department=42 WHERE id=5", "department", "42"},
        {"UPDATE meters SET specification=1e300 WHERE id=5", "specification", "1.0e+300"},
        {"UPDATE meters SET next_calibration_date=2.5 WHERE id=5", "next_calibration_date", "2.5"},
        {"UPDATE meters SET cycle_days=NULL WHERE id=5", "cycle_days", 0},
        {"UPDATE meters SET cycle_days=1e300 WHERE id=5", "cycle_days", kMax},
        {"UPDATE meters SET cycle_days=-1e300 WHERE id=5", "cycle_days", kMin},
        {"UPDATE meters SET cycle_days=12.7 WHERE id=5", "cycle_days", 12},
        {"UPDATE meters SET cycle_days='1e300' WHERE id=5", "cycle_days", kMax},
        {"UPDATE meters SET cycle_days='99999999999999999999' WHERE id=5", "cycle_days", kMax},
        {"UPDATE meters SET cycle_days='-9223372036854775808' WHERE id=5", "cycle_days", kMin},
        {"UPDATE meters SET cycle_days='9007199254740993' WHERE id=5", "cycle_days", 9007199254740993},
        {"UPDATE meters SET cycle_days='30天' WHERE id=5", "cycle_days", 30},
        {"UPDATE meters SET cycle_days='abc' WHERE id=5", "cycle_days", 0},
        {"UPDATE meters SET cycle_days=x'ff' WHERE id=5", "cycle_days", 0},
    };
    for (const Case& c : cases) {
        // A fresh ledger per case, its table without types or NOT NULL as another tool may have left it: values
        // keep the kind they were given.
        Database db = initDatabase(":memory:", kPassword);
        for (int i = 0; i < 30; ++i) // ids 1..30; page 2 of 20 holds 10..1
            addOrDie(db, record(""));
        // INSERT with SELECT * matches columns by position, so loose must list them in the order
        // of meters. Without declared types, SQLite does not convert values on storing, so the
        // number 42 stays a number.
        db.exec("CREATE TABLE loose (id INTEGER PRIMARY KEY, name, type, model, code, precision_val, specification, "
                "department, location, cycle_days, last_calibration_date, next_calibration_date, result, "
                "conclusion); INSERT INTO loose SELECT * FROM meters; DROP TABLE meters; "
                "ALTER TABLE loose RENAME TO meters;");
        db.exec(c.damage);
        const json page = query(db, {{"page", 2}});
        ASSERT_EQ(page["data"].size(), 10u) << c.damage;
        // Page 2 holds ids 10 down to 1, so index 5 is id 5, the damaged row.
        const json& row = page["data"][5];
        ASSERT_EQ(row["id"], 5) << c.damage;
        EXPECT_EQ(row[c.key], c.expected) << c.damage;
        // Asks for all rows at once, to show that the unusual value does not make the larger read
        // fail or lose rows.
        EXPECT_EQ(query(db, {{"pageSize", 999999}})["total"], 30) << c.damage;

        const Answer one = getMeter(db, 5);
        ASSERT_TRUE(one.ok()) << c.damage << " " << one.message();
        EXPECT_EQ(json::parse(one.resultText()), row) << c.damage;

        // The constant supplies everything up to the WHERE, including the space before it, and
        // selects the columns in the order readStoredMeter reads them.
        Statement stmt = db.prepare(std::string(kSelectMeterColumns) + "WHERE id = 5");
        ASSERT_TRUE(stmt.step());
        Meter m;
        readStoredMeter(stmt, m);
        // Ends the read, so that the update below does not run beside an open SELECT on the same
        // connection.
        stmt.reset();
        EXPECT_EQ(asJson(m.fields, m.id), row) << c.damage;

        // Saving the record as read writes clean values.
        const Answer saved = updateMeter(db, 5, m.fields);
        ASSERT_TRUE(saved.ok()) << saved.message();
        // The untyped table keeps each value in the kind it was bound with, so typeof shows what
        // updateMeter itself wrote and not a conversion made by the column.
        EXPECT_EQ(scalar(db, "SELECT typeof(cycle_days)='integer' AND typeof(name)='text' AND typeof(type)='text' "
                             "AND typeof(model)='text' AND typeof(department)='text' FROM meters WHERE id=5"),
                  1)
            << c.damage;
        // Saving may change how the value is stored but not what is read: the row looks the same
        // as before the update.
        EXPECT_EQ(json::parse(getMeter(db, 5).resultText()), row) << c.damage;
    }
}

TEST_F(Ledger, getMeterAnswersOneStoredRecordOrNotFound) {
    MeterInput m = record("A-1");
    // Both kinds of line break must come back unchanged; the name of 600000 characters checks that
    // a long value is not cut.
    m.result = "多行\n第二行\r\n第三行";
    m.name = std::string(600000, 'x');
    const std::int64_t id = addOrDie(db, m);
    addOrDie(db, record("B-1"));
    const Answer a = getMeter(db, id);
    ASSERT_TRUE(a.ok()) << a.message();
    EXPECT_TRUE(std::holds_alternative<JsonText>(a.content()));
    EXPECT_EQ(json::parse(a.resultText()), asJson(m, id));
    // The single read and the row in a page must agree, so a client can use either for the same
    // record.
    EXPECT_EQ(json::parse(a.resultText()), rowWithId(db, id));

    // An id just past those in use, zero, a negative one and the largest possible all get the same
    // not-found answer.
    for (std::int64_t unknown : {id + 5, std::int64_t{0}, std::int64_t{-1}, std::numeric_limits<std::int64_t>::max()}) {
        const Answer none = getMeter(db, unknown);
        EXPECT_FALSE(none.ok());
        EXPECT_EQ(none.message(), "未找到该记录");
    }
    // A missing table must be reported as a failed query with the engine's reason, and not be
    // mistaken for a record that was not found.
    Database empty = Database::open(":memory:");
    EXPECT_EQ(getMeter(empty, 1).message(), "查询失败: no such table: meters");
}

TEST(LedgerStore, queryFailuresCarryTheirPrefix) {
    Database db = Database::open(":memory:");
    // The count runs before the page is read, so a missing table shows up with the count's prefix.
    Answer a = getMeters(db, QueryParams{});
    EXPECT_EQ(a.message(), "查询总数失败: no such table: meters");

    // A table left by another tool without the column conclusion: the count works, the page does not.
    db.exec("CREATE TABLE meters (id INTEGER PRIMARY KEY, name TEXT)");
    a = getMeters(db, QueryParams{});
    EXPECT_EQ(a.message(), "查询准备失败: no such column: type");

    Database full = initDatabase(":memory:", kPassword);
    // SQLite checks the length of a LIKE pattern when it compares a row, so with an empty table
    // the long filter below would not fail.
    addOrDie(full, record("A"));
    QueryParams q;
    q.name = std::string(60000, 'x'); // longer than the engine allows a LIKE pattern
    a = getMeters(full, q);
    EXPECT_EQ(a.message(), "查询总数失败: LIKE or GLOB pattern too complex");
}

// ---- edits ----

TEST_F(Ledger, addStoresEveryFieldAsGivenAndAnswersGrowingIds) {
    // Nothing is trimmed or checked on the way in: blanks around the code, an empty name, the
    // smallest integer and text that is no date are all stored as they are.
    MeterInput m = record("  A-1 ");
    m.name = "";
    m.conclusion = "不合格";
    m.cycle_days = std::numeric_limits<std::int64_t>::min();
    m.last_calibration_date = "not a date";
    const std::int64_t first = addOrDie(db, m);
    EXPECT_EQ(rowWithId(db, first), asJson(m, first));
    const std::int64_t second = addOrDie(db, record(""));
    EXPECT_GT(second, first);
}

TEST_F(Ledger, idsAreNeverReused) {
    addOrDie(db, record(""));
    const std::int64_t highest = addOrDie(db, record(""));
    // Deleting the highest id is the telling case: a plain INTEGER PRIMARY KEY would hand out the
    // largest id in use plus one, which is the one just freed.
    ASSERT_TRUE(deleteMeter(db, highest).ok());
    EXPECT_GT(addOrDie(db, record("")), highest);
}

TEST(LedgerIds, whenTheLargestIdIsTakenAddingSaysWhy) {
    struct Case {
        const char* what;
        const char* setup;
    };
    const Case cases[] = {
        {"a record holds the largest id", "INSERT INTO meters (id, name) VALUES (9223372036854775807, '末号')"},
        // AUTOINCREMENT never hands out an id again, even once its record is gone.
        {"the record with the largest id was deleted",
         "INSERT INTO meters (id, name) VALUES (9223372036854775807, '末号'); DELETE FROM meters"},
    };
    // The same reason must appear whichever way the record comes in: with a code, without one or
    // by import; only the prefix differs.
    const std::string reason = "记录编号已用到最大值 9223372036854775807，无法再添加记录";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        Database db = initDatabase(dir.path / "meter.db", kPassword);
        // The setup names only id and name, so the table has to accept a row that leaves out its
        // other columns.
        db.exec(c.setup);
        const std::int64_t rows = scalar(db, "SELECT COUNT(*) FROM meters");
        EXPECT_EQ(addMeter(db, record("A")).message(), "新增失败: " + reason);
        EXPECT_EQ(addMeter(db, record("")).message(), "新增失败: " + reason);
        // rfind with start 0 finds the text only at the very beginning, so this checks the opening
        // of the message and leaves open what the import adds after it.
        EXPECT_EQ(importMeters(db, {record("N1")}).message().rfind("导入失败: " + reason, 0), 0u);
        EXPECT_FALSE(db.inTransaction());
        // The refused adds and import must leave the number of rows as it was: one in the first
        // case, none in the second.
        EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM meters"), rows);
    }
}

// SQLite answers a used-up AUTOINCREMENT range with the same error code as a full database, so the
// message has to tell the two apart. This is the other side of the case above.
TEST(LedgerIds, aFullDiskIsStillCalledSo) {
    TempDir dir;
    Database db = initDatabase(dir.path / "meter.db", kPassword);
    addOrDie(db, record("KEEP"));
    // Limits the file to the pages it already has, so a name of 20000 characters, which needs new
    // pages, cannot be stored.
    db.exec(("PRAGMA max_page_count=" + std::to_string(scalar(db, "PRAGMA page_count"))).c_str());
    EXPECT_EQ(addMeter(db, record("A", std::string(20000, 'x'))).message(), "新增失败: database or disk is full");
}

TEST_F(Ledger, addRefusesAKnownCodeOnly) {
    addOrDie(db, record("A-001"));
    // The name differs, which shows that the code alone decides what counts as a duplicate.
    const Answer dup = addMeter(db, record("A-001", "另一个"));
    EXPECT_FALSE(dup.ok());
    EXPECT_EQ(dup.message(), "编号 'A-001' 已存在，请勿重复添加");
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM meters"), 1);

    // Codes are compared exactly, so another letter case, a blank before or after, or one more
    // character makes a different code.
    for (const char* similar : {"a-001", "A-001 ", " A-001", "A-0011"})
        EXPECT_TRUE(addMeter(db, record(similar)).ok());
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(addMeter(db, record("")).ok());
    // This code was stored by the loop above, so now it is refused, and the message quotes it with
    // its leading blank.
    const Answer blank = addMeter(db, record(" A-001"));
    EXPECT_EQ(blank.message(), "编号 ' A-001' 已存在，请勿重复添加");
    // 1 first record, 4 similar codes and 3 without a code make 8; the two refusals added nothing.
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM meters"), 8);
}

TEST_F(Ledger, updateReplacesAllFieldsWithoutCheckingCodes) {
    const std::int64_t a = addOrDie(db, record("A"));
    const std::int64_t b = addOrDie(db, record("B"));
    // Takes the code of the other record on purpose: updateMeter does not look for duplicates as
    // addMeter does.
    MeterInput changed = record("A", "新名称");
    changed.type = "";
    changed.conclusion = "不合格";
    changed.cycle_days = -5;
    changed.next_calibration_date = "";
    const Answer updated = updateMeter(db, b, changed);
    ASSERT_TRUE(updated.ok()) << updated.message();
    EXPECT_TRUE(resultOf(updated).is_null());
    EXPECT_EQ(rowWithId(db, b), asJson(changed, b));
    // Checks that only the addressed record changed, even though the two now have the same code.
    EXPECT_EQ(rowWithId(db, a), asJson(record("A"), a));

    // Two rows now share the code: adding it is refused, importing it updates both.
    EXPECT_FALSE(addMeter(db, record("A")).ok());
    const Answer imported = importMeters(db, {record("A", "导入")});
    ASSERT_TRUE(imported.ok()) << imported.message();
    // The pair is records inserted and records updated. It counts entries of the import list, not
    // rows touched: one entry changed two rows and still counts as 1.
    EXPECT_EQ(resultOf(imported), json::array({0, 1}));
    EXPECT_EQ(rowWithId(db, a)["name"], "导入");
    EXPECT_EQ(rowWithId(db, b)["name"], "导入");
}

TEST_F(Ledger, updateAndDeleteOfAnUnknownIdChangeNothing) {
    const std::int64_t id = addOrDie(db, record("A"));
    const json before = query(db);
    // An edit that matches no row succeeds with a null result, unlike getMeter, which answers that
    // the record was not found.
    for (std::int64_t unknown : {id + 1, std::int64_t{0}, std::int64_t{-1}, std::numeric_limits<std::int64_t>::max()}) {
        const Answer u = updateMeter(db, unknown, record("Z", "Z"));
        EXPECT_TRUE(u.ok() && resultOf(u).is_null());
        const Answer d = deleteMeter(db, unknown);
        EXPECT_TRUE(d.ok() && resultOf(d).is_null());
    }
    // Compares the whole page with the copy taken before, so a change to any field of the
    // remaining record would show.
    EXPECT_EQ(query(db), before);
    EXPECT_TRUE(deleteMeter(db, id).ok());
    EXPECT_EQ(query(db)["total"], 0);
}

TEST_F(Ledger, editFailuresCarryTheirPrefix) {
    const std::int64_t id = addOrDie(db, record("A"));
    // RAISE(ABORT) undoes the current statement and makes its text the engine's error message,
    // which gives each kind of edit a known reason behind its prefix.
    db.exec("CREATE TRIGGER no_insert BEFORE INSERT ON meters BEGIN SELECT RAISE(ABORT, 'insert refused'); END;"
            "CREATE TRIGGER no_update BEFORE UPDATE ON meters BEGIN SELECT RAISE(ABORT, 'update refused'); END;"
            "CREATE TRIGGER no_delete BEFORE DELETE ON meters BEGIN SELECT RAISE(ABORT, 'delete refused'); END;");
    EXPECT_EQ(addMeter(db, record("B")).message(), "新增失败: insert refused");
    // A record without a code skips the duplicate refusal, so the insert is tried once for each
    // kind of record.
    EXPECT_EQ(addMeter(db, record("")).message(), "新增失败: insert refused");
    EXPECT_EQ(updateMeter(db, id, record("B")).message(), "更新失败: update refused");
    EXPECT_EQ(deleteMeter(db, id).message(), "删除失败: delete refused");
    EXPECT_EQ(rowWithId(db, id), asJson(record("A"), id));
    // A failed edit must not leave a transaction open, or a later BEGIN on this connection would
    // fail.
    EXPECT_FALSE(db.inTransaction());

    // Without a code column the search for a duplicate already fails, so the message has the
    // prefix of a query and not that of an add.
    Database noCode = Database::open(":memory:");
    noCode.exec("CREATE TABLE meters (id INTEGER PRIMARY KEY, name TEXT)");
    EXPECT_EQ(addMeter(noCode, record("A")).message(), "查询失败: no such column: code");
}

// Two connections, as two running instances have, adding the same codes at once: each code is stored once, and
// every refusal is the duplicate message (the busy wait covers the other's write).
TEST(LedgerConcurrency, twoWritersNeverStoreACodeTwice) {
    TempDir dir;
    const fs::path path = dir.path / "meter.db";
    // Creates the table before the threads start. The returned connection is dropped at once, so
    // only the two writers have the file open during the race.
    initDatabase(path, kPassword);
    constexpr int kCodes = 150;
    // Holds both threads until each has been created, so that the first does not finish its codes
    // before the second begins.
    std::atomic<bool> go{false};
    // Each thread writes only to its own slot, and the main thread reads them after both joins, so
    // no lock is needed.
    std::vector<std::string> failures[2];
    int added[2] = {0, 0};
    const auto writer = [&](int which) {
        // Opens a connection of its own inside the thread, so the two meet only in the database
        // file, as two processes would.
        Database db = Database::open(path.string());
        while (!go)
            std::this_thread::yield();
        for (int i = 0; i < kCodes; ++i) {
            const Answer a = addMeter(db, record("C-" + std::to_string(i))); // same order: a race on every code
            if (a.ok())
                ++added[which];
            else if (a.message().find("已存在") == std::string::npos)
                failures[which].push_back(a.message());
        }
    };
    std::thread first(writer, 0);
    std::thread second(writer, 1);
    go = true;
    first.join();
    second.join();
    // The message part is evaluated only when the check fails, and then the chosen list is not
    // empty, so taking its first entry is valid.
    EXPECT_TRUE(failures[0].empty() && failures[1].empty()) << (failures[0].empty() ? failures[1] : failures[0])[0];
    Database db = Database::open(path.string());
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM (SELECT code FROM meters GROUP BY code HAVING COUNT(*) > 1)"), 0);
    EXPECT_EQ(scalar(db, "SELECT COUNT(DISTINCT code) FROM meters"), kCodes);
    // Each code must have been accepted exactly once between the two writers: 150 successful adds
    // for 150 codes, however they are shared out.
    EXPECT_EQ(added[0] + added[1], kCodes);
}

// ---- import ----

TEST_F(Ledger, importInsertsNewCodesAndRecordsWithoutCode) {
    const Answer a = importMeters(db, {record("A"), record("B"), record(""), record("C")});
    ASSERT_TRUE(a.ok()) << a.message();
    EXPECT_EQ(resultOf(a), json::array({4, 0}));
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM meters"), 4);
    // An empty list is a success that inserts and updates nothing, not an error.
    EXPECT_EQ(resultOf(importMeters(db, {})), json::array({0, 0}));
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM meters"), 4);
}

TEST_F(Ledger, importSeesTheRecordsBeforeIt) {
    MeterInput second = record("NEW", "第二条");
    second.conclusion = "不合格";
    // The first entry inserts the code and the second finds it and updates the row, hence one of
    // each. The row keeps id 1 and ends with the values of the second entry.
    const Answer a = importMeters(db, {record("NEW", "第一条"), second});
    EXPECT_EQ(resultOf(a), json::array({1, 1}));
    const json page = query(db);
    ASSERT_EQ(page["total"], 1);
    EXPECT_EQ(page["data"][0], asJson(second, 1));
}

TEST_F(Ledger, reimportUpdatesByCodeAndKeepsIds) {
    const std::int64_t a = addOrDie(db, record("A"));
    const std::int64_t blank = addOrDie(db, record(""));
    MeterInput fresh = record("A", "改名");
    fresh.type = "";
    fresh.cycle_days = 0;
    fresh.conclusion = "不合格";
    fresh.last_calibration_date = "";
    // Only the first entry matches a stored code. The one without a code is inserted as a new
    // record, and "a" and "A " differ from "A", which makes 3 inserts and 1 update, and 5 rows
    // with the 2 from before.
    const Answer answer = importMeters(db, {fresh, record(""), record("a"), record("A ")});
    EXPECT_EQ(resultOf(answer), json::array({3, 1}));
    EXPECT_EQ(rowWithId(db, a), asJson(fresh, a)); // every field but id and code replaced
    EXPECT_EQ(rowWithId(db, blank), asJson(record(""), blank));
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM meters"), 5);
}

TEST_F(Ledger, importFailureKeepsTheRecordsBeforeIt) {
    db.exec("CREATE TRIGGER refuse BEFORE INSERT ON meters WHEN NEW.name = 'bad' "
            "BEGIN SELECT RAISE(ABORT, 'refused by trigger'); END;");
    std::vector<MeterInput> list;
    // Odd entries get a code and even ones none, so records of both kinds stand before the failure
    // at the fourth.
    for (int i = 1; i <= 10; ++i)
        list.push_back(record(i % 2 ? "C" + std::to_string(i) : "", i == 4 ? "bad" : "ok"));
    const Answer a = importMeters(db, list);
    EXPECT_FALSE(a.ok());
    EXPECT_EQ(a.message(), "导入失败: refused by trigger");
    EXPECT_FALSE(db.inTransaction());
    // The three records before the bad one are kept and the six after it are not tried, which
    // leaves ids 3 to 1.
    EXPECT_EQ(idsOf(query(db)), range(3, 1));
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM meters WHERE code IN ('C1', 'C3')"), 2);

    // An update that fails is reported with its own prefix; the connection is usable afterwards.
    db.exec("CREATE TRIGGER refuse_update BEFORE UPDATE ON meters BEGIN SELECT RAISE(ABORT, 'no update'); END;");
    // N1 is new and goes in; C1 exists from the first import, so it takes the update path, where
    // the trigger refuses it. N1 stays.
    EXPECT_EQ(importMeters(db, {record("N1"), record("C1")}).message(), "导入更新失败: no update");
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM meters WHERE code = 'N1'"), 1);
    db.exec("DROP TRIGGER refuse_update");
    EXPECT_EQ(resultOf(importMeters(db, {record("C1")})), json::array({0, 1}));
}

TEST_F(Ledger, importUndoneByTheEngineSaysSo) {
    // RAISE(ROLLBACK) ends the whole transaction inside the engine, as a full disk or an I/O error can.
    db.exec("CREATE TRIGGER undo BEFORE INSERT ON meters WHEN NEW.name = 'bad' "
            "BEGIN SELECT RAISE(ROLLBACK, 'rolled back'); END;");
    // Three records had already gone in when the fourth ends the transaction, and they are lost
    // with it. The message must say so, because after an ordinary failure they would have been
    // kept.
    const Answer a = importMeters(db, {record("A"), record("B"), record(""), record("D", "bad"), record("E")});
    EXPECT_EQ(a.message(), "导入失败: rolled back（本次导入的记录均已撤销）");
    EXPECT_FALSE(db.inTransaction());
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM meters"), 0);
    // The same connection can import again, so the import has coped with a transaction that the
    // engine closed on its own.
    EXPECT_EQ(resultOf(importMeters(db, {record("A")})), json::array({1, 0}));
}

TEST(LedgerImport, fullDiskUndoesTheWholeImport) {
    TempDir dir;
    Database db = initDatabase(dir.path / "meter.db", kPassword);
    const std::int64_t kept = addOrDie(db, record("KEEP"));
    const std::int64_t pages = scalar(db, "PRAGMA page_count");
    // Leaves room for eight more pages. The 200 names of 1000 characters come to 200000 bytes, far
    // more than that at SQLite's default page size of 4096, so the import runs out of space
    // partway.
    db.exec(("PRAGMA max_page_count=" + std::to_string(pages + 8)).c_str());
    std::vector<MeterInput> list;
    for (int i = 0; i < 200; ++i)
        list.push_back(record("F" + std::to_string(i), std::string(1000, 'x')));
    const Answer a = importMeters(db, list);
    // The engine answers a full database by rolling the whole transaction back.
    EXPECT_EQ(a.message(), "导入失败: database or disk is full（本次导入的记录均已撤销）");
    EXPECT_FALSE(db.inTransaction());
    // The record committed before the import is untouched; only the import's own rows are undone.
    EXPECT_EQ(idsOf(query(db)), std::vector<std::int64_t>{kept});
}

TEST(LedgerImport, beginAndCommitFailuresAreImportFailures) {
    TempDir dir;
    const fs::path path = dir.path / "meter.db";
    Database db = initDatabase(path, kPassword);
    addOrDie(db, record("A"));

    // Another connection holds the write lock: BEGIN IMMEDIATE cannot start.
    {
        Database other = Database::open(path.string());
        other.exec("BEGIN IMMEDIATE");
        // Shortens the wait for the lock to 20 ms, so the expected failure comes quickly; the
        // longer wait is set again once the lock is released.
        sqlite3_busy_timeout(db.handle(), 20);
        const Answer a = importMeters(db, {record("B")});
        EXPECT_EQ(a.message(), "导入失败: database is locked");
        other.exec("ROLLBACK");
        sqlite3_busy_timeout(db.handle(), 5000);
    }
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM meters"), 1);

    // A deferred foreign key that no row satisfies makes COMMIT fail and leaves the transaction open.
    db.exec("PRAGMA foreign_keys=ON;"
            "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
            "CREATE TABLE child (p INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);"
            "CREATE TRIGGER orphan AFTER INSERT ON meters WHEN NEW.code = 'ORPHAN' "
            "BEGIN INSERT INTO child VALUES (42); END;");
    // The trigger adds a child row without a parent, which a deferred key allows until COMMIT
    // checks it. SQLite keeps the transaction open after such a failure, so the import has to roll
    // back itself, and record B goes too.
    Answer a = importMeters(db, {record("B"), record("ORPHAN")});
    EXPECT_EQ(a.message(), "导入失败: FOREIGN KEY constraint failed");
    EXPECT_FALSE(db.inTransaction());
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM meters"), 1);

    // The same when a record fails afterwards: nothing could be committed, and the answer says so.
    db.exec("CREATE TRIGGER refuse BEFORE INSERT ON meters WHEN NEW.name = 'bad' "
            "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    // Normally the two records before the bad one would be committed. The orphan makes that COMMIT
    // fail as well, so the message gives the first reason, from the trigger, and adds that all was
    // undone.
    a = importMeters(db, {record("B"), record("ORPHAN"), record("C", "bad")});
    EXPECT_EQ(a.message(), "导入失败: refused（本次导入的记录均已撤销）");
    EXPECT_FALSE(db.inTransaction());
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM meters"), 1);
}

namespace {

// Writes fail while set: an I/O error at a chosen moment.
std::atomic<bool> failWrites{false};

} // namespace

TEST(LedgerImport, ioErrorAtCommitKeepsNothing) {
    // The callback is asked for a result code and reads the flag each time, so writes can be made
    // to fail while the database is already open.
    test::FaultVfs::install([](std::string_view) { return failWrites ? SQLITE_IOERR_WRITE : SQLITE_OK; });
    TempDir dir;
    // The ledger is opened through the FaultVfs path after the install, so that its writes go by
    // way of the callback.
    Database db = initDatabase(test::FaultVfs::uri(dir.path / "meter.db"), kPassword);
    addOrDie(db, record("A"));

    // The import's rows stay in the page cache until COMMIT writes them, which fails here.
    std::vector<MeterInput> list = {record("B"), record("A", "改")};
    // Clears the flag in the destructor, so writes work again even if the import throws; a flag
    // left set would also break later tests on this VFS.
    struct FailWrites {
        FailWrites() { failWrites = true; }
        ~FailWrites() { failWrites = false; }
    };
    // The lambda limits the failing writes to the import alone: the guard is destroyed when the
    // lambda returns, before the checks below use the database.
    const Answer a = [&] {
        FailWrites during;
        return importMeters(db, list);
    }();
    EXPECT_EQ(a.message(), "导入失败: disk I/O error");
    EXPECT_FALSE(db.inTransaction());
    const json page = query(db);
    EXPECT_EQ(page["total"], 1);
    // The old name shows that the update of A was undone along with the insert of B.
    EXPECT_EQ(page["data"][0]["name"], "压力表");
    // Running the same list again gives one insert and one update, so the failed attempt left
    // neither B nor a broken connection behind.
    EXPECT_EQ(resultOf(importMeters(db, list)), json::array({1, 1}));
}

// ---- the export's calibration records ----

// The instruments in the export's order (newest first), each one's records newest first (date, then entry time, then
// id), under the query's filters; whatever the filter, one pass over the indexes and no sort that would hold them all.
TEST_F(Ledger, matchingCalibrationsFollowTheExportsOrderWithoutASort) {
    MeterInput a = record("A-1", "压力表");
    a.next_calibration_date = "2025-01-01";
    MeterInput b = record("B-1", "温度计");
    b.next_calibration_date = "2025-06-01";
    const std::int64_t idA = addOrDie(db, a);
    const std::int64_t idB = addOrDie(db, b);
    // An instrument without calibration records; it must not appear in any result.
    addOrDie(db, record("C-1", "无记录"));
    // Goes straight to the table with raw SQL, so that the date and the entry time can be chosen
    // freely for each record.
    const auto add = [&](std::int64_t meter, const char* date, const char* entered, const char* certificate) {
        Statement s = db.prepare("INSERT INTO calibrations (meter_id, date, kind, certificate_no, conclusion, "
                                 "entered_at) VALUES (?1, ?2, '检定', ?3, '合格', ?4)");
        s.bind(1, meter);
        s.bind(2, std::string_view(date));
        s.bind(3, std::string_view(certificate));
        s.bind(4, std::string_view(entered));
        s.step();
    };
    // The order of insertion differs from the expected order. Three records of A-1 share a date:
    // the later entry time comes first, and the two with the same time are ordered by the higher
    // id.
    add(idA, "2024-01-05", "2024-01-06 08:00:00+08:00", "a-old");
    add(idB, "2024-02-01", "2024-02-01 08:00:00+08:00", "b-1");
    add(idA, "2024-06-01", "2024-06-01 09:00:00+08:00", "a-new-first");
    add(idA, "2024-06-01", "2024-06-01 10:00:00+08:00", "a-new-later");
    add(idA, "2024-06-01", "2024-06-01 10:00:00+08:00", "a-new-last-id");
    // Meter 999 does not exist, so this record belongs to no instrument and must be left out even
    // when no filter is set.
    db.exec("INSERT INTO calibrations (meter_id, date, kind, conclusion) VALUES (999, '2024-01-01', '检定', '合格')");

    struct Case {
        json params;
        std::vector<std::string> expected; // code/certificate
    };
    // In the overdue case all three codes contain "-1", so the date decides: A-1 was due on
    // 2025-01-01, before the given day 2025-03-01, while B-1 is due only on 2025-06-01.
    const Case cases[] = {
        {json::object(), {"B-1/b-1", "A-1/a-new-last-id", "A-1/a-new-later", "A-1/a-new-first", "A-1/a-old"}},
        {{{"name", "压力"}}, {"A-1/a-new-last-id", "A-1/a-new-later", "A-1/a-new-first", "A-1/a-old"}},
        {{{"nextDateStart", "2025-02-01"}, {"nextDateEnd", "2025-12-31"}}, {"B-1/b-1"}},
        {{{"due", "overdue"}, {"today", "2025-03-01"}, {"withinDays", 30}, {"code", "-1"}},
         {"A-1/a-new-last-id", "A-1/a-new-later", "A-1/a-new-first", "A-1/a-old"}},
        {{{"name", "没有"}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params.dump());
        MatchingCalibrations rows(db, readQueryParams(c.params));
        std::vector<std::string> got;
        // One row object is used for all calls, so next has to fill it anew each time and leave
        // nothing from the record before.
        CalibrationRow row;
        while (rows.next(row))
            got.push_back(row.code + "/" + row.fields.certificateNo);
        EXPECT_EQ(got, c.expected);
        // Walks the statements still prepared on this connection; rows is still in scope, so its
        // own are among them. Both counters at zero mean that SQLite neither sorted nor built a
        // temporary index, so existing indexes gave the order.
        for (sqlite3_stmt* s = sqlite3_next_stmt(db.handle(), nullptr); s; s = sqlite3_next_stmt(db.handle(), s)) {
            EXPECT_EQ(sqlite3_stmt_status(s, SQLITE_STMTSTATUS_SORT, 0), 0) << sqlite3_sql(s);
            EXPECT_EQ(sqlite3_stmt_status(s, SQLITE_STMTSTATUS_AUTOINDEX, 0), 0) << sqlite3_sql(s);
        }
    }
}

// Values another tool left in the records are read as leniently as the instruments'.
TEST_F(Ledger, matchingCalibrationsReadStoredValuesLeniently) {
    const std::int64_t id = addOrDie(db, record("A-1"));
    db.exec(("INSERT INTO calibrations (meter_id, date, kind, body, certificate_no, result, conclusion, next_date, "
             "note) VALUES (" +
             std::to_string(id) + ", 45000, '检定', X'E4BD', 12.5, '', '合格', '2025-01-01', 'n')")
                .c_str());
    // CREATE TABLE AS copies the values but not the constraints, so result can be set to NULL
    // afterwards. The rename gives the copy the name that MatchingCalibrations reads from.
    db.exec("CREATE TABLE loose AS SELECT * FROM calibrations; DROP TABLE calibrations; "
            "ALTER TABLE loose RENAME TO calibrations; UPDATE calibrations SET result = NULL");
    MatchingCalibrations rows(db, QueryParams{});
    CalibrationRow row;
    ASSERT_TRUE(rows.next(row));
    EXPECT_EQ(row.code, "A-1");
    EXPECT_EQ(row.fields.date, "45000");
    // The two stored bytes are the start of an unfinished three-byte character; together they
    // become one replacement character.
    EXPECT_EQ(row.fields.body, "\xEF\xBF\xBD");
    EXPECT_EQ(row.fields.certificateNo, "12.5");
    // The stored NULL reads as empty text, so the export needs no special case for it.
    EXPECT_EQ(row.fields.result, "");
    EXPECT_EQ(row.fields.note, "n");
    EXPECT_FALSE(rows.next(row));
}
