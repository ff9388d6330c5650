/*
 * Sorts instruments by next calibration date into overdue, due soon and undated, and checks that
 * get_due_summary and the due filter of get_meters agree on the split. Most tests add records
 * through the command table, then ask about them with an explicit today and window length, so the
 * expected answers don't hang on the clock. The last tests call the code beneath the commands: the
 * date rule shared by C++ and SQL, the reminder wording, and the reminder that speaks at most once
 * for a given day.
 */
#include "core/ledger/DueTracking.h"
#include "core/CommandArgs.h"
#include "core/Commands.h"
#include "core/Startup.h"
#include "core/db/DbState.h"
#include "core/ledger/DueReminder.h"
#include "core/ledger/Ledger.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

using nlohmann::json;
using namespace orvessa;

namespace {

constexpr const char* kPassword = "246810";
// The values the due filter accepts. A row with status "ok" has no filter of its own, so the tests
// recognise it by its absence from all three lists.
const char* const kStatuses[] = {"overdue", "soon", "nodate"};

// Builds a complete record in which the caller chooses just the next date and the fields that the
// text filters look at. The cycle stays 0 and the last calibration date empty, so the next date
// given is the one under test.
json meter(const std::string& next, const std::string& name = "压力表", const std::string& department = "计量室",
           const std::string& code = "") {
    return json{{"name", name},
                {"type", ""},
                {"model", ""},
                {"code", code},
                {"precision_val", ""},
                {"specification", ""},
                {"department", department},
                {"location", ""},
                {"cycle_days", 0},
                {"last_calibration_date", ""},
                {"next_calibration_date", next},
                {"result", ""},
                {"conclusion", "合格"}};
}

// GoogleTest builds a new fixture object for each test, so each starts with an empty in-memory
// ledger. Tests rely on this when they expect exact totals or ids counting from 1.
class Due : public testing::Test {
protected:
    // Must be declared before table, which is constructed from it: members are initialised in
    // order of declaration and destroyed in reverse.
    DbState state{initDatabase(":memory:", kPassword)};
    CommandTable table{state, AppSettings{kPassword, "1.0.0", "127.0.0.1:1"}};

    // A failed call is recorded without stopping the test, and null JSON is returned. A caller
    // that then converts the null to a number, as add does, ends the test with an exception from
    // the JSON library.
    json ok(std::string_view name, const json& args) {
        const Answer a = table.call(name, args);
        EXPECT_TRUE(a.ok()) << name << " " << args.dump() << ": " << a.message();
        return a.ok() ? json::parse(a.resultText()) : json();
    }
    // Returns the message even when the call unexpectedly succeeded, so the caller's comparison
    // runs as well.
    std::string failure(std::string_view name, const json& args) {
        const Answer a = table.call(name, args);
        EXPECT_FALSE(a.ok()) << name << " " << args.dump();
        return a.message();
    }
    std::int64_t add(const json& m) { return ok("add_meter", {{"data", m}}).get<std::int64_t>(); }
    json summary(const std::string& today, std::int64_t within) {
        return ok("get_due_summary", {{"today", today}, {"withinDays", within}});
    }
    json page(json params) { return ok("get_meters", {{"params", std::move(params)}}); }
    // Keeps the order in which the rows came back, because a caller also checks the sorting. The
    // parameters are taken by value, so setting the page size here leaves the caller's object
    // alone.
    std::vector<std::int64_t> ids(json params) {
        // Large enough to put every row of these small ledgers on one page; otherwise a comparison
        // of whole id sets would see one page's worth.
        params["pageSize"] = 999999;
        const json answer = page(std::move(params));
        std::vector<std::int64_t> out;
        for (const json& row : answer["data"])
            out.push_back(row["id"].get<std::int64_t>());
        return out;
    }
};

struct StatusCase {
    const char* next;
    const char* status; // overdue, soon, ok, nodate
};

} // namespace

