/*
 * Reads instrument records out of JSON strictly, and writes text back as JSON string literals. A
 * list is read element by element and a record field by field, each level putting its position or
 * field name before the reason from below, so the final Error says where the fault lies. The first
 * fault ends the reading and no partial record or list is returned. The writer reports bad UTF-8
 * by returning false instead of throwing.
 */
#include "Records.h"
#include "core/text/Utf8.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace orvessa {

using nlohmann::json;

std::int64_t readInt64(const json& value) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    // Tested before is_number_integer(), which is true for unsigned values as well. Otherwise 2^63
    // would be converted without the range check and come out negative.
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(kMax)) throw Error("超出 64 位整数范围");
        return static_cast<std::int64_t>(v);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // Infinity equals its own truncation, so it needs the separate isfinite() test.
        if (!std::isfinite(d) || std::trunc(d) != d) throw Error("应为整数");
        // The reader turns integers below -2^63 into doubles that may round to exactly -2^63, so that
        // value is only taken in integer form; 2^63 itself is already out of range.
        constexpr double kLimit = 9223372036854775808.0; // 2^63
        if (d <= -kLimit || d >= kLimit) throw Error("超出 64 位整数范围");
        // The range check has to come before this cast, since converting a double outside the
        // target's range is undefined behaviour.
        return static_cast<std::int64_t>(d);
    }
    throw Error("应为整数");
}

std::string readText(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end()) throw Error(std::string("缺少字段 ") + key);
    // A null value lands here as mistyped, unlike in a query, where null counts as absent.
    if (!it->is_string()) throw Error(std::string("字段 ") + key + " 应为字符串");
    return it->get<std::string>();
}

MeterInput readMeterInput(const json& value) {
    if (!value.is_object()) throw Error("应为对象");
    MeterInput m;
    // The fields are read in their fixed order, which decides the one reported when several are
    // wrong.
    m.name = readText(value, "name");
    m.type = readText(value, "type");
    m.model = readText(value, "model");
    m.code = readText(value, "code");
    m.precision_val = readText(value, "precision_val");
    m.specification = readText(value, "specification");
    m.department = readText(value, "department");
    m.location = readText(value, "location");
    {
        const auto it = value.find("cycle_days");
        if (it == value.end()) throw Error("缺少字段 cycle_days");
        try {
            m.cycle_days = readInt64(*it);
        } catch (const Error& e) {
            throw Error(std::string("字段 cycle_days ") + e.what());
        }
    }
    m.last_calibration_date = readText(value, "last_calibration_date");
    m.next_calibration_date = readText(value, "next_calibration_date");
    m.result = readText(value, "result");
    m.conclusion = readText(value, "conclusion");
    return m;
}

std::vector<MeterInput> readMeterInputList(const json& value) {
    if (!value.is_array()) throw Error("应为数组");
    std::vector<MeterInput> list;
    list.reserve(value.size());
    std::size_t position = 0;
    for (const json& element : value) {
        // Raised before the read, so messages count from 1: a fault in list[3] is reported as 第 4
        // 项.
        ++position;
        try {
            list.push_back(readMeterInput(element));
        } catch (const Error& e) {
            throw Error("第 " + std::to_string(position) + " 项: " + e.what());
        }
    }
    return list;
}

bool appendJsonString(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    out += '"';
    // runStart marks the first byte not yet appended. Bytes that need no escape are just stepped
    // over and copied later as one run.
    std::size_t runStart = 0;
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        if (c >= 0x20 && c != '"' && c != '\\') {
            if (c < 0x80) {
                ++i;
                continue;
            }
            // A multi-byte character is checked and skipped whole, staying in the current run
            // unescaped.
            const Utf8Sequence sequence = readUtf8Sequence(text, i);
            if (!sequence.wellFormed) return false;
            i += sequence.length;
            continue;
        }
        // The pending run goes out before the escape. For a"b this appends a, then the escaped
        // quote, and sets runStart to 2, leaving b for the append after the loop.
        out.append(text.data() + runStart, i - runStart);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default: {
            const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
            out.append(escape, sizeof escape);
        }
        }
        ++i;
        runStart = i;
    }
    // Adds what follows the last escape, or the whole text in one piece when nothing was escaped.
    out.append(text.data() + runStart, n - runStart);
    out += '"';
    return true;
}

} // namespace orvessa
