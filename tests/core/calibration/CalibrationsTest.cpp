/*
 * Tests calibration records against a real in-memory database: adding, editing, deleting, listing,
 * suggesting a new interval and importing rows from a workbook. Most tests build a Ledger, which
 * holds one database with one instrument, P-1, feed it records made by entry(), and then compare
 * the instrument's four calibration fields or its list of records with literal text. The rule
 * checked most often is that the instrument copies its newest record, so each write must leave
 * both in step. Import tests run the record import inside the instrument import, because the two
 * share one undo recorder and must succeed or vanish together.
 */
#include "core/calibration/Calibrations.h"

#include "../AnswerResult.h"
#include "../SampleMeter.h"
#include "core/Startup.h"
#include "core/ledger/ImportUndo.h"
#include "core/ledger/Ledger.h"
#include "core/ledger/LocalTime.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace orvessa;

namespace {

constexpr const char* kPassword = "246810";
// Handed to the calls as the current day, so the date checks do not depend on the clock. A record
// dated 2026-12-17 is accepted and one dated 2026-12-18 is refused.
constexpr const char* kToday = "2026-12-17";

// Builds a valid record whose certificate number and result text are derived from the date. Two
// calls with the same arguments therefore give identical records, which the import test relies on
// for its duplicates. An empty nextDate leaves the next date to be worked out from the
// instrument's cycle.
CalibrationInput entry(const std::string& date, const std::string& conclusion = "合格",
                       const std::string& nextDate = "") {
    CalibrationInput in;
    in.date = date;
    in.kind = "检定";
    in.body = "市计量院";
    in.certificateNo = "JD-" + date;
    in.result = "示值误差 " + date;
    in.conclusion = conclusion;
    in.nextDate = nextDate;
    in.note = "";
    return in;
}

// A private database with one instrument. A ":memory:" database belongs to its own connection, so
// nothing carries over from one Ledger to another, and tests may rely on exact ids, counts and
// totals.
struct Ledger {
    Database db = initDatabase(":memory:", kPassword);
    std::int64_t meterId = 0;

    // The cycle is set explicitly because next dates and interval suggestions are computed from
    // it. Zero and negative values are passed by some tests too.
    explicit Ledger(std::int64_t cycleDays = 180) {
        MeterInput m = test::record("P-1");
        m.cycle_days = cycleDays;
        meterId = resultOf(addMeter(db, m)).get<std::int64_t>();
    }
    // Adds a record to the fixture's instrument and returns its id. A refusal is reported with its
    // message and gives 0, so the test runs on; ASSERT_TRUE cannot be used here, as it needs a
    // function returning void.
    std::int64_t add(const CalibrationInput& in, const std::string& enteredAt = "2026-12-17 09:00:00+08:00") {
        const Answer a = addCalibration(db, meterId, in, kToday, enteredAt);
        EXPECT_TRUE(a.ok()) << a.message();
        return a.ok() ? resultOf(a).get<std::int64_t>() : 0;
    }
    // The instrument's last date, next date, result and conclusion.
    std::string fields() {
        const nlohmann::json m = resultOf(getMeter(db, meterId));
        return m["last_calibration_date"].get<std::string>() + "|" + m["next_calibration_date"].get<std::string>() +
               "|" + m["result"].get<std::string>() + "|" + m["conclusion"].get<std::string>();
    }
    // Keeps the order in which listCalibrations returns the records, so comparing the result
    // checks the sorting as well as the contents.
    std::vector<std::string> history() {
        std::vector<std::string> dates;
        for (const auto& r : resultOf(listCalibrations(db, meterId)))
            dates.push_back(r["date"].get<std::string>() + "/" + r["conclusion"].get<std::string>());
        return dates;
    }
    nlohmann::json review() { return resultOf(intervalReview(db, meterId)); }
};

} // namespace

