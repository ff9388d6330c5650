#include "DueTracking.h"

#include "MeterStates.h"

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <string>

namespace orvessa {

namespace {

constexpr std::string_view kNextDate = "next_calibration_date";

// The last day of the window, T + W days. Past 9999-12-31 the engine answers NULL; every calendar date is then inside.
std::string windowEnd(std::string_view today, std::string_view modifier) {
    return "COALESCE(date(" + std::string(today) + ", " + std::string(modifier) + "), '9999-12-31')";
}

void appendInt(std::string& out, std::int64_t value) {
    out += std::to_string(value);
}

} // namespace

std::string calendarDateTest(std::string_view expression) {
    // SQLite's date() gives a calendar date back unchanged and anything else changed or NULL. The '+0 days' makes it
    // recompute the day from its day number: without a modifier SQLite 3.40 gives 2025-02-30 back as it was parsed.
    const std::string e(expression);
    return "(" + e + " = date(" + e + ", '+0 days'))";
}

bool isCalendarDate(std::string_view text) {
    // A private in-memory connection: the check runs before the ledger's lock is taken, and opening one costs
    // microseconds.
    Database scratch = Database::open(":memory:");
    Statement check = scratch.prepare("SELECT " + calendarDateTest("?1"));
    check.bind(1, text);
    if (!check.step()) return false;
    return check.columnType(0) == SQLITE_INTEGER && check.columnInt64(0) == 1;
}

std::string readDueToday(const nlohmann::json& value) {
    if (!value.is_string()) throw Error("应为字符串");
    std::string text = value.get<std::string>();
    if (!isCalendarDate(text)) throw Error("应为有效日期 YYYY-MM-DD");
    return text;
}

std::int64_t readWithinDays(const nlohmann::json& value) {
    const std::int64_t days = readInt64(value);
    if (days < 0 || days > kMaxWithinDays) throw Error("应在 0 到 " + std::to_string(kMaxWithinDays) + " 之间");
    return days;
}

DueFilter readDueFilter(const nlohmann::json& value) {
    if (!value.is_string()) throw Error("应为字符串");
    const std::string& text = value.get_ref<const std::string&>();
    if (text.empty()) return DueFilter::None;
    if (text == "overdue") return DueFilter::Overdue;
    if (text == "soon") return DueFilter::Soon;
    if (text == "nodate") return DueFilter::NoDate;
    throw Error("应为 overdue、soon、nodate 或空字符串");
}

std::string dueCondition(DueFilter filter, const DueWindow& window, std::vector<std::string>& values) {
    const std::string next(kNextDate);
    // The cheap text comparison comes first, so date() runs only for the rows inside the range.
    switch (filter) {
    case DueFilter::Overdue:
        values.push_back(window.today);
        return next + " < ? AND " + calendarDateTest(next);
    case DueFilter::Soon:
        values.push_back(window.today);
        values.push_back(window.today);
        values.push_back(dueDaysModifier(window.withinDays));
        return next + " >= ? AND " + next + " <= " + windowEnd("?", "?") + " AND " + calendarDateTest(next);
    case DueFilter::NoDate:
        // NULL (written by another tool) is no date either.
        return calendarDateTest(next) + " IS NOT 1";
    case DueFilter::None:
        break;
    }
    return {};
}

std::string dueDaysModifier(std::int64_t days) {
    return "+" + std::to_string(days) + " days";
}

std::string dueSummaryStatement(const std::string& condition) {
    const std::string next(kNextDate);
    const std::string valid = calendarDateTest(next);
    const std::string end = windowEnd("?1", "?2");
    // Every row falls into one of the three text ranges and is tested for a calendar date once; what is not a
    // calendar date in any of them (and NULL, in none) is no date.
    return "SELECT COUNT(*), "
           "SUM(CASE WHEN " +
           next + " < ?1 THEN " + valid +
           " ELSE 0 END), "
           "SUM(CASE WHEN " +
           next + " >= ?1 AND " + next + " <= " + end + " THEN " + valid +
           " ELSE 0 END), "
           "SUM(CASE WHEN " +
           next + " > " + end + " THEN " + valid +
           " ELSE 0 END) "
           "FROM meters" +
           (condition.empty() ? std::string() : " WHERE " + condition);
}

DueCounts countDue(Database& db, const DueWindow& window) {
    const std::string modifier = dueDaysModifier(window.withinDays);
    // In-use instruments only: sealed and scrapped ones are not due.
    Statement stmt = db.prepare(dueSummaryStatement(stateCondition(StateFilter::Default, true, anyStates(db))));
    stmt.bindNoCopy(1, window.today);
    stmt.bindNoCopy(2, modifier);
    if (!stmt.step()) throw Error("no result");
    // SUM over no rows is NULL, read as 0.
    DueCounts counts;
    counts.total = stmt.columnInt64(0);
    counts.overdue = stmt.columnInt64(1);
    counts.dueSoon = stmt.columnInt64(2);
    counts.noDate = counts.total - counts.overdue - counts.dueSoon - stmt.columnInt64(3);
    return counts;
}

Answer getDueSummary(Database& db, const DueWindow& window) {
    constexpr const char* prefix = "查询到期统计失败: ";
    try {
        const DueCounts counts = countDue(db, window);
        std::string out = "{\"overdue\":";
        appendInt(out, counts.overdue);
        out += ",\"dueSoon\":";
        appendInt(out, counts.dueSoon);
        out += ",\"noDate\":";
        appendInt(out, counts.noDate);
        out += ",\"total\":";
        appendInt(out, counts.total);
        out += '}';
        return Answer::successText(std::move(out));
    } catch (const Error& e) {
        return Answer::failure(prefix + std::string(e.what()));
    }
}

} // namespace orvessa
