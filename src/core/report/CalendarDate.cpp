/*
 * Converts between date text, year-month-day fields and a day count from 1970-01-01, using integer
 * arithmetic only. Parsing validates the fields, while dayNumber and formatDate take them as
 * given. Both conversions count years from March, which puts the leap day at the end of the year,
 * and work in 400-year eras of 146097 days.
 */
#include "core/report/CalendarDate.h"

#include <cstdio>

namespace orvessa::report {

namespace {

bool isLeap(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int daysInMonth(int year, int month) {
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && isLeap(year) ? 29 : kDays[month - 1];
}

// The caller must have checked the length; on failure value holds the digits read so far.
bool digits(std::string_view text, std::size_t from, std::size_t count, int& value) {
    value = 0;
    for (std::size_t k = from; k < from + count; ++k) {
        if (text[k] < '0' || text[k] > '9') return false;
        value = value * 10 + (text[k] - '0');
    }
    return true;
}

} // namespace

std::optional<CalendarDate> parseCalendarDate(std::string_view text) noexcept {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
    CalendarDate d;
    if (!digits(text, 0, 4, d.year) || !digits(text, 5, 2, d.month) || !digits(text, 8, 2, d.day)) return std::nullopt;
    // The month is tested first because daysInMonth uses it as a table index.
    if (d.month < 1 || d.month > 12 || d.day < 1 || d.day > daysInMonth(d.year, d.month)) return std::nullopt;
    return d;
}

std::int64_t dayNumber(const CalendarDate& date) noexcept {
    std::int64_t y = date.year;
    const int m = date.month;
    // January and February count as months 10 and 11 of the previous year. For 1970-01-01, y is
    // 1969, era 4, yoe 369, doy 306 and doe 135080, which makes 0 after the offset.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + date.day - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

CalendarDate dateOfDayNumber(std::int64_t days) noexcept {
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const std::int64_t doe = days - era * 146097;
    // The corrections remove leap days before dividing: the last day of an era, 146096, gives year
    // 399, not 400.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    CalendarDate d;
    d.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    d.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    d.year = static_cast<int>(yoe + era * 400 + (d.month <= 2));
    return d;
}

std::string formatDate(const CalendarDate& date, bool compact) {
    char text[32];
    std::snprintf(text, sizeof text, compact ? "%04d%02d%02d" : "%04d-%02d-%02d", date.year, date.month, date.day);
    return text;
}

} // namespace orvessa::report
