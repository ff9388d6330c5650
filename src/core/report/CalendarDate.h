#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvessa::report {

/// A proleptic Gregorian date.
struct CalendarDate {
    int year = 1970;
    int month = 1;
    int day = 1;
    auto operator<=>(const CalendarDate&) const = default;
};

/// The date a text YYYY-MM-DD names, by the rule the ledger's statements apply (calendarDateTest): exactly ten
/// characters, years 0000 to 9999, a day that exists in its month. nullopt for anything else.
std::optional<CalendarDate> parseCalendarDate(std::string_view text) noexcept;

/// Days since 1970-01-01, and back.
std::int64_t dayNumber(const CalendarDate& date) noexcept;
CalendarDate dateOfDayNumber(std::int64_t days) noexcept;

/// YYYY-MM-DD, or YYYYMMDD when compact.
std::string formatDate(const CalendarDate& date, bool compact = false);

} // namespace orvessa::report
