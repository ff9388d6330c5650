/*
 * Finds a label sheet by its name, turns a ledger record into one label's status and texts, and
 * counts the sheets a number of labels fills. fillLabel() takes the status from labelStatus() and
 * the printed texts from oneLine(); statusWord() supplies the wording when the label is drawn.
 * Nothing here keeps state, so the caller passes in the day to judge by.
 */
#include "core/report/Labels.h"

#include "core/Error.h"
#include "core/report/CalendarDate.h"
#include "core/text/Utf8.h"

#include <nlohmann/json.hpp>

namespace orvessa::report {

const LabelLayout& readLabelLayout(const nlohmann::json& value) {
    if (!value.is_string()) throw Error("应为字符串");
    const std::string& name = value.get_ref<const std::string&>();
    for (const LabelLayout& layout : kLabelLayouts)
        if (layout.name == name) return layout;
    throw Error("应为 a4-3x8、a4-2x5 或 roll-50x30");
}

const char* statusWord(LabelStatus status) {
    switch (status) {
    case LabelStatus::Limited:
        return "准用";
    case LabelStatus::Stopped:
        return "停用";
    case LabelStatus::Pass:
        break;
    }
    return "合格";
}

LabelStatus labelStatus(const MeterInput& fields, std::string_view today) {
    // Both are canonical dates here, so the text order is the date order.
    if (parseCalendarDate(fields.next_calibration_date) && fields.next_calibration_date < today)
        return LabelStatus::Stopped;
    // The date is tested first, so an overdue instrument whose conclusion is 准用 has already been
    // answered as Stopped.
    if (fields.conclusion == "不合格" || fields.conclusion == "停用") return LabelStatus::Stopped;
    if (fields.conclusion == "准用") return LabelStatus::Limited;
    return LabelStatus::Pass;
}

void fillLabel(const Meter& meter, std::string_view today, LabelText& out) {
    const MeterInput& f = meter.fields;
    out.status = labelStatus(f, today);
    out.name = oneLine(f.name);
    out.code = f.code;
    out.department = oneLine(f.department);
    out.lastDate = oneLine(f.last_calibration_date);
    out.nextDate = oneLine(f.next_calibration_date);
}

std::string oneLine(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool blank = false; // the last character written is a replacement blank
    for (std::size_t k = 0; k < text.size();) {
        const Utf8Sequence s = readUtf8Sequence(text, k);
        const char32_t c = s.codePoint;
        // "A\r\nB" comes out as "A B", because the second control finds blank set. An ordinary
        // space does not set it, so "A \nB" keeps two blanks.
        const bool control = c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0) || c == 0x2028 || c == 0x2029;
        if (control) {
            if (!blank) out += ' ';
            blank = true;
        } else if (!s.wellFormed) {
            out += kReplacementCharacter;
            blank = false;
        } else {
            out.append(text.substr(k, s.length));
            blank = false;
        }
        k += s.length;
    }
    return out;
}

std::int64_t labelPages(const LabelLayout& layout, std::int64_t labels) {
    const std::int64_t per = layout.perPage();
    // Rounds up: with 24 a sheet, 24 labels give 23 / 24 + 1 = 1 page and 25 give 24 / 24 + 1 = 2.
    return labels <= 0 ? 0 : (labels - 1) / per + 1;
}

} // namespace orvessa::report