// The steps run in order on one Ledger, and each expectation depends on the state left by the
// steps before it. Reordering or removing one breaks the ones that follow.
TEST(Calibrations, theInstrumentFollowsItsNewestRecord) {
    // The sample instrument: last 2024-01-05, next 2024-07-03, result 正常, conclusion 合格, cycle 180.
    const std::string untouched = "2024-01-05|2024-07-03|正常|合格";
    struct Step {
        const char* what;
        // The vector collects the ids of added records for later steps: ids[0] is the first
        // 2026-03-01 record, ids[1] the 2025-03-01 one, ids[2] the second 2026-03-01 one.
        std::function<void(Ledger&, std::vector<std::int64_t>&)> run;
        std::string expected;
    };
    const Step steps[] = {
        {"a first record sets the fields; the next date is date + cycle",
         [](Ledger& l, auto& ids) { ids.push_back(l.add(entry("2026-03-01"))); },
         "2026-03-01|2026-08-28|示值误差 2026-03-01|合格"},
        {"an older record changes nothing",
         [](Ledger& l, auto& ids) { ids.push_back(l.add(entry("2025-03-01", "不合格"))); },
         "2026-03-01|2026-08-28|示值误差 2026-03-01|合格"},
        {"a record of the same date entered later wins",
         [](Ledger& l, auto& ids) {
             // Same date as ids[0] but entered an hour later than the default 09:00, so the entry
             // time settles the tie. Its explicit next date, 2026-06-01, replaces the computed
             // 2026-08-28 and shows which record the instrument follows.
             ids.push_back(l.add(entry("2026-03-01", "准用", "2026-06-01"), "2026-12-17 10:00:00+08:00"));
         },
         "2026-03-01|2026-06-01|示值误差 2026-03-01|准用"},
        {"editing the newest to an older date hands over to the next newest",
         [](Ledger& l, auto& ids) {
             // Moves ids[2] from 2026-03-01 to 2024-03-01, which makes it the oldest of the three.
             // The instrument must go back to ids[0], with 2026-03-01 plus 180 days giving
             // 2026-08-28 again.
             EXPECT_TRUE(updateCalibration(l.db, ids[2], entry("2024-03-01", "停用"), kToday).ok());
         },
         "2026-03-01|2026-08-28|示值误差 2026-03-01|合格"},
        {"deleting the newest hands over to the one before",
         [](Ledger& l, auto& ids) { EXPECT_TRUE(deleteCalibration(l.db, ids[0]).ok()); },
         "2025-03-01|2025-08-28|示值误差 2025-03-01|不合格"},
        {"with no record left the instrument keeps its fields",
         [](Ledger& l, auto& ids) {
             EXPECT_TRUE(deleteCalibration(l.db, ids[2]).ok()); // an older one: the 2025 record stays newest
             EXPECT_TRUE(deleteCalibration(l.db, ids[1]).ok());
         },
         "2025-03-01|2025-08-28|示值误差 2025-03-01|不合格"},
    };
    Ledger l;
    EXPECT_EQ(l.fields(), untouched);
    std::vector<std::int64_t> ids;
    for (const Step& step : steps) {
        step.run(l, ids);
        EXPECT_EQ(l.fields(), step.expected) << step.what;
    }
    // The fields still show the 2025 record although no record is left, so they are a stored copy
    // and not read from the list.
    EXPECT_TRUE(l.history().empty());
}

TEST(Calibrations, historyIsNewestFirstWithItsFields) {
    Ledger l;
    l.add(entry("2025-01-02"));
    l.add(entry("2026-01-02", "准用", "2026-05-01"));
    const nlohmann::json list = resultOf(listCalibrations(l.db, l.meterId));
    // Stops the test here if the size is wrong, since the lines below index into the list.
    ASSERT_EQ(list.size(), 2U);
    EXPECT_EQ(list[0]["date"], "2026-01-02");
    EXPECT_EQ(list[0]["nextDate"], "2026-05-01");
    EXPECT_EQ(list[0]["meterId"], l.meterId);
    EXPECT_EQ(list[0]["certificateNo"], "JD-2026-01-02");
    EXPECT_EQ(list[0]["files"], nlohmann::json::array());
    EXPECT_EQ(list[1]["nextDate"], "2025-07-01"); // 180 days on
    // An unknown instrument is an error and not an empty list, so callers can tell it from an
    // instrument without records.
    EXPECT_EQ(listCalibrations(l.db, 999).message(), "未找到该记录");
}

