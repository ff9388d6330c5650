#pragma once

#include "Records.h"
#include "core/Answer.h"
#include "core/db/Database.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvessa {

// Calibration due tracking. A record's status, given today's date T (sent by the page) and a window of W days:
//   overdue   next_calibration_date is a calendar date before T;
//   due soon  a calendar date with T <= date <= T + W;
//   ok        a calendar date after T + W;
//   no date   anything else (empty, 2025-6-30, 2025-02-30, blanks, NULL).
// Whether a text is a calendar date is decided by one rule, calendarDateTest(), for stored dates and arguments alike.

/// Which records the due filter of the ledger query keeps.
enum class DueFilter { None, Overdue, Soon, NoDate };

/// Today's date (the page's local calendar date, YYYY-MM-DD) and the days ahead in which a date is due soon.
struct DueWindow {
    std::string today;
    std::int64_t withinDays = 0;
};

inline constexpr std::int64_t kMaxWithinDays = 3650;

/// The SQL test that `expression` is a calendar date YYYY-MM-DD: true (1), false (0) or NULL.
std::string calendarDateTest(std::string_view expression);

/// Whether text is a calendar date YYYY-MM-DD, by the same rule the statements apply to stored dates.
/// @throw Error when the engine cannot run the check (out of memory)
bool isCalendarDate(std::string_view text);

/// Argument readers; each throws Error with the reason only (the caller names the key).
/// today: "应为字符串", "应为有效日期 YYYY-MM-DD"
std::string readDueToday(const nlohmann::json& value);
/// withinDays: "应为整数", "超出 64 位整数范围", "应在 0 到 3650 之间"
std::int64_t readWithinDays(const nlohmann::json& value);
/// due: "应为字符串", "应为 overdue、soon、nodate 或空字符串"; the empty string is DueFilter::None.
DueFilter readDueFilter(const nlohmann::json& value);

/// The WHERE condition keeping the records of one status (not None), with anonymous parameters; their values are
/// appended to `values` in order.
std::string dueCondition(DueFilter filter, const DueWindow& window, std::vector<std::string>& values);

/// The one statement of get_due_summary, over the rows that pass `condition` (the state filter; empty: all): ?1
/// today, ?2 the modifier "+W days"; answers the row count and the
/// overdue, due-soon and ok counts.
std::string dueSummaryStatement(const std::string& condition = {});

/// The modifier "+W days" that dueSummaryStatement() takes as ?2.
std::string dueDaysModifier(std::int64_t days);

/// The due counts of the in-use instruments.
struct DueCounts {
    std::int64_t overdue = 0;
    std::int64_t dueSoon = 0;
    std::int64_t noDate = 0;
    std::int64_t total = 0;
};

/// Counts the in-use instruments by status, in one pass. @throw Error
DueCounts countDue(Database& db, const DueWindow& window);

/// get_due_summary: {"overdue": n, "dueSoon": n, "noDate": n, "total": n} over the whole ledger, in one pass.
/// Failure prefix: "查询到期统计失败: ".
Answer getDueSummary(Database& db, const DueWindow& window);

} // namespace orvessa
