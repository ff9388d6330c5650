/*
 * Counts due instruments against the stored window and words the result, doing the database work
 * only until one check succeeds for the day.
 */
#include "DueReminder.h"

#include "UserSettings.h"

namespace orvessa {

std::optional<std::string> reminderText(const DueCounts& counts, std::int64_t withinDays) {
    // One positive count is enough: 0 overdue and 3 due soon still gives a text, naming both.
    if (counts.overdue <= 0 && counts.dueSoon <= 0) return std::nullopt;
    return std::to_string(counts.overdue) + " 台计量器具已超期，" + std::to_string(counts.dueSoon) + " 台将在 " +
           std::to_string(withinDays) + " 天内到期";
}

std::optional<std::string> DailyReminder::check(Database& db, const std::string& today) {
    if (today == m_lastDay) return std::nullopt;
    DueWindow window;
    window.today = today;
    window.withinDays = dueWindowDays(db);
    std::optional<std::string> text = reminderText(countDue(db, window), window.withinDays);
    // Set last, because a throw above must leave the old day in place; a day with nothing due is
    // marked too.
    m_lastDay = today;
    return text;
}

} // namespace orvessa
