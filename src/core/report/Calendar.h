#pragma once

#include "core/ledger/Records.h"

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>

// The due dates as an iCalendar file (RFC 5545) that calendar programs import: one all-day event per instrument on
// its next date, with a reminder the due window before.

namespace orvessa::report {

/// TEXT escaped: backslash, semicolon and comma get a backslash, a line break becomes \n; other control characters
/// (which a TEXT value cannot hold) become blanks.
std::string escapeText(std::string_view text);

/// Appends one content line, folded so that no line exceeds 75 octets (a continuation line starts with one blank)
/// and no UTF-8 character is split, each line ended by CRLF.
void appendFolded(std::string& out, std::string_view line);

/// Writes the calendar, one event at a time, through `write` (which receives text to append to the file).
class CalendarWriter {
public:
    /// `stamp` is the DTSTAMP of every event; `alarmDays` how long before the date the reminder goes off.
    CalendarWriter(std::function<void(std::string_view)> write, std::time_t stamp, std::int64_t alarmDays);
    /// Writes the event of `meter`; false, writing nothing, when its next date is not a calendar date.
    bool event(const Meter& meter);
    /// Ends the calendar.
    void finish();

private:
    std::function<void(std::string_view)> m_write;
    std::string m_stamp;
    std::int64_t m_alarmDays;
    std::string m_buffer;
};

} // namespace orvessa::report