// T = 2024-02-28 and W = 2: the window is 2024-02-28 .. 2024-03-01 and holds the leap day.
TEST_F(Due, everyStoredDateGetsItsStatusInBothCommands) {
    const StatusCase cases[] = {
        {"2024-02-27", "overdue"}, // T-1
        {"2024-02-28", "soon"},    // T
        {"2024-02-29", "soon"},    // a leap day inside the window
        {"2024-03-01", "soon"},    // T+W
        {"2024-03-02", "ok"},      // T+W+1
        {"2000-02-29", "overdue"}, // leap year by the 400 rule
        {"1900-02-29", "nodate"},  // not a leap year by the 100 rule
        {"2023-02-29", "nodate"},
        {"2025-02-30", "nodate"},
        {"2024-04-31", "nodate"},
        {"2024-13-01", "nodate"},
        {"2024-00-10", "nodate"},
        {"2024-03-00", "nodate"},
        {"0001-01-01", "overdue"},
        {"9999-12-31", "ok"},
        {"", "nodate"},
        {" ", "nodate"},
        {"\u3000", "nodate"},
        {" 2024-02-28", "nodate"},
        {"2024-02-28 ", "nodate"},
        {"2024-3-1", "nodate"},
        {"2024/02/28", "nodate"},
        {"2024-02-28T00:00", "nodate"},
        {"20240228", "nodate"},
        {"2460000", "nodate"}, // a day number SQLite would read as 2023-02-24
        {"待定", "nodate"},
        {"０２０２４-02-28", "nodate"},
    };
    // Collects the new ids under the status each case expects, so the summary can be compared by
    // set size and the filter by the ids themselves.
    std::map<std::string, std::set<std::int64_t>> expected;
    for (const StatusCase& c : cases)
        expected[c.status].insert(add(meter(c.next)));

    // The 27 rows split into 3 overdue, 3 soon and 19 without a usable date. The remaining 2 are
    // "ok" and show up in the total alone: 27 - 3 - 3 - 19 = 2.
    const json s = summary("2024-02-28", 2);
    EXPECT_EQ(s.dump(), json::parse(R"({"overdue":3,"dueSoon":3,"noDate":19,"total":27})").dump())
        << "keys in the order overdue, dueSoon, noDate, total";
    EXPECT_EQ(s["overdue"], expected["overdue"].size());
    EXPECT_EQ(s["dueSoon"], expected["soon"].size());
    EXPECT_EQ(s["noDate"], expected["nodate"].size());

    for (const char* status : kStatuses) {
        const std::vector<std::int64_t> got = ids({{"due", status}, {"today", "2024-02-28"}, {"withinDays", 2}});
        const std::set<std::int64_t>& want = expected[status];
        EXPECT_EQ(std::set<std::int64_t>(got.begin(), got.end()), want) << status;
        // Reading from the back in ascending order means the ids descend from the front, so the
        // row added last comes first.
        EXPECT_TRUE(std::is_sorted(got.rbegin(), got.rend())) << "newest first";
    }
}

