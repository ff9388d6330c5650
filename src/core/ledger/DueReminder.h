#pragma once

#include "DueTracking.h"
#include "core/db/Database.h"

#include <optional>
#include <string>

// The desktop reminder of due calibrations: at most one a day, and only when an in-use instrument is overdue or due
// within the window. The shell shows the text and asks again now and then; the decision is made here.

namespace orvessa {

/// The title the reminder is shown under.
inline constexpr const char* kReminderTitle = "计量器具到期提醒";

/// "N 台计量器具已超期，M 台将在 D 天内到期", or nullopt when nothing is overdue or due soon.
std::optional<std::string> reminderText(const DueCounts& counts, std::int64_t withinDays);

/// Remembers the day it last looked, so that a reminder is given once a day however often it is asked.
class DailyReminder {
public:
    /// The reminder for `today` (YYYY-MM-DD) with the stored due window, or nullopt when `today` was looked at
    /// already or nothing is due. A failure leaves the day unlooked-at, to be tried again. @throw Error
    std::optional<std::string> check(Database& db, const std::string& today);

private:
    std::string m_lastDay;
};

} // namespace orvessa
