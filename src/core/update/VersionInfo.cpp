#include "VersionInfo.h"
#include "core/text/Utf8.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

// The reader's messages reach the update dialog word for word (see UpdateCheck.h), so their wording and positions
// are fixed: "<problem> at line L column C", where <problem> is "missing field `x`", "duplicate field `x`",
// "invalid type: <what>, expected <what>", "invalid length N, expected struct VersionInfo with 3 elements" or one
// of the fixed syntax texts of codeText. A syntax problem is placed at the byte where it shows, a value of the wrong
// type just after that value, and a problem of the whole record (missing or repeated field, wrong length) where
// reading its object or array stopped.

namespace orvessa {
namespace {

constexpr std::string_view kStructName = "struct VersionInfo";
constexpr std::string_view kString = "a string";
constexpr std::array<std::string_view, 3> kFields = {"version", "description", "download_url"};

enum class Code {
    EofWhileParsingList,
    EofWhileParsingObject,
    EofWhileParsingString,
    EofWhileParsingValue,
    ExpectedColon,
    ExpectedListCommaOrEnd,
    ExpectedObjectCommaOrEnd,
    ExpectedSomeIdent,
    ExpectedSomeValue,
    InvalidEscape,
    InvalidNumber,
    NumberOutOfRange,
    InvalidUnicodeCodePoint,
    ControlCharacterWhileParsingString,
    KeyMustBeAString,
    LoneLeadingSurrogateInHexEscape,
    TrailingComma,
    TrailingCharacters,
    UnexpectedEndOfHexEscape,
};

std::string_view codeText(Code code) {
    switch (code) {
    case Code::EofWhileParsingList:
        return "EOF while parsing a list";
    case Code::EofWhileParsingObject:
        return "EOF while parsing an object";
    case Code::EofWhileParsingString:
        return "EOF while parsing a string";
    case Code::EofWhileParsingValue:
        return "EOF while parsing a value";
    case Code::ExpectedColon:
        return "expected `:`";
    case Code::ExpectedListCommaOrEnd:
        return "expected `,` or `]`";
    case Code::ExpectedObjectCommaOrEnd:
        return "expected `,` or `}`";
    case Code::ExpectedSomeIdent:
        return "expected ident";
    case Code::ExpectedSomeValue:
        return "expected value";
    case Code::InvalidEscape:
        return "invalid escape";
    case Code::InvalidNumber:
        return "invalid number";
    case Code::NumberOutOfRange:
        return "number out of range";
    case Code::InvalidUnicodeCodePoint:
        return "invalid unicode code point";
    case Code::ControlCharacterWhileParsingString:
        return "control character (\\u0000-\\u001F) found while parsing a string";
    case Code::KeyMustBeAString:
        return "key must be a string";
    case Code::LoneLeadingSurrogateInHexEscape:
        return "lone leading surrogate in hex escape";
    case Code::TrailingComma:
        return "trailing comma";
    case Code::TrailingCharacters:
        return "trailing characters";
    case Code::UnexpectedEndOfHexEscape:
        return "unexpected end of hex escape";
    }
    return "invalid JSON";
}

/// An error inside the reader. A data error (wrong length, missing or repeated field) gets its position only when
/// it leaves the enclosing object or array.
struct Failure {
    std::string message;
    bool positioned = false;
    std::size_t line = 0;
    std::size_t column = 0;
};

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
    if (c < 0x20 || (c >= 0x7F && c < 0xA1) || c == 0xAD) return true;
    if (c < 0x300) return false;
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
    if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
    char buffer[64];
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
    if (!expText.empty() && expText.front() == '+') expText.remove_prefix(1);
    std::from_chars(expText.data(), expText.data() + expText.size(), exp10);