TEST_F(Due, windowEdges) {
    struct Case {
        const char* today;
        std::int64_t within;
        const char* next;
        const char* status;
    };
    // The long window shows how the days are counted: 2024-01-01 to 2034-01-01 is 3653 days, as
    // 2024, 2028 and 2032 are leap years, so 3650 days end three days earlier, on 2033-12-29.
    // Likewise 15 days from 2024-12-20 end on 2025-01-04.
    const Case cases[] = {
        {"2024-12-31", 0, "2024-12-31", "soon"}, // a window of 0 days is today alone
        {"2024-12-31", 0, "2025-01-01", "ok"},
        {"2024-12-31", 0, "2024-12-30", "overdue"},
        {"2024-12-20", 15, "2025-01-04", "soon"}, // across the year
        {"2024-12-20", 15, "2025-01-05", "ok"},
        {"2023-02-28", 1, "2023-03-01", "soon"}, // no leap day in 2023
        {"2023-02-28", 1, "2023-03-02", "ok"},
        {"9999-12-25", 30, "9999-12-31", "soon"}, // the window runs past the last date SQLite knows
        {"0001-01-01", 3650, "0001-01-01", "soon"},
        {"0001-01-02", 0, "0001-01-01", "overdue"},
        {"2024-01-01", 3650, "2033-12-29", "soon"},
        {"2024-01-01", 3650, "2033-12-30", "ok"},
    };
    // Each round works on a ledger of exactly one row, so every count is 0 or 1. An "ok" row gives
    // three zeros and still a total of 1.
    for (const Case& c : cases) {
        const std::int64_t id = add(meter(c.next));
        const json s = summary(c.today, c.within);
        const std::string label = std::string(c.today) + " +" + std::to_string(c.within) + " " + c.next;
        EXPECT_EQ(s["overdue"], std::string(c.status) == "overdue" ? 1 : 0) << label;
        EXPECT_EQ(s["dueSoon"], std::string(c.status) == "soon" ? 1 : 0) << label;
        EXPECT_EQ(s["noDate"], 0) << label;
        EXPECT_EQ(s["total"], 1) << label;
        for (const char* status : kStatuses)
            EXPECT_EQ(ids({{"due", status}, {"today", c.today}, {"withinDays", c.within}}).size(),
                      std::string(c.status) == status ? 1u : 0u)
                << label << " filtered by " << status;
        // Without this the row would stay for the next round, and the total expected there would
        // be 2 instead of 1.
        ok("delete_meter", {{"id", id}});
    }
}

// With no rows the counts are zeros, not nulls, and the page count is 0 rather than 1.
TEST_F(Due, emptyLedgerAnswersZeros) {
    EXPECT_EQ(summary("2024-06-01", 30), json::parse(R"({"overdue":0,"dueSoon":0,"noDate":0,"total":0})"));
    const json p = page({{"due", "overdue"}, {"today", "2024-06-01"}, {"withinDays", 30}});
    EXPECT_EQ(p["total"], 0);
    EXPECT_EQ(p["total_pages"], 0);
}

TEST_F(Due, aNullDateWrittenByAnotherToolIsNoDate) {
    add(meter("2024-01-01"));
    // Plain SQL goes past add_meter, whose records here always carry text for the date, and so
    // puts a real NULL in the column.
    state.db.exec("INSERT INTO meters (name, next_calibration_date) VALUES ('外部', NULL)");
    EXPECT_EQ(summary("2024-06-01", 30), json::parse(R"({"overdue":1,"dueSoon":0,"noDate":1,"total":2})"));
    // The row reads leniently: NULL shows as an empty date.
    const json p = page({{"due", "nodate"}, {"today", "2024-06-01"}, {"withinDays", 30}});
    // Stops the test on a wrong count, since the next lines index the first row and reading past
    // the end of a const JSON array is undefined.
    ASSERT_EQ(p["total"], 1);
    EXPECT_EQ(p["data"][0]["name"], "外部");
    EXPECT_EQ(p["data"][0]["next_calibration_date"], "");
    // The NULL row must not slip into the overdue list; the one match is the record dated
    // 2024-01-01.
    EXPECT_EQ(ids({{"due", "overdue"}, {"today", "2024-06-01"}, {"withinDays", 30}}).size(), 1u);
}

