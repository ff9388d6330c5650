/*
 * Checks how the states 在用, 封存 and 报废 shape what the ledger answers. Every test builds an
 * in-memory database of four instruments through Fixture, changes states with its set helper, then
 * reads back the list, the due summary, the counts or a single state. The day to count as today is
 * passed in as a string instead of being taken from the clock.
 */
#include "core/ledger/MeterStates.h"

#include "../AnswerResult.h"
#include "../SampleMeter.h"
#include "core/Startup.h"
#include "core/ledger/DueTracking.h"
#include "core/ledger/Ledger.h"
#include "core/ledger/QueryParams.h"

#include <gtest/gtest.h>

using namespace orvessa;

namespace {

constexpr const char* kToday = "2026-12-17";

// Four instruments, all overdue on 2026-12-17: ids 1..4.
struct Fixture {
    Database db = initDatabase(":memory:", "246810");
    Fixture() {
        // Insertion order gives A id 1, B 2, C 3 and D 4, which the tests use as literals. The
        // ASSERT_ macros contain a return and can't stand in a constructor, so a failed insert is
        // reported with EXPECT_TRUE and the test goes on.
        for (const char* code : {"A", "B", "C", "D"})
            EXPECT_TRUE(addMeter(db, test::record(code)).ok());
    }
    std::string set(std::int64_t id, const std::string& state, const std::string& reason = "",
                    const char* today = kToday) {
        // A refusal comes back as its message, so one string comparison tells success from failure
        // and checks the exact reason too.
        const Answer a = setMeterState(db, id, state, reason, today);
        return a.ok() ? "ok" : a.message();
    }
    // The codes get_meters lists for these params, newest first.
    std::string codes(nlohmann::json params) {
        std::string out;
        const Answer a = getMeters(db, readQueryParams(params));
        if (!a.ok()) return a.message();
        const nlohmann::json page = resultOf(a); // the loop must not run over a temporary's member
        for (const auto& m : page["data"])
            out += m["code"].get<std::string>();
        return out;
    }
    nlohmann::json summary() { return resultOf(getDueSummary(db, DueWindow{kToday, 30})); }
};

} // namespace

TEST(MeterStates, theListAndTheDueCountsFollowTheStates) {
    Fixture f;
    // The raw answer is kept before any state exists, so the end of the test can compare the whole
    // text and not just the codes.
    const std::string plain = getMeters(f.db, readQueryParams(nlohmann::json::object())).resultText();
    ASSERT_EQ(f.set(2, "封存", "停产"), "ok");
    ASSERT_EQ(f.set(3, "报废", "损坏"), "ok");
    struct Case {
        nlohmann::json params;
        std::string codes;
    };
    const Case cases[] = {
        {nlohmann::json::object(), "DBA"}, // scrapped left out by default
        {{{"state", "在用"}}, "DA"},
        {{{"state", "封存"}}, "B"},
        {{{"state", "报废"}}, "C"},
        {{{"state", "all"}}, "DCBA"},
        {{{"state", nullptr}}, "DBA"},
        // Due filters take in-use instruments only, whatever the state key says.
        {{{"due", "overdue"}, {"today", kToday}, {"withinDays", 30}}, "DA"},
        {{{"due", "overdue"}, {"today", kToday}, {"withinDays", 30}, {"state", "all"}}, "DA"},
        {{{"due", "overdue"}, {"today", kToday}, {"withinDays", 30}, {"state", "封存"}}, ""},
        {{{"code", "B"}}, "B"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(f.codes(c.params), c.codes) << c.params.dump();
    const nlohmann::json summary = f.summary();
    // A and D are the instruments still in use; sealed B and scrapped C drop out of both numbers.
    EXPECT_EQ(summary["overdue"], 2);
    EXPECT_EQ(summary["total"], 2);
    EXPECT_EQ(resultOf(getStateCounts(f.db)), (nlohmann::json{{"sealed", 1}, {"scrapped", 1}}));
    // Id 1 is in use and id 99 doesn't exist. Both are left out of the answer instead of being
    // listed with a default.
    EXPECT_EQ(resultOf(getMeterStates(f.db, {1, 2, 3, 99})), (nlohmann::json{{"2", "封存"}, {"3", "报废"}}));

    // Back in use, the ledger answers exactly as before any state was set.
    ASSERT_EQ(f.set(2, "在用"), "ok");
    ASSERT_EQ(f.set(3, "在用"), "ok");
    EXPECT_EQ(getMeters(f.db, readQueryParams(nlohmann::json::object())).resultText(), plain);
    EXPECT_EQ(f.summary()["total"], 4);
}

TEST(MeterStates, aStateKeepsItsDateUntilItChanges) {
    Fixture f;
    ASSERT_EQ(f.set(1, "封存", "待修", "2026-01-01"), "ok");
    // Setting the same state again replaces the reason but keeps the first date, 2026-01-01. The
    // change to 报废 further down is what moves the date.
    ASSERT_EQ(f.set(1, "封存", "送修中", "2026-02-01"), "ok");
    EXPECT_EQ(resultOf(getMeterState(f.db, 1)),
              (nlohmann::json{{"state", "封存"}, {"since", "2026-01-01"}, {"reason", "送修中"}}));
    ASSERT_EQ(f.set(1, "报废", "", "2026-03-01"), "ok");
    EXPECT_EQ(resultOf(getMeterState(f.db, 1))["since"], "2026-03-01");
    EXPECT_EQ(resultOf(getMeterState(f.db, 4)), (nlohmann::json{{"state", "在用"}, {"since", ""}, {"reason", ""}}));
}

TEST(MeterStates, refusalsWriteNothing) {
    Fixture f;
    EXPECT_EQ(f.set(99, "封存"), "未找到该记录");
    EXPECT_EQ(f.set(1, "停用"), "状态无效: 应为 在用、封存 或 报废");
    EXPECT_EQ(f.set(1, ""), "状态无效: 应为 在用、封存 或 报废");
    EXPECT_EQ(getMeterState(f.db, 99).message(), "未找到该记录");
    EXPECT_EQ(resultOf(getStateCounts(f.db)), (nlohmann::json{{"sealed", 0}, {"scrapped", 0}}));
    EXPECT_THROW(readQueryParams({{"state", "停用"}}), Error);
    EXPECT_THROW(readQueryParams({{"state", 1}}), Error);
}

TEST(MeterStates, deletingAnInstrumentDeletesItsState) {
    Fixture f;
    ASSERT_EQ(f.set(1, "报废"), "ok");
    ASSERT_TRUE(deleteMeter(f.db, 1).ok());
    EXPECT_EQ(resultOf(getStateCounts(f.db))["scrapped"], 0);
    // The count above could be 0 with a row left behind, so the table itself is counted.
    Statement rows = f.db.prepare("SELECT COUNT(*) FROM meter_states");
    ASSERT_TRUE(rows.step());
    EXPECT_EQ(rows.columnInt64(0), 0);
}
