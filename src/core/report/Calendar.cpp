/*
 * Builds an iCalendar document and hands it on in pieces through the callback given to the
 * constructor. Construction sends the header at once, event() sends one complete VEVENT per call,
 * and finish() sends the closing line, so finish() belongs after the last event. Meter texts are
 * decoded and escaped before they are joined to property names, and finished lines then go through
 * appendFolded, which adds the CRLF.
 */
#include "core/report/Calendar.h"

#include "core/report/CalendarDate.h"
#include "core/text/Utf8.h"

#include <cstdio>

namespace orvessa::report {

namespace {

constexpr std::size_t kMaxOctets = 75;

// Splits the time into whole days and seconds of the day, so the date part comes from
// dateOfDayNumber and no time zone is involved.
std::string utcStamp(std::time_t when) {
    const std::int64_t seconds = static_cast<std::int64_t>(when);
    std::int64_t days = seconds / 86400;
    std::int64_t rest = seconds % 86400;
    // Division truncates toward zero, so times before 1970 leave a negative rest. For -1 the
    // result is day -1 and second 86399, giving 19691231T235959Z.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    char text[40];
    std::snprintf(text, sizeof text, "T%02d%02d%02dZ", static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60),
                  static_cast<int>(rest % 60));
    return formatDate(dateOfDayNumber(days), true) + text;
}

} // namespace

std::string escapeText(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (std::size_t k = 0; k < text.size(); ++k) {
        const char c = text[k];
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case ';':
            out += "\\;";
            break;
        case ',':
            out += "\\,";
            break;
        case '\r':
            // CR followed by LF counts as one break; a lone CR still yields one.
            if (k + 1 < text.size() && text[k + 1] == '\n') ++k;
            out += "\\n";
            break;
        case '\n':
            out += "\\n";
            break;
        default:
            // The cast keeps UTF-8 bytes from 0x80 up: where char is signed they would compare as
            // negative and turn into blanks.
            out += (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F ? ' ' : c;
        }
    }
    return out;
}

void appendFolded(std::string& out, std::string_view line) {
    std::size_t room = kMaxOctets; // the first line; a continuation line spends one octet on its blank
    std::size_t k = 0;
    while (line.size() - k > room) {
        // The loop condition guarantees cut < line.size(), so line[cut] is readable. In valid
        // UTF-8 a character has at most three continuation bytes, so the cut moves back three
        // octets at most and each pass advances. An ASCII line of 200 octets splits into 75, 74
        // and 51.
        std::size_t cut = k + room;
        // Back to the start of the character the limit falls in.
        while (cut > k && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80)
            --cut;
        out.append(line.substr(k, cut - k));
        out += "\r\n ";
        k = cut;
        room = kMaxOctets - 1;
    }
    out.append(line.substr(k));
    out += "\r\n";
}

CalendarWriter::CalendarWriter(std::function<void(std::string_view)> write, std::time_t stamp, std::int64_t alarmDays)
    : m_write(std::move(write)), m_stamp(utcStamp(stamp)), m_alarmDays(alarmDays) {
    std::string head;
    for (const char* line : {"BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//Orvessa//Orvessa//ZH", "CALSCALE:GREGORIAN",
                             "METHOD:PUBLISH", "X-WR-CALNAME:计量器具送检"})
        appendFolded(head, line);
    m_write(head);
}

bool CalendarWriter::event(const Meter& meter) {
    const MeterInput& f = meter.fields;
    const std::optional<CalendarDate> date = parseCalendarDate(f.next_calibration_date);
    if (!date) return false;
    const std::string start = formatDate(*date, true);
    // DTEND is exclusive, so a one-day event ends on the following date. Adding through the day
    // number carries over month and year ends: 20241231 gives 20250101.
    const std::string end = formatDate(dateOfDayNumber(dayNumber(*date) + 1), true);
    // The name and code are the stored texts; a malformed byte would make the file unreadable as UTF-8.
    const std::string name = escapeText(decodeUtf8(f.name));
    const std::string code = escapeText(decodeUtf8(f.code));
    const std::string summary = "送检: " + name + " (" + code + ")";
    std::string description = "编号: " + code;
    for (const auto& [label, value] :
         {std::pair<const char*, const std::string*>{"型号", &f.model}, {"部门", &f.department}, {"位置", &f.location}})
        if (!value->empty()) description += "\\n" + std::string(label) + ": " + escapeText(decodeUtf8(*value));
    std::string& out = m_buffer;
    out.clear();
    appendFolded(out, "BEGIN:VEVENT");
    // One instrument on one date: importing a later file again updates the event instead of adding a second.
    appendFolded(out, "UID:orvessa-meter-" + std::to_string(meter.id) + "-" + start);
    appendFolded(out, "DTSTAMP:" + m_stamp);
    appendFolded(out, "DTSTART;VALUE=DATE:" + start);
    appendFolded(out, "DTEND;VALUE=DATE:" + end);
    appendFolded(out, "SUMMARY:" + summary);
    appendFolded(out, "DESCRIPTION:" + description);
    appendFolded(out, "TRANSP:TRANSPARENT");
    appendFolded(out, "BEGIN:VALARM");
    appendFolded(out, "ACTION:DISPLAY");
    appendFolded(out, "DESCRIPTION:" + summary);
    // Seven days give -P7D, a duration before the start; zero gives PT0S, the start itself.
    appendFolded(out, "TRIGGER;RELATED=START:" +
                          (m_alarmDays == 0 ? std::string("PT0S") : "-P" + std::to_string(m_alarmDays) + "D"));
    appendFolded(out, "END:VALARM");
    appendFolded(out, "END:VEVENT");
    m_write(out);
    return true;
}

void CalendarWriter::finish() {
    std::string tail;
    appendFolded(tail, "END:VCALENDAR");
    m_write(tail);
}

} // namespace orvessa::report