    const int length = static_cast<int>(digits.size());
    const int kk = exp10 + 1; // the decimal point sits after kk digits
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
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else if (length == 1) {
        out += digits;
        out += 'e';
        out += std::to_string(kk - 1);
    } else {
        out += digits.front();
        out += '.';
        out += digits.substr(1);
        out += 'e';
        out += std::to_string(kk - 1);
    }
    return out;
}

using Number = std::variant<double, std::uint64_t, std::int64_t>;

std::string describe(const Number& n) {
    if (const auto* f = std::get_if<double>(&n)) return "floating point `" + shortestDouble(*f) + "`";
    if (const auto* u = std::get_if<std::uint64_t>(&n)) return "integer `" + std::to_string(*u) + "`";
    return "integer `" + std::to_string(std::get<std::int64_t>(n)) + "`";
}

constexpr std::array<double, 309> makePowersOfTen() {
    std::array<double, 309> p{};
    // Each entry must be the correctly rounded decimal literal; repeated multiplication would drift.
    const double exact[] = {
        1e0,   1e1,   1e2,   1e3,   1e4,   1e5,   1e6,   1e7,   1e8,   1e9,   1e10,  1e11,  1e12,  1e13,  1e14,  1e15,
        1e16,  1e17,  1e18,  1e19,  1e20,  1e21,  1e22,  1e23,  1e24,  1e25,  1e26,  1e27,  1e28,  1e29,  1e30,  1e31,
        1e32,  1e33,  1e34,  1e35,  1e36,  1e37,  1e38,  1e39,  1e40,  1e41,  1e42,  1e43,  1e44,  1e45,  1e46,  1e47,
        1e48,  1e49,  1e50,  1e51,  1e52,  1e53,  1e54,  1e55,  1e56,  1e57,  1e58,  1e59,  1e60,  1e61,  1e62,  1e63,
        1e64,  1e65,  1e66,  1e67,  1e68,  1e69,  1e70,  1e71,  1e72,  1e73,  1e74,  1e75,  1e76,  1e77,  1e78,  1e79,
        1e80,  1e81,  1e82,  1e83,  1e84,  1e85,  1e86,  1e87,  1e88,  1e89,  1e90,  1e91,  1e92,  1e93,  1e94,  1e95,
        1e96,  1e97,  1e98,  1e99,  1e100, 1e101, 1e102, 1e103, 1e104, 1e105, 1e106, 1e107, 1e108, 1e109, 1e110, 1e111,
        1e112, 1e113, 1e114, 1e115, 1e116, 1e117, 1e118, 1e119, 1e120, 1e121, 1e122, 1e123, 1e124, 1e125, 1e126, 1e127,
        1e128, 1e129, 1e130, 1e131, 1e132, 1e133, 1e134, 1e135, 1e136, 1e137, 1e138, 1e139, 1e140, 1e141, 1e142, 1e143,
        1e144, 1e145, 1e146, 1e147, 1e148, 1e149, 1e150, 1e151, 1e152, 1e153, 1e154, 1e155, 1e156, 1e157, 1e158, 1e159,
        1e160, 1e161, 1e162, 1e163, 1e164, 1e165, 1e166, 1e167, 1e168, 1e169, 1e170, 1e171, 1e172, 1e173, 1e174, 1e175,
        1e176, 1e177, 1e178, 1e179, 1e180, 1e181, 1e182, 1e183, 1e184, 1e185, 1e186, 1e187, 1e188, 1e189, 1e190, 1e191,
        1e192, 1e193, 1e194, 1e195, 1e196, 1e197, 1e198, 1e199, 1e200, 1e201, 1e202, 1e203, 1e204, 1e205, 1e206, 1e207,
        1e208, 1e209, 1e210, 1e211, 1e212, 1e213, 1e214, 1e215, 1e216, 1e217, 1e218, 1e219, 1e220, 1e221, 1e222, 1e223,
        1e224, 1e225, 1e226, 1e227, 1e228, 1e229, 1e230, 1e231, 1e232, 1e233, 1e234, 1e235, 1e236, 1e237, 1e238, 1e239,
        1e240, 1e241, 1e242, 1e243, 1e244, 1e245, 1e246, 1e247, 1e248, 1e249, 1e250, 1e251, 1e252, 1e253, 1e254, 1e255,
        1e256, 1e257, 1e258, 1e259, 1e260, 1e261, 1e262, 1e263, 1e264, 1e265, 1e266, 1e267, 1e268, 1e269, 1e270, 1e271,
        1e272, 1e273, 1e274, 1e275, 1e276, 1e277, 1e278, 1e279, 1e280, 1e281, 1e282, 1e283, 1e284, 1e285, 1e286, 1e287,
        1e288, 1e289, 1e290, 1e291, 1e292, 1e293, 1e294, 1e295, 1e296, 1e297, 1e298, 1e299, 1e300, 1e301, 1e302, 1e303,
        1e304, 1e305, 1e306, 1e307, 1e308};
    for (std::size_t i = 0; i < p.size(); ++i)
        p[i] = exact[i];
    return p;
}

constexpr std::array<double, 309> kPow10 = makePowersOfTen();

int hexValue(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool isEscape(unsigned char c) {
    return c == '"' || c == '\\' || c < 0x20;
}

class Reader {
public:
    explicit Reader(std::string_view text) : m_text(text) {}

    VersionInfo readDocument() {
        VersionInfo info = readStruct();
        if (parseWhitespace()) throw peekError(Code::TrailingCharacters);
        return info;
    }

private:
    std::string_view m_text;
    std::size_t m_index = 0;

    // ---- input ----

    std::optional<unsigned char> peek() const {
        if (m_index < m_text.size()) return static_cast<unsigned char>(m_text[m_index]);
        return std::nullopt;
    }
    unsigned char peekOrNull() const { return peek().value_or(0); }
    void eat() { ++m_index; }
    std::optional<unsigned char> next() {
        if (m_index < m_text.size()) return static_cast<unsigned char>(m_text[m_index++]);
        return std::nullopt;
    }
    unsigned char nextOrNull() { return next().value_or(0); }

    std::optional<unsigned char> parseWhitespace() {
        while (true) {
            const auto c = peek();
            if (c && (*c == ' ' || *c == '\n' || *c == '\t' || *c == '\r')) {
                eat();
            } else {
                return c;
            }
        }
    }

    // ---- positions: line from 1, column = bytes since the last line feed ----

    Failure at(std::string message, std::size_t index) const {
        std::size_t lineStart = 0;
        std::size_t line = 1;
        for (std::size_t i = 0; i < index; ++i) {
            if (m_text[i] == '\n') {
                ++line;
                lineStart = i + 1;
            }
        }
        return Failure{std::move(message), true, line, index - lineStart};
    }
    // After the byte just read.
    Failure error(Code code) const { return at(std::string(codeText(code)), m_index); }
    // At the byte just peeked.
    Failure peekError(Code code) const { return at(std::string(codeText(code)), std::min(m_text.size(), m_index + 1)); }
    Failure fixPosition(Failure f) const {
        if (!f.positioned) f = at(std::move(f.message), m_index);
        return f;
    }
    static Failure custom(std::string message) { return Failure{std::move(message), false, 0, 0}; }
    static Failure invalidType(std::string_view unexpected, std::string_view expected) {
        return custom("invalid type: " + std::string(unexpected) + ", expected " + std::string(expected));
    }

    // ---- the record ----

    VersionInfo readStruct() {
        const auto c = parseWhitespace();
        if (!c) throw peekError(Code::EofWhileParsingValue);
        if (*c == '[') {
            eat();
            std::optional<VersionInfo> info;
            std::optional<Failure> failure;
            try {
                info = visitSeq();
            } catch (Failure& f) {
                failure = std::move(f);
            }
            std::optional<Failure> endFailure = endSeq(); // runs even after a failure: it moves the position
            if (failure) throw fixPosition(std::move(*failure));
            if (endFailure) throw std::move(*endFailure);
            return std::move(*info);
        }
        if (*c == '{') {
            eat();
            std::optional<VersionInfo> info;
            std::optional<Failure> failure;
            try {
                info = visitMap();
            } catch (Failure& f) {
                failure = std::move(f);
            }
            std::optional<Failure> endFailure = endMap();
            if (failure) throw fixPosition(std::move(*failure));
            if (endFailure) throw std::move(*endFailure);
            return std::move(*info);
        }
        throw peekInvalidType(kStructName);
    }

    VersionInfo visitSeq() {
        bool first = true;
        std::array<std::string, 3> values;
        for (std::size_t i = 0; i < values.size(); ++i) {
            std::optional<std::string> element = nextElement(first);
            if (!element) {
                throw custom("invalid length " + std::to_string(i) + ", expected " + std::string(kStructName) +
                             " with 3 elements");
            }
            values[i] = std::move(*element);
        }
        return VersionInfo{std::move(values[0]), std::move(values[1]), std::move(values[2])};
    }

    std::optional<std::string> nextElement(bool& first) {
        std::optional<unsigned char> c = parseWhitespace();
        if (!c) throw peekError(Code::EofWhileParsingList);
        if (*c == ']') return std::nullopt;
        if (*c == ',' && !first) {
            eat();
            c = parseWhitespace();
        } else if (first) {
            first = false;
        } else {
            throw peekError(Code::ExpectedListCommaOrEnd);
        }
        if (!c) throw peekError(Code::EofWhileParsingValue);
        if (*c == ']') throw peekError(Code::TrailingComma);
        return readString();
    }

    VersionInfo visitMap() {
        bool first = true;
        std::array<std::optional<std::string>, 3> values;
        while (std::optional<std::string> key = nextKey(first)) {
            std::size_t field = kFields.size();
            for (std::size_t i = 0; i < kFields.size(); ++i)
                if (*key == kFields[i]) field = i;
            if (field == kFields.size()) {
                parseObjectColon();
                ignoreValue();
                continue;
            }
            if (values[field]) throw custom("duplicate field `" + std::string(kFields[field]) + "`");
            parseObjectColon();
            values[field] = readString();
        }
        for (std::size_t i = 0; i < kFields.size(); ++i)
            if (!values[i]) throw custom("missing field `" + std::string(kFields[i]) + "`");
        return VersionInfo{std::move(*values[0]), std::move(*values[1]), std::move(*values[2])};
    }

    std::optional<std::string> nextKey(bool& first) {
        std::optional<unsigned char> c = parseWhitespace();
        if (!c) throw peekError(Code::EofWhileParsingObject);
        if (*c == '}') return std::nullopt;
        if (*c == ',' && !first) {
            eat();
            c = parseWhitespace();
        } else if (first) {
            first = false;
        } else {
            throw peekError(Code::ExpectedObjectCommaOrEnd);
        }
        if (!c) throw peekError(Code::EofWhileParsingValue);
        if (*c == '"') {
            eat();
            return parseStr();
        }
        if (*c == '}') throw peekError(Code::TrailingComma);
        throw peekError(Code::KeyMustBeAString);
    }

    void parseObjectColon() {
        const auto c = parseWhitespace();
        if (!c) throw peekError(Code::EofWhileParsingObject);
        if (*c != ':') throw peekError(Code::ExpectedColon);
        eat();
    }

    std::optional<Failure> endSeq() {
        const auto c = parseWhitespace();
        if (!c) return peekError(Code::EofWhileParsingList);
        if (*c == ']') {
            eat();
            return std::nullopt;
        }
        if (*c == ',') {
            eat();
            if (parseWhitespace() == ']') return peekError(Code::TrailingComma);
        }
        return peekError(Code::TrailingCharacters);
    }

    std::optional<Failure> endMap() {
        const auto c = parseWhitespace();
        if (!c) return peekError(Code::EofWhileParsingObject);
        if (*c == '}') {
            eat();
            return std::nullopt;
        }
        if (*c == ',') return peekError(Code::TrailingComma);
        return peekError(Code::TrailingCharacters);
    }

    std::string readString() {
        const auto c = parseWhitespace();
        if (!c) throw peekError(Code::EofWhileParsingValue);
        if (*c == '"') {
            eat();
            return parseStr();
        }
        throw peekInvalidType(kString);
    }

    /// The error for a value of the wrong type, read in full where it is a scalar.
    Failure peekInvalidType(std::string_view expected) {
        Failure failure;
        switch (peekOrNull()) {
        case 'n':
            eat();
            parseIdent("ull");
            failure = invalidType("null", expected);
            break;
        case 't':
            eat();
            parseIdent("rue");
            failure = invalidType("boolean `true`", expected);
            break;
        case 'f':
            eat();
            parseIdent("alse");
            failure = invalidType("boolean `false`", expected);
            break;
        case '-':
            eat();
            failure = invalidType(describe(parseInteger(false)), expected);
            break;
        case '0':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
        case '8':
        case '9':
            failure = invalidType(describe(parseInteger(true)), expected);
            break;
        case '"': {
            eat();
            const std::string s = parseStr();
            failure = invalidType("string " + debugQuoted(s), expected);
            break;
        }
        case '[':
            failure = invalidType("sequence", expected);
            break;
        case '{':
            failure = invalidType("map", expected);
            break;
        default:
            return peekError(Code::ExpectedSomeValue);
        }
        return fixPosition(std::move(failure));
    }

    void parseIdent(std::string_view ident) {
        for (char expected : ident) {
            const auto c = next();
            if (!c) throw error(Code::EofWhileParsingValue);
            if (*c != static_cast<unsigned char>(expected)) throw error(Code::ExpectedSomeIdent);
        }
    }

    // ---- numbers (only read to be named in a type error) ----

    static bool overflows(std::uint64_t value, std::uint64_t digit) {
        constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
        return value >= max / 10 && (value > max / 10 || digit > max % 10);
    }

    Number parseInteger(bool positive) {
        const auto c = next();
        if (!c) throw error(Code::EofWhileParsingValue);
        if (*c == '0') {
            const unsigned char p = peekOrNull();
            if (p >= '0' && p <= '9') throw peekError(Code::InvalidNumber);
            return parseNumber(positive, 0);
        }
        if (*c < '1' || *c > '9') throw error(Code::InvalidNumber);
        std::uint64_t significand = *c - '0';
        while (true) {
            const unsigned char p = peekOrNull();
            if (p < '0' || p > '9') return parseNumber(positive, significand);
            const std::uint64_t digit = p - '0';
            if (overflows(significand, digit)) return parseLongInteger(positive, significand);
            eat();
            significand = significand * 10 + digit;
        }
    }

    Number parseNumber(bool positive, std::uint64_t significand) {
        const unsigned char p = peekOrNull();
        if (p == '.') return parseDecimal(positive, significand, 0);
        if (p == 'e' || p == 'E') return parseExponent(positive, significand, 0);
        if (positive) return significand;
        const auto negated = static_cast<std::int64_t>(0 - significand);
        if (negated >= 0) return -static_cast<double>(significand); // -0, or below the signed range
        return negated;
    }

    double parseDecimal(bool positive, std::uint64_t significand, std::int32_t exponent) {
        eat();
        while (true) {
            const unsigned char p = peekOrNull();
            if (p < '0' || p > '9') break;
            const std::uint64_t digit = p - '0';
            if (overflows(significand, digit)) return parseDecimalOverflow(positive, significand, exponent);
            eat();
            significand = significand * 10 + digit;
            --exponent;
        }
        if (exponent == 0) throw peekError(peek() ? Code::InvalidNumber : Code::EofWhileParsingValue);
        const unsigned char p = peekOrNull();
        if (p == 'e' || p == 'E') return parseExponent(positive, significand, exponent);
        return fromParts(positive, significand, exponent);
    }

    double parseExponent(bool positive, std::uint64_t significand, std::int32_t startingExponent) {
        eat();
        bool positiveExponent = true;
        if (peekOrNull() == '+') {
            eat();
        } else if (peekOrNull() == '-') {
            eat();
            positiveExponent = false;
        }
        const auto c = next();
        if (!c) throw error(Code::EofWhileParsingValue);
        if (*c < '0' || *c > '9') throw error(Code::InvalidNumber);
        std::int32_t exponent = *c - '0';
        while (true) {
            const unsigned char p = peekOrNull();
            if (p < '0' || p > '9') break;
            eat();
            const std::int32_t digit = p - '0';
            constexpr std::int32_t max = std::numeric_limits<std::int32_t>::max();
            if (exponent >= max / 10 && (exponent > max / 10 || digit > max % 10)) {
                if (significand != 0 && positiveExponent) throw error(Code::NumberOutOfRange);
                while (peekOrNull() >= '0' && peekOrNull() <= '9')
                    eat();
                return positive ? 0.0 : -0.0;
            }
            exponent = exponent * 10 + digit;
        }
        const std::int64_t wide =
            positiveExponent ? std::int64_t{startingExponent} + exponent : std::int64_t{startingExponent} - exponent;
        const auto clamped = static_cast<std::int32_t>(std::clamp<std::int64_t>(
            wide, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
        return fromParts(positive, significand, clamped);
    }

    double parseLongInteger(bool positive, std::uint64_t significand) {
        std::int32_t exponent = 0;
        while (true) {
            const unsigned char p = peekOrNull();
            if (p >= '0' && p <= '9') {
                eat();
                if (exponent < std::numeric_limits<std::int32_t>::max()) ++exponent;
            } else if (p == '.') {
                return parseDecimal(positive, significand, exponent);
            } else if (p == 'e' || p == 'E') {
                return parseExponent(positive, significand, exponent);
            } else {
                return fromParts(positive, significand, exponent);
            }
        }
    }

    double parseDecimalOverflow(bool positive, std::uint64_t significand, std::int32_t exponent) {
        // Further digits no longer fit; they are skipped.
        while (peekOrNull() >= '0' && peekOrNull() <= '9')
            eat();
        const unsigned char p = peekOrNull();
        if (p == 'e' || p == 'E') return parseExponent(positive, significand, exponent);
        return fromParts(positive, significand, exponent);
    }

    double fromParts(bool positive, std::uint64_t significand, std::int32_t exponent) {
        double f = static_cast<double>(significand);
        while (true) {
            const std::uint32_t magnitude =
                exponent < 0 ? 0u - static_cast<std::uint32_t>(exponent) : static_cast<std::uint32_t>(exponent);
            if (magnitude < kPow10.size()) {
                if (exponent >= 0) {
                    f *= kPow10[magnitude];
                    if (std::isinf(f)) throw error(Code::NumberOutOfRange);
                } else {
                    f /= kPow10[magnitude];
                }
                break;
            }
            if (f == 0) break;
            if (exponent >= 0) throw error(Code::NumberOutOfRange);
            f /= 1e308;
            exponent += 308;
        }
        return positive ? f : -f;
    }

    // ---- strings ----

    void skipToEscape() {
        while (m_index < m_text.size() && !isEscape(static_cast<unsigned char>(m_text[m_index])))
            ++m_index;
    }

    std::uint16_t decodeHexEscape() {
        if (m_index + 4 > m_text.size()) {
            m_index = m_text.size();
            throw error(Code::EofWhileParsingString);
        }
        std::uint16_t n = 0;
        for (int i = 0; i < 4; ++i) {
            const int v = hexValue(static_cast<unsigned char>(m_text[m_index]));
            ++m_index;
            if (v < 0) throw error(Code::InvalidEscape);
            n = static_cast<std::uint16_t>((n << 4) + v);
        }
        return n;
    }

    /// After the opening quote; reads up to and with the closing quote.
    std::string parseStr() {
        std::string out;
        std::size_t start = m_index;
        while (true) {
            skipToEscape();
            if (m_index == m_text.size()) throw error(Code::EofWhileParsingString);
            const auto c = static_cast<unsigned char>(m_text[m_index]);
            if (c == '"') {
                out.append(m_text.substr(start, m_index - start));
                ++m_index;
                if (!isWellFormedUtf8(out)) throw error(Code::InvalidUnicodeCodePoint);
                return out;
            }
            if (c == '\\') {
                out.append(m_text.substr(start, m_index - start));
                ++m_index;
                parseEscape(out);
                start = m_index;
                continue;
            }
            ++m_index;
            throw error(Code::ControlCharacterWhileParsingString);
        }
    }

    void parseEscape(std::string& out) {
        const auto c = next();
        if (!c) throw error(Code::EofWhileParsingString);
        switch (*c) {
        case '"':
            out += '"';
            return;
        case '\\':
            out += '\\';
            return;
        case '/':
            out += '/';
            return;
        case 'b':
            out += '\b';
            return;
        case 'f':
            out += '\f';
            return;
        case 'n':
            out += '\n';
            return;
        case 'r':
            out += '\r';
            return;
        case 't':
            out += '\t';
            return;
        case 'u':
            break;
        default:
            throw error(Code::InvalidEscape);
        }
        const std::uint16_t n1 = decodeHexEscape();
        if (n1 >= 0xDC00 && n1 <= 0xDFFF) throw error(Code::LoneLeadingSurrogateInHexEscape);
        if (n1 < 0xD800 || n1 > 0xDBFF) {
            appendUtf8(out, n1);
            return;
        }
        for (unsigned char expected : {static_cast<unsigned char>('\\'), static_cast<unsigned char>('u')}) {
            const auto p = peek();
            if (!p) throw error(Code::EofWhileParsingString);
            eat();
            if (*p != expected) throw error(Code::UnexpectedEndOfHexEscape);
        }
        const std::uint16_t n2 = decodeHexEscape();
        if (n2 < 0xDC00 || n2 > 0xDFFF) throw error(Code::LoneLeadingSurrogateInHexEscape);
        appendUtf8(out, 0x10000 + ((static_cast<char32_t>(n1) - 0xD800) << 10) + (n2 - 0xDC00));
    }

    void ignoreStr() {
        while (true) {
            skipToEscape();
            if (m_index == m_text.size()) throw error(Code::EofWhileParsingString);
            const auto c = static_cast<unsigned char>(m_text[m_index]);
            if (c == '"') {
                ++m_index;
                return;
            }
            if (c != '\\') throw error(Code::ControlCharacterWhileParsingString);
            ++m_index;
            const auto e = next();
            if (!e) throw error(Code::EofWhileParsingString);
            if (*e == 'u') {
                decodeHexEscape();
            } else if (std::string_view("\"\\/bfnrt").find(static_cast<char>(*e)) == std::string_view::npos) {
                throw error(Code::InvalidEscape);
            }
        }
    }

    // ---- skipping members nobody reads: with an explicit stack, however deep ----

    void ignoreValue() {
        std::vector<unsigned char> stack;
        std::optional<unsigned char> enclosing;
        while (true) {
            const auto c = parseWhitespace();
            if (!c) throw peekError(Code::EofWhileParsingValue);
            std::optional<unsigned char> frame;
            switch (*c) {
            case 'n':
                eat();
                parseIdent("ull");
                break;
            case 't':
                eat();
                parseIdent("rue");
                break;
            case 'f':
                eat();
                parseIdent("alse");
                break;
            case '-':
                eat();
                ignoreInteger();
                break;
            case '0':
            case '1':
            case '2':
            case '3':
            case '4':
            case '5':
            case '6':
            case '7':
            case '8':
            case '9':
                ignoreInteger();
                break;
            case '"':
                eat();
                ignoreStr();
                break;
            case '[':
            case '{':
                if (enclosing) stack.push_back(*enclosing);
                enclosing.reset();
                eat();
                frame = *c;
                break;
            default:
                throw peekError(Code::ExpectedSomeValue);
            }

            bool acceptComma = false;
            unsigned char current = 0;
            if (frame) {
                current = *frame;
            } else if (enclosing) {
                acceptComma = true;
                current = *enclosing;
                enclosing.reset();
            } else if (!stack.empty()) {
                acceptComma = true;
                current = stack.back();
                stack.pop_back();
            } else {
                return;
            }

            while (true) {
                const auto p = parseWhitespace();
                if (!p) throw peekError(current == '[' ? Code::EofWhileParsingList : Code::EofWhileParsingObject);
                if (*p == ',' && acceptComma) {
                    eat();
                    break;
                }
                const bool closes = (*p == ']' && current == '[') || (*p == '}' && current == '{');
                if (!closes) {
                    if (acceptComma)
                        throw peekError(current == '[' ? Code::ExpectedListCommaOrEnd : Code::ExpectedObjectCommaOrEnd);
                    break;
                }
                eat();
                if (stack.empty()) return;
                current = stack.back();
                stack.pop_back();
                acceptComma = true;
            }

            if (current == '{') {
                const auto k = parseWhitespace();
                if (!k) throw peekError(Code::EofWhileParsingObject);
                if (*k != '"') throw peekError(Code::KeyMustBeAString);
                eat();
                ignoreStr();
                const auto colon = parseWhitespace();
                if (!colon) throw peekError(Code::EofWhileParsingObject);
                if (*colon != ':') throw peekError(Code::ExpectedColon);
                eat();
            }
            enclosing = current;
        }
    }

    void ignoreInteger() {
        const unsigned char c = nextOrNull();
        if (c == '0') {
            const unsigned char p = peekOrNull();
            if (p >= '0' && p <= '9') throw peekError(Code::InvalidNumber);
        } else if (c >= '1' && c <= '9') {
            while (peekOrNull() >= '0' && peekOrNull() <= '9')
                eat();
        } else {
            throw error(Code::InvalidNumber);
        }
        const unsigned char p = peekOrNull();
        if (p == '.') {
            eat();
            bool digits = false;
            while (peekOrNull() >= '0' && peekOrNull() <= '9') {
                eat();
                digits = true;
            }
            if (!digits) throw peekError(Code::InvalidNumber);
            const unsigned char e = peekOrNull();
            if (e == 'e' || e == 'E') ignoreExponent();
        } else if (p == 'e' || p == 'E') {
            ignoreExponent();
        }
    }

    void ignoreExponent() {
        eat();
        const unsigned char sign = peekOrNull();
        if (sign == '+' || sign == '-') eat();
        const unsigned char c = nextOrNull();
        if (c < '0' || c > '9') throw error(Code::InvalidNumber);
        while (peekOrNull() >= '0' && peekOrNull() <= '9')
            eat();
    }
};

} // namespace

VersionInfo readVersionInfo(std::string_view text) {
    try {
        return Reader(text).readDocument();
    } catch (Failure& f) {
        throw VersionInfoError(f.message + " at line " + std::to_string(f.line) + " column " +
                               std::to_string(f.column));
    }
}

nlohmann::ordered_json toJson(const VersionInfo& info) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["version"] = info.version;
    out["description"] = info.description;
    out["download_url"] = info.download_url;
    return out;
}

} // namespace orvessa