TEST(Calibrations, badRecordsAreRefusedWithNothingWritten) {
    struct Case {
        const char* what;
        CalibrationInput in;
        std::string message;
    };
    // Changes one thing in an otherwise valid record, so the expected message can come only from
    // that field.
    const auto with = [](auto change) {
        CalibrationInput in = entry("2026-03-01");
        change(in);
        return in;
    };
    const Case cases[] = {
        {"a date after today", entry("2026-12-18"), "校准日期无效"},
        {"an impossible date", entry("2026-02-30"), "校准日期无效"},
        {"a date in another form", entry("2026/03/01"), "校准日期无效"},
        {"an empty date", entry(""), "校准日期无效"},
        {"an unknown kind", with([](auto& in) { in.kind = "校验"; }), "校准类型无效: 应为 检定 或 校准"},
        {"an unknown conclusion", with([](auto& in) { in.conclusion = "良好"; }),
         "校准结论无效: 应为 合格、不合格、准用 或 停用"},
        {"a next date that is not a date", with([](auto& in) { in.nextDate = "2027-13-01"; }), "下次校准日期无效"},
        {"a next date on the date", with([](auto& in) { in.nextDate = "2026-03-01"; }), "下次校准日期应晚于校准日期"},
        {"a next date before it", with([](auto& in) { in.nextDate = "2025-03-01"; }), "下次校准日期应晚于校准日期"},
    };
    Ledger l;
    // A valid record that the update half of each case tries to overwrite. It also gives the
    // history and fields a known state to be compared with afterwards.
    const std::int64_t kept = l.add(entry("2026-01-01"));
    const std::string before = l.fields();
    for (const Case& c : cases) {
        // Add and update must refuse the same input with the same message. The entry time "t"
        // plays no part in the refusal: the accepted call further down passes it as well.
        EXPECT_EQ(addCalibration(l.db, l.meterId, c.in, kToday, "t").message(), c.message) << c.what;
        EXPECT_EQ(updateCalibration(l.db, kept, c.in, kToday).message(), c.message) << c.what;
    }
    EXPECT_EQ(l.history(), std::vector<std::string>{"2026-01-01/合格"});
    EXPECT_EQ(l.fields(), before);
    // Today itself is allowed; unknown instruments and records are named as such.
    EXPECT_TRUE(addCalibration(l.db, l.meterId, entry(kToday), kToday, "t").ok());
    EXPECT_EQ(addCalibration(l.db, 999, entry("2026-01-01"), kToday, "t").message(), "未找到该记录");
    EXPECT_EQ(updateCalibration(l.db, 999, entry("2026-01-01"), kToday).message(), "未找到该记录");
    EXPECT_EQ(deleteCalibration(l.db, 999).message(), "未找到该记录");
}

// A missing next date is no error: with a cycle of zero or less, or one that runs past the
// calendar, the record is still stored and its next date stays empty.
TEST(Calibrations, theNextDateFollowsTheCycleOnlyWhenNoneIsGiven) {
    struct Case {
        std::int64_t cycle;
        const char* given;
        const char* expected;
    };
    const Case cases[] = {
        {365, "", "2025-02-28"},           // 2024 is a leap year: 2024-02-29 + 365
        {365, "2024-12-31", "2024-12-31"}, // the user's date stands
        {0, "", ""},                       // no cycle, no date
        {-5, "", ""},
        {1000000000, "", ""}, // beyond the calendar: none rather than a wrong one
    };
    for (const Case& c : cases) {
        Ledger l(c.cycle);
        l.add(entry("2024-02-29", "合格", c.given));
        EXPECT_EQ(resultOf(listCalibrations(l.db, l.meterId))[0]["nextDate"], c.expected) << c.cycle;
    }
}

TEST(Calibrations, deletingAnInstrumentDeletesItsRecords) {
    Ledger l;
    l.add(entry("2026-01-01"));
    const std::int64_t other = resultOf(addMeter(l.db, test::record("P-2"))).get<std::int64_t>();
    EXPECT_TRUE(addCalibration(l.db, other, entry("2026-02-01"), kToday, "t").ok());
    // Attaches one file row to each stored record, so each of the two instruments has one record
    // and one file before the deletion.
    l.db.exec("INSERT INTO certificate_files (calibration_id, name, size, sha256) SELECT id, 'a.pdf', 1, 'x' FROM "
              "calibrations");
    EXPECT_TRUE(deleteMeter(l.db, l.meterId).ok());
    Statement count =
        l.db.prepare("SELECT (SELECT COUNT(*) FROM calibrations), (SELECT COUNT(*) FROM certificate_files)");
    ASSERT_TRUE(count.step());
    // One left out of two in both tables: the deleted instrument's record and file are gone, and
    // the other instrument's are untouched. A count of 0 would mean the deletion reached too far.
    EXPECT_EQ(count.columnInt64(0), 1);
    EXPECT_EQ(count.columnInt64(1), 1);
}

