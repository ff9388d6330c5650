/*
 * Formats the current local date and time as text from the platform's split of the clock into
 * local fields. The timestamp's UTC offset is not asked for but worked out, by turning those
 * fields back into seconds and comparing them with the instant they came from.
 */
#include "LocalTime.h"

#include "core/platform/Platform.h"

#include <cstdint>
#include <cstdio>
#include <ctime>

namespace orvessa {

namespace {

std::string twoDigits(int v) {
    char text[16];
    std::snprintf(text, sizeof text, "%02d", v);
    return text;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t daysFromCivil(std::int64_t y, int m, int d) {
    // January and February count as the end of the year before, which puts a leap day last: 29
    // February gets day-of-year 337 + 29 - 1 = 365.
    y -= m <= 2;
    // Integer division truncates towards zero, so negative years are shifted by 399 to round down.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

} // namespace

std::string localDate() {
    const std::tm tm = platform::localTime(std::time(nullptr));
    return std::to_string(tm.tm_year + 1900) + "-" + twoDigits(tm.tm_mon + 1) + "-" + twoDigits(tm.tm_mday);
}

std::string localTimestamp() {
    const std::time_t now = std::time(nullptr);
    const std::tm tm = platform::localTime(now);
    // The offset is the local fields read as if they were UTC, less the instant itself.
    const std::int64_t asUtc = daysFromCivil(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday) * 86400 +
                               std::int64_t{tm.tm_hour} * 3600 + std::int64_t{tm.tm_min} * 60 + tm.tm_sec;
    const std::int64_t offsetMinutes = (asUtc - static_cast<std::int64_t>(now)) / 60;
    // The sign is split off before dividing: -210 minutes prints as -03:30, not with a minus in
    // both parts.
    const std::int64_t minutes = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
    return std::to_string(tm.tm_year + 1900) + "-" + twoDigits(tm.tm_mon + 1) + "-" + twoDigits(tm.tm_mday) + " " +
           twoDigits(tm.tm_hour) + ":" + twoDigits(tm.tm_min) + ":" + twoDigits(tm.tm_sec) +
           (offsetMinutes < 0 ? "-" : "+") + twoDigits(static_cast<int>(minutes / 60)) + ":" +
           twoDigits(static_cast<int>(minutes % 60));
}

} // namespace orvessa