TEST_F(Due, combinesWithEveryOtherFilterAndPages) {
    // 45 overdue 压力表 of 计量室, and around them records each missing one condition.
    for (int i = 0; i < 45; ++i)
        add(meter("2024-05-" + std::string(i % 28 < 9 ? "0" : "") + std::to_string(i % 28 + 1), "压力表", "计量室",
                  "P-" + std::to_string(i)));
    // Each of these five rows fails one condition of the query below, so a filter that was dropped
    // would raise the total above 45.
    add(meter("2024-05-10", "温度计", "计量室", "P-x")); // another name
    add(meter("2024-05-10", "压力表", "化验室", "P-y")); // another department
    add(meter("2024-05-10", "压力表", "计量室", "Q-1")); // another code
    add(meter("2024-07-10", "压力表", "计量室", "P-z")); // not overdue
    add(meter("2024-5-10", "压力表", "计量室", "P-w"));  // no date, though it sorts before today

    const json due = {{"due", "overdue"}, {"today", "2024-06-01"}, {"withinDays", 30}};
    json params = due;
    params.update({{"name", "压力"}, {"department", "计量"}, {"code", "P-"}, {"pageSize", 20}, {"page", 3}});
    const json third = page(params);
    // The 45 matches have ids 1 to 45 and come newest first. Pages of 20 hold 45-26, 25-6 and 5-1,
    // so page 3 has five rows, starting at id 5 and ending at id 1.
    EXPECT_EQ(third["total"], 45);
    EXPECT_EQ(third["total_pages"], 3);
    EXPECT_EQ(third["page"], 3);
    ASSERT_EQ(third["data"].size(), 5u);
    EXPECT_EQ(third["data"][0]["id"], 5);
    EXPECT_EQ(third["data"][4]["id"], 1);
    params["page"] = 1;
    EXPECT_EQ(page(params)["data"][0]["id"], 45);

    // The date range applies as well: 2024-05-01 .. 2024-05-09 holds days 1-9 of each run of 28.
    json ranged = due;
    // No name, department or code is set here, so the three overdue rows dated 2024-05-10 are kept
    // out by the end date alone.
    ranged.update({{"nextDateStart", "2024-05-01"}, {"nextDateEnd", "2024-05-09"}});
    const json r = page(ranged);
    EXPECT_EQ(r["total"], 9 + 9 + 0); // i%28 in 0..8 for i < 45: 0-8 and 28-36
    // A window of 60 days from 2024-06-01 reaches 2024-07-31 and takes in the row of 2024-07-10.
    // With 30 days it would end on 2024-07-01 and miss it.
    json soon = {{"due", "soon"}, {"today", "2024-06-01"}, {"withinDays", 60}, {"code", "P-"}};
    EXPECT_EQ(page(soon)["total"], 1);
    json nodate = {{"due", "nodate"}, {"today", "2024-06-01"}, {"withinDays", 30}, {"department", "计量室"}};
    EXPECT_EQ(page(nodate)["total"], 1);
}

TEST_F(Due, withoutTheDueKeysTheQueryIsUnchanged) {
    // Mixes 12 overdue dates with 13 unreadable ones, so if a due filter were applied by mistake
    // it would change the total of 25.
    for (int i = 0; i < 25; ++i)
        add(meter(i % 2 ? "2024-01-01" : "待定", "表" + std::to_string(i)));
    const json plain = {{"page", 2}, {"pageSize", 10}, {"name", "表"}};
    // Keeps the raw answer text, so the comparison below covers the whole reply and not just
    // selected fields.
    const std::string before = table.call("get_meters", {{"params", plain}}).resultText();
    // An empty or null due leaves today and withinDays unread, whatever they hold.
    for (const json& extra : {json{{"due", ""}}, json{{"due", nullptr}}, json{{"due", ""}, {"today", 5}},
                              json{{"due", nullptr}, {"today", "2025-02-30"}, {"withinDays", "x"}},
                              json{{"today", "2024-06-01"}, {"withinDays", 30}}}) {
        json params = plain;
        params.update(extra);
        EXPECT_EQ(table.call("get_meters", {{"params", params}}).resultText(), before) << extra.dump();
    }
}