TEST(Calibrations, theIntervalReviewFollowsTheStaircase) {
    struct Case {
        const char* what;
        std::int64_t cycle;
        std::vector<std::pair<const char*, const char*>> records; // date, conclusion; oldest first
        std::optional<std::int64_t> suggested;
    };
    // Lengthening takes three passes in a row at the end of the list: 360 plus a quarter is 450. A
    // failure or withdrawal as the newest record halves the cycle, 360 to 180, but not below 30:
    // 40 would give 20 and is raised to 30. At a cycle of 30 that floor equals the present cycle,
    // so nothing is suggested.
    const Case cases[] = {
        {"no records", 360, {}, std::nullopt},
        {"two passes are not enough", 360, {{"2024-01-01", "合格"}, {"2025-01-01", "合格"}}, std::nullopt},
        {"three passes lengthen by a quarter",
         360,
         {{"2023-01-01", "合格"}, {"2024-01-01", "合格"}, {"2025-01-01", "合格"}},
         450},
        {"a restricted pass breaks the run",
         360,
         {{"2023-01-01", "合格"}, {"2024-01-01", "准用"}, {"2025-01-01", "合格"}},
         std::nullopt},
        {"a failure halves the cycle", 360, {{"2024-01-01", "合格"}, {"2025-01-01", "不合格"}}, 180},
        {"a withdrawal halves it too", 360, {{"2025-01-01", "停用"}}, 180},
        {"never below thirty days", 40, {{"2025-01-01", "不合格"}}, 30},
        {"nothing when half would not shorten it", 30, {{"2025-01-01", "不合格"}}, std::nullopt},
        {"an older failure does not count",
         360,
         {{"2022-01-01", "不合格"}, {"2023-01-01", "合格"}, {"2024-01-01", "合格"}, {"2025-01-01", "合格"}},
         450},
        {"no cycle, no suggestion", 0, {{"2025-01-01", "不合格"}}, std::nullopt},
    };
    for (const Case& c : cases) {
        Ledger l(c.cycle);
        for (const auto& [date, conclusion] : c.records)
            l.add(entry(date, conclusion));
        // Being const, this object cannot gain keys on lookup, so suggestedDays has to be present
        // in the review even when there is no suggestion, with null as its value.
        const nlohmann::json review = l.review();
        EXPECT_EQ(review["cycleDays"], c.cycle) << c.what;
        if (c.suggested) {
            EXPECT_EQ(review["suggestedDays"], *c.suggested) << c.what;
            EXPECT_FALSE(review["reason"].get<std::string>().empty()) << c.what;
        } else {
            EXPECT_TRUE(review["suggestedDays"].is_null()) << c.what << review.dump();
        }
    }
}

TEST(Calibrations, lengtheningStopsAtTwiceTheCycleTheSeriesStartedWith) {
    // Passes at 360 days, then the cycle was raised to 700: a quarter more would be 875, twice 360 is 720.
    Ledger l(360);
    l.add(entry("2020-01-01"));
    // Changes the cycle directly, leaving the stored records alone. The first record still counts
    // as entered at 360, which sets the limit of 720, while the next three make up the run of
    // passes at 700.
    l.db.exec("UPDATE meters SET cycle_days = 700");
    l.add(entry("2022-01-01"));
    l.add(entry("2023-01-01"));
    l.add(entry("2024-01-01"));
    EXPECT_EQ(l.review()["suggestedDays"], 720);
    // Records entered at another cycle are not "at the current cycle".
    l.db.exec("UPDATE meters SET cycle_days = 720");
    EXPECT_TRUE(l.review()["suggestedDays"].is_null());
}

// A failure counts only while the cycle is the one it was recorded at. Otherwise applying the
// suggestion would bring up the next one from the same failure: 360 to 180, then 90, and so on.
TEST(Calibrations, aFailureShortensTheCycleOnce) {
    Ledger l(360);
    l.add(entry("2025-01-01", "不合格"));
    EXPECT_EQ(l.review()["suggestedDays"], 180);
    l.db.exec("UPDATE meters SET cycle_days = 180"); // applied
    EXPECT_TRUE(l.review()["suggestedDays"].is_null());
    l.add(entry("2025-06-01", "停用")); // a new failure at the shortened cycle shortens again
    EXPECT_EQ(l.review()["suggestedDays"], 90);
}

