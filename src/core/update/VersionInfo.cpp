/*
 * Turns the text of a version document into a VersionInfo, or throws an Error that names the
 * problem and its place. readVersionInfo drives one JsonReader from front to back: readRecord
 * looks at the first token, passes an object or an array to its own reader, closes the brackets
 * and only then places a problem of the whole record. A value of the wrong type is thrown at once
 * by readString, with the value worded by Describe. Since the reader's current position becomes
 * part of the message, the order of the reads decides the text.
 */
#include "VersionInfo.h"
#include "JsonReader.h"
#include "core/text/Utf8.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

// The reader's messages reach the update dialog word for word (see UpdateCheck.h), so their wording and positions
// are fixed: "<problem> at line L column C", where <problem> is one of the texts below or a syntax text of
// JsonReader. A syntax problem is placed at the byte where it shows, a value of the wrong type just after that
// value, and a problem of the whole record (missing or repeated field, wrong length) where reading its object or
// array stopped.

namespace orvessa {
namespace {

constexpr std::string_view kStructName = "struct VersionInfo";
constexpr std::string_view kString = "a string";
// The order is part of the behaviour: a field's index here is its slot in readObject's values, the
// order of the strings in the array form, and the order in which missing fields are looked for.
constexpr std::array<std::string_view, 3> kFields = {"version", "description", "download_url"};

// ---- how values are named in messages ----

struct Range {
    char32_t first;
    char32_t last;
};

bool inRanges(char32_t c, std::initializer_list<Range> ranges) {
    for (const Range& r : ranges)
        if (c >= r.first && c <= r.last) return true;
    return false;
}

// Characters a debug-quoted string shows as \u{..}: controls, format characters, separators other than the
// space, private use, noncharacters and the common combining marks.
bool shownEscaped(char32_t c) {
    // These two lines decide everything below U+0300, so ordinary ASCII and Latin letters never
    // reach the table.
    if (c < 0x20 || (c >= 0x7F && c < 0xA1) || c == 0xAD) return true;
    if (c < 0x300) return false;
    // Both ends of a range are included. The mask after the table catches the last two code points
    // of each plane, for instance 0x1FFFE and 0x1FFFF, which both give 0xFFFE.
    return inRanges(c,
                    {{0x0300, 0x036F},   {0x0483, 0x0489},   {0x0591, 0x05BD},   {0x05BF, 0x05BF},   {0x05C1, 0x05C2},
                     {0x05C4, 0x05C5},   {0x05C7, 0x05C7},   {0x0600, 0x0605},   {0x0610, 0x061A},   {0x061C, 0x061C},
                     {0x064B, 0x065F},   {0x0670, 0x0670},   {0x06D6, 0x06DD},   {0x06DF, 0x06E4},   {0x06E7, 0x06E8},
                     {0x06EA, 0x06ED},   {0x070F, 0x070F},   {0x0711, 0x0711},   {0x0730, 0x074A},   {0x07A6, 0x07B0},
                     {0x07EB, 0x07F3},   {0x0816, 0x082D},   {0x0859, 0x085B},   {0x0890, 0x0891},   {0x0898, 0x089F},
                     {0x08CA, 0x0902},   {0x093A, 0x093A},   {0x093C, 0x093C},   {0x0941, 0x0948},   {0x094D, 0x094D},
                     {0x0951, 0x0957},   {0x0962, 0x0963},   {0x0E31, 0x0E31},   {0x0E34, 0x0E3A},   {0x0E47, 0x0E4E},
                     {0x0EB1, 0x0EB1},   {0x0EB4, 0x0EBC},   {0x0EC8, 0x0ECE},   {0x1680, 0x1680},   {0x180B, 0x180F},
                     {0x1AB0, 0x1AFF},   {0x1DC0, 0x1DFF},   {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x2064},
                     {0x2066, 0x206F},   {0x20D0, 0x20F0},   {0x2CEF, 0x2CF1},   {0x2DE0, 0x2DFF},   {0x3000, 0x3000},
                     {0x302A, 0x302F},   {0x3099, 0x309A},   {0xA66F, 0xA672},   {0xA674, 0xA67D},   {0xA69E, 0xA69F},
                     {0xD800, 0xF8FF},   {0xFB1E, 0xFB1E},   {0xFDD0, 0xFDEF},   {0xFE00, 0xFE0F},   {0xFE20, 0xFE2F},
                     {0xFEFF, 0xFEFF},   {0xFF9E, 0xFF9F},   {0xFFF0, 0xFFFB},   {0x101FD, 0x101FD}, {0x110BD, 0x110BD},
                     {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D165, 0x1D169}, {0x1D16D, 0x1D182},
                     {0x1D185, 0x1D18B}, {0x1D1AA, 0x1D1AD}, {0x323B0, 0xE00FF}, {0xE0100, 0x10FFFF}}) ||
           (c & 0xFFFE) == 0xFFFE;
}

std::string debugQuoted(std::string_view s) {
    std::string out = "\"";
    std::size_t i = 0;
    while (i < s.size()) {
        const Utf8Sequence sequence = readUtf8Sequence(s, i);
        const char32_t c = sequence.codePoint;
        const std::size_t len = sequence.length;
        switch (c) {
        case U'\0':
            out += "\\0";
            break;
        case U'\t':
            out += "\\t";
            break;
        case U'\r':
            out += "\\r";
            break;
        case U'\n':
            out += "\\n";
            break;
        case U'\\':
            out += "\\\\";
            break;
        case U'"':
            out += "\\\"";
            break;
        default:
            if (shownEscaped(c)) {
                char hex[16];
                const auto res = std::to_chars(hex, hex + sizeof hex, static_cast<std::uint32_t>(c), 16);
                out += "\\u{";
                out.append(hex, res.ptr);
                out += '}';
            } else {
                out.append(s.substr(i, len));
            }
        }
        i += len;
    }
    out += '"';
    return out;
}

// The shortest text that reads back as the same double: 1.5, 100.0, 1e100, 1.5e-7, 0.0001.
std::string shortestDouble(double value) {
    // Zero has no leading digit to place, so it is settled first. As -0.0 compares equal to 0,
    // only signbit can tell the two apart.
    if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
    char buffer[64];
    // Without a precision, to_chars writes the fewest digits that still round-trip. The scientific
    // form has one digit before the point, so the digits and the exponent can be taken apart and
    // laid out anew below.
    const auto res = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    const std::string_view sci(buffer, static_cast<std::size_t>(res.ptr - buffer));
    const std::size_t e = sci.find('e');
    std::string digits;
    bool negative = false;
    for (char c : sci.substr(0, e)) {
        if (c == '-') negative = true;
        if (c >= '0' && c <= '9') digits += c;
    }
    int exp10 = 0;
    std::string_view expText = sci.substr(e + 1);
    // from_chars accepts a minus sign but not a plus, so "e+02" would otherwise leave exp10 at 0.
    if (!expText.empty() && expText.front() == '+') expText.remove_prefix(1);
    std::from_chars(expText.data(), expText.data() + expText.size(), exp10);

    const int length = static_cast<int>(digits.size());
    const int kk = exp10 + 1; // the decimal point sits after kk digits
    // k is the number of zeros missing before the point. 100 gives digits "1", exp10 2, kk 3 and k
    // 2, hence "100.0"; 1.5 gives "15", kk 1 and k -1, so the point falls inside the digits. Plain
    // notation stops at kk 16: 1e15 is written out, 1e16 stays "1e16".
    const int k = kk - length;
    std::string out = negative ? "-" : "";
    if (k >= 0 && kk <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        out += digits.substr(0, static_cast<std::size_t>(kk));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        // Small values down to kk -4 stay plain: 0.0001 has digits "1" and kk -3, so three zeros
        // go between the point and the digit.
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else if (length == 1) {
        out += digits;
        out += 'e';
        out += std::to_string(kk - 1);
    } else {
        // The exponent counts from the first digit, hence kk - 1: 1.5e-7 has digits "15" and kk
        // -6.
        out += digits.front();
        out += '.';
        out += digits.substr(1);
        out += 'e';
        out += std::to_string(kk - 1);
    }
    return out;
}

// Visitor for the alternatives of JsonToken. The constrained template serves the integer types and
// leaves bool to its own overload; a container is named by its kind alone, without its contents.
struct Describe {
    std::string operator()(std::nullptr_t) const { return "null"; }
    std::string operator()(bool b) const { return std::string("boolean `") + (b ? "true" : "false") + "`"; }
    template <typename Integer>
    requires(std::is_integral_v<Integer> && !std::is_same_v<Integer, bool>) std::string operator()(Integer n) const {
        return "integer `" + std::to_string(n) + "`";
    }
    std::string operator()(double f) const { return "floating point `" + shortestDouble(f) + "`"; }
    std::string operator()(const std::string& s) const { return "string " + debugQuoted(s); }
    std::string operator()(JsonContainer kind) const { return kind == JsonContainer::Array ? "sequence" : "map"; }
};

// ---- the record's own problems ----

std::string invalidType(const JsonToken& found, std::string_view expected) {
    // The number 12 in place of a string reads "invalid type: integer `12`, expected a string".
    return "invalid type: " + std::visit(Describe{}, found) + ", expected " + std::string(expected);
}

std::string invalidLength(std::size_t count) {
    return "invalid length " + std::to_string(count) + ", expected " + std::string(kStructName) + " with " +
           std::to_string(kFields.size()) + " elements";
}

std::string missingField(std::string_view field) {
    return "missing field `" + std::string(field) + "`";
}

std::string duplicateField(std::string_view field) {
    return "duplicate field `" + std::string(field) + "`";
}

// ---- the record ----

// A problem of the whole record, to be placed once its brackets are read.
using Record = std::variant<VersionInfo, std::string>;

// Unlike the problems of the whole record, a wrong type is thrown right here, while the reader
// still stands just after the value.
std::string readString(JsonReader& json) {
    JsonToken token = json.readToken();
    if (auto* text = std::get_if<std::string>(&token)) return std::move(*text);
    throw json.placed(invalidType(token, kString));
}

Record readArray(JsonReader& json) {
    bool first = true;
    std::array<std::string, kFields.size()> values;
    for (std::size_t i = 0; i < values.size(); ++i) {
        // i is the number of strings read before the array ended, so an array of two answers
        // "invalid length 2". The text is returned, not thrown, because readRecord must close the
        // array before placing it.
        if (!json.nextItem(JsonContainer::Array, first)) return invalidLength(i);
        values[i] = readString(json);
    }
    // The closing bracket is still unread here; whatever follows the third string is left to the
    // close in readRecord.
    return VersionInfo{std::move(values[0]), std::move(values[1]), std::move(values[2])};
}

Record readObject(JsonReader& json) {
    bool first = true;
    // The optional keeps an absent field apart from one given as an empty string, which counts as
    // present.
    std::array<std::optional<std::string>, kFields.size()> values;
    while (json.nextItem(JsonContainer::Object, first)) {
        const std::string key = json.readKey();
        const auto field = std::find(kFields.begin(), kFields.end(), key);
        // Unknown members are skipped with their whole value, and may repeat.
        if (field == kFields.end()) {
            json.readColon();
            json.skipValue();
            continue;
        }
        std::optional<std::string>& value = values[static_cast<std::size_t>(field - kFields.begin())];
        // Tested as soon as the key is read, so the second value is never looked at, even if its
        // type is wrong.
        if (value) return duplicateField(*field);
        json.readColon();
        value = readString(json);
    }
    // The first gap in kFields order is named: an empty object reports `version`.
    for (std::size_t i = 0; i < kFields.size(); ++i)
        if (!values[i]) return missingField(kFields[i]);
    return VersionInfo{std::move(*values[0]), std::move(*values[1]), std::move(*values[2])};
}

VersionInfo readRecord(JsonReader& json) {
    const JsonToken token = json.readToken();
    const auto* kind = std::get_if<JsonContainer>(&token);
    // A plain value has no brackets to close, so its problem is placed at once.
    if (!kind) throw json.placed(invalidType(token, kStructName));
    json.enter();
    Record record = *kind == JsonContainer::Array ? readArray(json) : readObject(json);
    // Points into record, which therefore must not be moved from until the problem has been ruled
    // out.
    const std::string* problem = std::get_if<std::string>(&record);
    try {
        json.close(*kind); // even after a problem: it moves the position the problem is placed at
    } catch (const Error&) {
        // The record's own problem outranks a syntax error met while closing. After a duplicate
        // field the reader stops in mid-member, so close may well fail there, and the duplicate is
        // still what gets reported.
        if (!problem) throw;
    }
    if (problem) throw json.placed(*problem);
    return std::get<VersionInfo>(std::move(record));
}

} // namespace

VersionInfo readVersionInfo(std::string_view text) {
    JsonReader json(text);
    VersionInfo info = readRecord(json);
    // Comes after the record, so a problem inside it is reported before any text that trails it.
    json.expectEnd();
    return info;
}

nlohmann::ordered_json toJson(const VersionInfo& info) {
    // ordered_json keeps the order of insertion; the default nlohmann::json would sort the keys
    // and put description first.
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["version"] = info.version;
    out["description"] = info.description;
    out["download_url"] = info.download_url;
    return out;
}

} // namespace orvessa