TEST_F(Due, argumentErrorsUseTheCommandTableWording) {
    struct Case {
        const char* command;
        json args;
        const char* message;
    };
    // get_meters receives its fields inside a single params object, so its messages name params
    // first and then the field, while get_due_summary names the argument directly.
    const auto params = [](json p) { return json{{"params", std::move(p)}}; };
    // The rows also fix less obvious rules. An unknown due value is reported even when today and
    // withinDays are absent too. "nodate" still requires a valid today. A null is a wrong type for
    // the summary's today but counts as a missing field for withinDays inside params. The values
    // -1 and 3651 lie just outside the allowed range.
    const Case cases[] = {
        {"get_due_summary", json::object(), "命令 get_due_summary 缺少参数 today"},
        {"get_due_summary", {{"today", "2024-06-01"}}, "命令 get_due_summary 缺少参数 withinDays"},
        {"get_due_summary",
         {{"today", 20240601}, {"withinDays", 30}},
         "命令 get_due_summary 的参数 today 无效: 应为字符串"},
        {"get_due_summary",
         {{"today", nullptr}, {"withinDays", 30}},
         "命令 get_due_summary 的参数 today 无效: 应为字符串"},
        {"get_due_summary",
         {{"today", "2025-02-30"}, {"withinDays", 30}},
         "命令 get_due_summary 的参数 today 无效: 应为有效日期 YYYY-MM-DD"},
        {"get_due_summary",
         {{"today", "2025-6-1"}, {"withinDays", 30}},
         "命令 get_due_summary 的参数 today 无效: 应为有效日期 YYYY-MM-DD"},
        {"get_due_summary",
         {{"today", ""}, {"withinDays", 30}},
         "命令 get_due_summary 的参数 today 无效: 应为有效日期 YYYY-MM-DD"},
        {"get_due_summary",
         {{"today", "2024-06-01"}, {"withinDays", -1}},
         "命令 get_due_summary 的参数 withinDays 无效: 应在 0 到 3650 之间"},
        {"get_due_summary",
         {{"today", "2024-06-01"}, {"withinDays", 3651}},
         "命令 get_due_summary 的参数 withinDays 无效: 应在 0 到 3650 之间"},
        {"get_due_summary",
         {{"today", "2024-06-01"}, {"withinDays", 7.5}},
         "命令 get_due_summary 的参数 withinDays 无效: 应为整数"},
        {"get_due_summary",
         {{"today", "2024-06-01"}, {"withinDays", "30"}},
         "命令 get_due_summary 的参数 withinDays 无效: 应为整数"},
        {"get_meters", params({{"due", "late"}}),
         "命令 get_meters 的参数 params 无效: 字段 due 应为 overdue、soon、nodate 或空字符串"},
        {"get_meters", params({{"due", 1}}), "命令 get_meters 的参数 params 无效: 字段 due 应为字符串"},
        {"get_meters", params({{"due", "Overdue"}, {"today", "2024-06-01"}, {"withinDays", 30}}),
         "命令 get_meters 的参数 params 无效: 字段 due 应为 overdue、soon、nodate 或空字符串"},
        {"get_meters", params({{"due", "overdue"}, {"withinDays", 30}}),
         "命令 get_meters 的参数 params 无效: 缺少字段 today"},
        {"get_meters", params({{"due", "soon"}, {"today", "2024-06-01"}}),
         "命令 get_meters 的参数 params 无效: 缺少字段 withinDays"},
        {"get_meters", params({{"due", "nodate"}, {"today", "2024-02-30"}, {"withinDays", 30}}),
         "命令 get_meters 的参数 params 无效: 字段 today 应为有效日期 YYYY-MM-DD"},
        {"get_meters", params({{"due", "soon"}, {"today", "2024-06-01"}, {"withinDays", 4000}}),
         "命令 get_meters 的参数 params 无效: 字段 withinDays 应在 0 到 3650 之间"},
        {"get_meters", params({{"due", "soon"}, {"today", "2024-06-01"}, {"withinDays", nullptr}}),
         "命令 get_meters 的参数 params 无效: 缺少字段 withinDays"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(failure(c.command, c.args), c.message) << c.args.dump();
}

TEST(DueDates, oneRuleDecidesArgumentsAndStoredDates) {
    // The argument check and the statements' test agree on every text, including those SQLite parses loosely.
    Database db = initDatabase(":memory:", kPassword);
    for (const char* text : {"2024-02-29", "2023-02-29", "2025-02-30", "0000-01-01", "9999-12-31", "2024-06-01 ",
                             "2024-06-01T00:00", "2460000", "", "2024-6-01", "+2024-06-01"}) {
        // IS 1 yields 0 or 1 even if the date test gives NULL, so the column can be read as a
        // plain yes or no.
        Statement s = db.prepare("SELECT " + calendarDateTest("?1") + " IS 1");
        s.bind(1, std::string_view(text));
        ASSERT_TRUE(s.step());
        EXPECT_EQ(isCalendarDate(text), s.columnInt64(0) == 1) << text;
    }
    EXPECT_TRUE(isCalendarDate("2024-02-29"));
    // The explicit length of 12 takes in the NUL and the x after it. Built from the bare pointer,
    // the view would end at the NUL and hold a valid date of 10 characters.
    EXPECT_FALSE(isCalendarDate(std::string_view("2024-02-29\0x", 12)));
}

TEST_F(Due, reminderTextNamesBothCountsOrNothing) {
    struct Case {
        std::int64_t overdue, soon, days;
        std::optional<std::string> text;
    };
    // Text is left out only when both counts are zero; if just one is, the sentence still names it
    // as 0.
    const Case cases[] = {
        {0, 0, 30, std::nullopt},
        {2, 0, 30, "2 台计量器具已超期，0 台将在 30 天内到期"},
        {0, 5, 7, "0 台计量器具已超期，5 台将在 7 天内到期"},
        {12, 3, 90, "12 台计量器具已超期，3 台将在 90 天内到期"},
    };
    for (const Case& c : cases) {
        DueCounts counts;
        counts.overdue = c.overdue;
        counts.dueSoon = c.soon;
        counts.noDate = 4; // never a reason to remind
        EXPECT_EQ(reminderText(counts, c.days), c.text) << c.overdue << " " << c.soon;
    }
}

TEST_F(Due, theReminderIsGivenOnceADayAndCountsInUseInstrumentsInTheStoredWindow) {
    add(meter("2025-05-01", "过期的", "计量室", "A-1"));
    add(meter("2025-06-10", "将到期", "计量室", "A-2"));
    add(meter("2025-06-20", "窗口外", "计量室", "A-3"));
    const std::int64_t sealed = add(meter("2025-04-01", "封存的", "计量室", "A-4"));
    // Its date of 2025-04-01 is past, so if sealed instruments were counted, the first reminder
    // would say 2 overdue instead of 1.
    ok("set_meter_state", {{"id", sealed}, {"state", "封存"}});
    add(meter("", "无日期", "计量室", "A-5"));
    // The check receives no window length, so the 15 days in the expected texts must come from
    // this setting.
    ok("set_setting", {{"key", "due_window_days"}, {"value", 15}});

    DailyReminder reminder;
    // The window ends on 2025-06-16: A-2 of 06-10 lies inside and A-3 of 06-20 outside. From
    // 2025-06-05 it ends on 06-20 exactly, which is why A-3 joins in the later check.
    EXPECT_EQ(reminder.check(state.db, "2025-06-01"), "1 台计量器具已超期，1 台将在 15 天内到期");
    EXPECT_EQ(reminder.check(state.db, "2025-06-01"), std::nullopt); // later the same day
    // The next day counts afresh: A-2 is within the window, A-3 now too.
    EXPECT_EQ(reminder.check(state.db, "2025-06-05"), "1 台计量器具已超期，2 台将在 15 天内到期");

    // A day with nothing due is looked at too: it gives nothing, then nothing more that day.
    DailyReminder early;
    EXPECT_EQ(early.check(state.db, "2025-01-01"), std::nullopt);
    // Already overdue on 2025-01-01, so a second count that day would produce a text. The check
    // below gives nothing because the day has had its look, and the row is first reported on the
    // following day.
    add(meter("2024-12-01", "新过期", "计量室", "A-6"));
    EXPECT_EQ(early.check(state.db, "2025-01-01"), std::nullopt);
    EXPECT_EQ(early.check(state.db, "2025-01-02"), "1 台计量器具已超期，0 台将在 15 天内到期");
}