TEST(Calibrations, theEntryTimeCarriesItsUtcOffset) {
    const std::string stamp = localTimestamp();
    // Ten characters of date, a separator, eight of time and six of offset, as in "2026-12-17
    // 09:00:00+08:00". The offset's sign is thus at index 19, and the assertion keeps the next
    // line from reading past a shorter string.
    ASSERT_EQ(stamp.size(), 25U) << stamp;
    EXPECT_TRUE(stamp[19] == '+' || stamp[19] == '-') << stamp;
    // Compares lengths only, so midnight passing between the two clock readings cannot fail the
    // test.
    EXPECT_EQ(stamp.substr(0, 10).size(), localDate().size());
}

// ---- records from a workbook ----

namespace {

CalibrationRow sheetRow(std::uint64_t number, const std::string& code, CalibrationInput in) {
    CalibrationRow r;
    r.sheetRow = number;
    r.code = code;
    r.fields = std::move(in);
    return r;
}

// Runs importCalibrations as the workbook import does: inside an import, after its (here empty) list of instruments.
Answer importRecords(Database& db, const std::vector<CalibrationRow>& rows, CalibrationImportCounts& counts) {
    // The returned answer is that of importMeters, so what happened to the records comes back only
    // through counts, which the callback fills by reference.
    return importMeters(db, {}, {}, [&](ImportUndoRecorder& undo) {
        return importCalibrations(db, rows, kToday, "2026-12-17 10:00:00+08:00", undo, counts);
    });
}

} // namespace

// Each row is judged by the rules of add_calibration, then matched by code, then checked against the records there
// are; only the first five row numbers of each kind are named.
TEST(CalibrationImport, rowsAreAddedOrCountedByKind) {
    Ledger l;                   // P-1, cycle 180, id 1
    l.add(entry("2026-01-05")); // certificate JD-2026-01-05
    MeterInput shared = test::record("D-1");
    const std::int64_t olderShared = resultOf(addMeter(l.db, shared)).get<std::int64_t>();
    // A second instrument with the code D-1, given a cycle of 30 so that the computed next date
    // also shows which of the two received the record.
    l.db.exec("INSERT INTO meters (name, code, cycle_days) VALUES ('共用编号', 'D-1', 30)");
    const std::int64_t newerShared = l.db.lastInsertRowId();

    const auto with = [](CalibrationInput in, auto change) {
        change(in);
        return in;
    };
    // Thirteen rows, each landing in exactly one count: 2 added, 2 duplicates, 3 unknown and 6
    // bad. Row 8 has both an unknown code and a bad date and counts as bad, because the fields are
    // judged before the code is looked up. Row 13 repeats row 2, so duplicates are also found
    // among rows of the same import.
    const std::vector<CalibrationRow> rows = {
        sheetRow(2, "P-1", entry("2026-03-01")),                                           // added
        sheetRow(3, "P-1", entry("2026-01-05")),                                           // stored already
        sheetRow(4, "D-1", entry("2026-02-01")),                                           // added, to the newer
        sheetRow(5, "X-9", entry("2026-02-01")),                                           // unknown
        sheetRow(6, "", entry("2026-02-01")),                                              // unknown: no code
        sheetRow(7, "P-1", entry("2026-02-30")),                                           // bad: no such day
        sheetRow(8, "X-9", entry("2999-01-01")),                                           // bad: after today
        sheetRow(9, "P-1", with(entry("2026-02-02"), [](auto& in) { in.kind = "复校"; })), // bad kind
        sheetRow(10, "P-1", entry("2026-02-03", "良好")),                                  // bad conclusion
        sheetRow(11, "P-1", entry("2026-02-04", "合格", "2026-02-04")),                    // bad: next not after
        sheetRow(12, "P-1", entry("2026-02-05", "合格", "明年")),                          // bad next date
        sheetRow(13, "P-1", entry("2026-03-01")),                                          // this import's own
        sheetRow(14, "X-8", entry("2026-02-06")),                                          // unknown
    };
    CalibrationImportCounts counts;
    const Answer a = importRecords(l.db, rows, counts);
    ASSERT_TRUE(a.ok()) << a.message();
    // These two numbers belong to the list of instruments, which is empty here; added records do
    // not show up in them.
    EXPECT_EQ(resultOf(a), nlohmann::json::array({0, 0}));
    EXPECT_EQ(counts.added, 2u);
    EXPECT_EQ(counts.duplicates, 2u);
    EXPECT_EQ(counts.unknownCodes, 3u);
    EXPECT_EQ(counts.badRows, 6u);
    EXPECT_EQ(counts.unknownCodeRowNumbers, (std::vector<std::uint64_t>{5, 6, 14}));
    // Row 12 is the sixth bad row, so it is counted above but not named.
    EXPECT_EQ(counts.badRowNumbers, (std::vector<std::uint64_t>{7, 8, 9, 10, 11}));

    // As add_calibration: the next date from the cycle, the instrument following its newest record.
    EXPECT_EQ(l.history(), (std::vector<std::string>{"2026-03-01/合格", "2026-01-05/合格"}));
    EXPECT_EQ(l.fields(), "2026-03-01|2026-08-28|示值误差 2026-03-01|合格");
    EXPECT_EQ(resultOf(listCalibrations(l.db, olderShared)).size(), 0u);
    const nlohmann::json toNewer = resultOf(listCalibrations(l.db, newerShared));
    ASSERT_EQ(toNewer.size(), 1u);
    // 2026-02-01 plus the newer instrument's 30 days; the older one's cycle is not used.
    EXPECT_EQ(toNewer[0]["nextDate"], "2026-03-03");
}

// Of two records of one instrument and one date, the upper row is the newer, as the export lists them.
TEST(CalibrationImport, theUpperOfTwoRecordsOfOneDateIsTheNewer) {
    Ledger l;
    // Both rows get the same entry time from importRecords, so time cannot decide between them and
    // their position in the sheet must. They differ in certificate number and conclusion, so
    // neither is taken for a duplicate of the other.
    CalibrationInput upper = entry("2026-05-01", "不合格");
    upper.certificateNo = "upper";
    CalibrationInput lower = entry("2026-05-01", "合格");
    lower.certificateNo = "lower";
    CalibrationImportCounts counts;
    ASSERT_TRUE(importRecords(l.db, {sheetRow(2, "P-1", upper), sheetRow(3, "P-1", lower)}, counts).ok());
    EXPECT_EQ(l.history(), (std::vector<std::string>{"2026-05-01/不合格", "2026-05-01/合格"}));
    EXPECT_EQ(l.fields(), "2026-05-01|2026-10-28|示值误差 2026-05-01|不合格");
}

// Cancelled among the records, the whole import goes: the instruments of its list as well.
TEST(CalibrationImport, cancellingAmongTheRecordsKeepsNothing) {
    Ledger l;
    const std::string before = l.fields();
    std::vector<CalibrationRow> rows;
    // Enough rows for the progress callback to be asked both while rows are read and while records
    // are stored. The certificate number is what sets the rows apart.
    for (int i = 0; i < 1500; ++i) {
        CalibrationInput in = entry("2026-03-01");
        in.certificateNo = "C-" + std::to_string(i);
        rows.push_back(sheetRow(static_cast<std::uint64_t>(i) + 2, "P-1", in));
    }
    CalibrationImportCounts counts;
    int asked = 0;
    // N-1 is in the instrument list, which is handled before the callback runs, so cancelling in
    // the callback has something earlier to take back. The last argument returns true to go on and
    // false to cancel: here it agrees once and then stops.
    const Answer a = importMeters(l.db, {test::record("N-1")}, {}, [&](ImportUndoRecorder& undo) {
        return importCalibrations(l.db, rows, kToday, "t", undo, counts, [&] { return ++asked < 2; });
    });
    EXPECT_EQ(a.message(), kImportCancelled);
    EXPECT_EQ(asked, 2); // once among the rows read, once among the records stored
    EXPECT_EQ(l.fields(), before);
    EXPECT_TRUE(l.history().empty());
    // Only P-1 remains; N-1 was taken back along with the records.
    EXPECT_EQ(resultOf(getMeters(l.db, QueryParams{}))["total"], 1);
    // A transaction left open would swallow later writes on this connection, so cancelling must
    // close it as well as undo its work.
    EXPECT_FALSE(l.db.inTransaction());
}
