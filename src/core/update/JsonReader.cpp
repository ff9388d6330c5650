/*
 * Reads JSON on demand from one position, m_index, that the methods share and move forward.
 * readToken returns a scalar whole but only the kind of a container, leaving its opening bracket
 * in place; nextItem, readKey and readColon then step through the items, and close takes the
 * closing bracket. skipValue drives the same steps itself with keep false, which checks syntax but
 * builds no values. Problems are thrown as an Error whose text ends in the line and column, so
 * whether a byte is taken before or after a check decides the position reported.
 */
#include "JsonReader.h"
#include "core/text/Utf8.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

// Skipping a value and reading one differ in a few texts and positions, kept as they have always been: where a
// skipped number's text ends early it is an "invalid number", a skipped string places a control character before
// it rather than after it and neither pairs surrogates nor checks UTF-8, a skipped number is never out of range,
// and a skipped container leaves a trailing comma to the missing value or key to report.

namespace orvessa {

namespace {

// The update dialog shows these word for word (see UpdateCheck.h).
constexpr std::string_view kEofInList = "EOF while parsing a list";
constexpr std::string_view kEofInObject = "EOF while parsing an object";
constexpr std::string_view kEofInString = "EOF while parsing a string";
constexpr std::string_view kEofInValue = "EOF while parsing a value";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
constexpr std::string_view kControlCharacter = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kKeyNotString = "key must be a string";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kEndOfHexEscape = "unexpected end of hex escape";

// Each entry must be the correctly rounded decimal literal; repeated multiplication would drift.
constexpr double kPow10[] = {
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

// The index is the exponent itself, so with 309 entries the largest power that can be looked up is
// 1e308.
constexpr std::size_t kPow10Count = sizeof kPow10 / sizeof kPow10[0];

bool isDigit(unsigned char c) {
    return c >= '0' && c <= '9';
}

int hexValue(unsigned char c) {
    if (isDigit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Where a string's plain run ends.
bool endsRun(unsigned char c) {
    return c == '"' || c == '\\' || c < 0x20;
}

// True when value * 10 + digit would not fit in 64 bits, found without doing the multiplication.
// The limit is 18446744073709551615, so 1844674407370955161 still accepts the digit 5 but not 6.
bool overflows(std::uint64_t value, std::uint64_t digit) {
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    return value >= max / 10 && (value > max / 10 || digit > max % 10);
}

unsigned char closing(JsonContainer kind) {
    return kind == JsonContainer::Array ? ']' : '}';
}

} // namespace

// ---- input and positions ----

std::optional<unsigned char> JsonReader::peek() const {
    if (m_index < m_text.size()) return static_cast<unsigned char>(m_text[m_index]);
    return std::nullopt;
}

std::optional<unsigned char> JsonReader::next() {
    if (m_index < m_text.size()) return static_cast<unsigned char>(m_text[m_index++]);
    return std::nullopt;
}

// Zero stands for the end of input and also for a real NUL byte. Both end a number, so digit loops
// need no end check; code that must tell them apart calls peek().
unsigned char JsonReader::peekOrNull() const {
    return peek().value_or(0);
}

// Returns the first non-blank byte without taking it, or nothing at the end of input.
std::optional<unsigned char> JsonReader::skipBlanks() {
    while (true) {
        const auto c = peek();
        if (!c || (*c != ' ' && *c != '\n' && *c != '\t' && *c != '\r')) return c;
        ++m_index;
    }
}

Error JsonReader::placedAt(std::string_view message, std::size_t index) const {
    std::size_t lineStart = 0;
    std::size_t line = 1;
    for (std::size_t i = 0; i < index; ++i) {
        if (m_text[i] == '\n') {
            ++line;
            lineStart = i + 1;
        }
    }
    return Error(std::string(message) + " at line " + std::to_string(line) + " column " +
                 std::to_string(index - lineStart));
}

Error JsonReader::error(std::string_view problem) const {
    return placedAt(problem, m_index);
}

// At the byte just peeked, not yet taken.
Error JsonReader::peekError(std::string_view problem) const {
    // Counts the peeked byte as if it were taken; at the end of input there is none, and the
    // minimum keeps the index within the text.
    return placedAt(problem, std::min(m_text.size(), m_index + 1));
}

// ---- values ----

JsonToken JsonReader::readToken() {
    return readToken(true);
}

// With keep false, scalar results are placeholders and only a JsonContainer result carries
// meaning. A minus sign is taken here, so readNumber learns the sign from its argument and starts
// at the first digit.
JsonToken JsonReader::readToken(bool keep) {
    const auto c = skipBlanks();
    if (!c) throw peekError(kEofInValue);
    switch (*c) {
    case 'n':
        ++m_index;
        readIdent("ull");
        return nullptr;
    case 't':
        ++m_index;
        readIdent("rue");
        return true;
    case 'f':
        ++m_index;
        readIdent("alse");
        return false;
    case '-':
        ++m_index;
        return readNumber(false, keep);
    case '"':
        ++m_index;
        return readString(keep);
    case '[':
        return JsonContainer::Array;
    case '{':
        return JsonContainer::Object;
    default:
        if (isDigit(*c)) return readNumber(true, keep);
        throw peekError(kExpectedValue);
    }
}

void JsonReader::readIdent(std::string_view rest) {
    for (char expected : rest) {
        // The byte is taken before it is compared, so a mismatch is reported at the wrong byte
        // itself.
        const auto c = next();
        if (!c) throw error(kEofInValue);
        if (*c != static_cast<unsigned char>(expected)) throw error(kExpectedIdent);
    }
}

// True means an item, or a key in an object, comes next; false means the closing bracket is next
// and still has to be taken. The flag first belongs to one container and must start true, because
// only the first item has no comma before it.
bool JsonReader::nextItem(JsonContainer kind, bool& first, bool keep) {
    const bool array = kind == JsonContainer::Array;
    auto c = skipBlanks();
    if (!c) throw peekError(array ? kEofInList : kEofInObject);
    if (*c == closing(kind)) return false;
    if (first) {
        first = false;
        return true;
    }
    if (*c != ',') throw peekError(array ? kExpectedListCommaOrEnd : kExpectedObjectCommaOrEnd);
    ++m_index;
    // Reading "[1,]" stops here with a trailing comma. When skipping, the same text goes on to
    // readToken, which reports an expected value at the bracket.
    if (keep) {
        c = skipBlanks();
        if (!c) throw peekError(kEofInValue);
        if (*c == closing(kind)) throw peekError(kTrailingComma);
    }
    return true;
}

std::string JsonReader::readKey(bool keep) {
    const auto c = skipBlanks();
    if (!c) throw peekError(kEofInObject);
    if (*c != '"') throw peekError(kKeyNotString);
    ++m_index;
    return readString(keep);
}

void JsonReader::readColon() {
    const auto c = skipBlanks();
    if (!c) throw peekError(kEofInObject);
    if (*c != ':') throw peekError(kExpectedColon);
    ++m_index;
}

void JsonReader::close(JsonContainer kind) {
    const bool array = kind == JsonContainer::Array;
    const auto c = skipBlanks();
    if (!c) throw peekError(array ? kEofInList : kEofInObject);
    if (*c == closing(kind)) {
        ++m_index;
        return;
    }
    if (*c == ',') {
        // An object reports the comma itself, while an array looks past it and reports the bracket
        // in "[1,]". In "[1,2]" closed after the first item, the 2 is reported as trailing
        // characters.
        if (!array) throw peekError(kTrailingComma);
        ++m_index;
        if (skipBlanks() == ']') throw peekError(kTrailingComma);
    }
    throw peekError(kTrailingCharacters);
}

void JsonReader::skipValue() {
    struct Open {
        JsonContainer kind;
        bool first;
    };
    // Open containers are held on this stack instead of in recursive calls, so nesting does not
    // use up the call stack. For "[1,{}]" the array is pushed, 1 is read, the object is pushed and
    // popped at its bracket, then the array is popped and the empty stack ends the skip.
    std::vector<Open> open;
    while (true) {
        const JsonToken token = readToken(false);
        if (const auto* kind = std::get_if<JsonContainer>(&token)) {
            enter();
            open.push_back({*kind, true});
        }
        // Close what is complete, up to the container with another item.
        while (true) {
            // Reached at once when the value is a scalar, since nothing was pushed.
            if (open.empty()) return;
            if (nextItem(open.back().kind, open.back().first, false)) break;
            ++m_index;
            open.pop_back();
        }
        // The next readToken expects a value, so in an object the key and colon must be passed
        // first.
        if (open.back().kind == JsonContainer::Object) {
            readKey(false);
            readColon();
        }
    }
}

void JsonReader::expectEnd() {
    if (skipBlanks()) throw peekError(kTrailingCharacters);
}

// ---- strings ----

std::string JsonReader::readString(bool keep) {
    // Starts just after the opening quote. Text is copied in plain runs, each beginning at start,
    // and an escape ends one run and begins the next. When skipping, the result stays empty.
    std::string out;
    std::size_t start = m_index;
    while (true) {
        // Going byte by byte cannot stop inside a multi-byte character, whose bytes are all 0x80
        // or above.
        while (m_index < m_text.size() && !endsRun(static_cast<unsigned char>(m_text[m_index])))
            ++m_index;
        if (m_index == m_text.size()) throw error(kEofInString);
        const auto c = static_cast<unsigned char>(m_text[m_index]);
        if (c == '"') {
            if (keep) out.append(m_text.substr(start, m_index - start));
            ++m_index;
            // Checked once over the whole string, after the closing quote is taken, so the error
            // points at that quote and not at the bad byte.
            if (keep && !isWellFormedUtf8(out)) throw error(kInvalidCodePoint);
            return out;
        }
        if (c == '\\') {
            if (keep) out.append(m_text.substr(start, m_index - start));
            ++m_index;
            readEscape(keep ? &out : nullptr);
            start = m_index;
            continue;
        }
        if (keep) ++m_index;
        throw error(kControlCharacter);
    }
}

// A null out means the string is being skipped: the escape letter and hex digits are still
// checked, but nothing is written.
void JsonReader::readEscape(std::string* out) {
    constexpr std::string_view escapes = "\"\\/bfnrt";
    constexpr std::string_view meanings = "\"\\/\b\f\n\r\t";
    const auto c = next();
    if (!c) throw error(kEofInString);
    // The two tables match by position, so an entry added to one needs its partner at the same
    // index in the other.
    if (const std::size_t i = escapes.find(static_cast<char>(*c)); i != std::string_view::npos) {
        if (out) *out += meanings[i];
        return;
    }
    if (*c != 'u') throw error(kInvalidEscape);
    const std::uint16_t n1 = readHexEscape();
    if (!out) return;
    if (n1 >= 0xDC00 && n1 <= 0xDFFF) throw error(kLoneSurrogate);
    if (n1 < 0xD800 || n1 > 0xDBFF) {
        appendUtf8(*out, n1);
        return;
    }
    for (unsigned char expected : {static_cast<unsigned char>('\\'), static_cast<unsigned char>('u')}) {
        const auto p = next();
        if (!p) throw error(kEofInString);
        if (*p != expected) throw error(kEndOfHexEscape);
    }
    const std::uint16_t n2 = readHexEscape();
    if (n2 < 0xDC00 || n2 > 0xDFFF) throw error(kLoneSurrogate);
    appendUtf8(*out, 0x10000 + ((static_cast<char32_t>(n1) - 0xD800) << 10) + (n2 - 0xDC00));
}

std::uint16_t JsonReader::readHexEscape() {
    if (m_index + 4 > m_text.size()) {
        // With fewer than four bytes left the position moves to the end, so the error is placed
        // there even if one of those bytes is no hex digit.
        m_index = m_text.size();
        throw error(kEofInString);
    }
    std::uint16_t n = 0;
    for (int i = 0; i < 4; ++i) {
        const int v = hexValue(static_cast<unsigned char>(m_text[m_index]));
        ++m_index;
        if (v < 0) throw error(kInvalidEscape);
        // Four digits fill the 16 bits exactly: 00e9 goes through 0, 0, 0xE to 0xE9.
        n = static_cast<std::uint16_t>((n << 4) + v);
    }
    return n;
}

// ---- numbers ----

JsonToken JsonReader::readNumber(bool positive, bool keep) {
    const std::string_view atEnd = keep ? kEofInValue : kInvalidNumber;
    const auto first = next();
    if (!first) throw error(atEnd);
    if (!isDigit(*first)) throw error(kInvalidNumber);
    std::uint64_t significand = *first - '0';
    std::int32_t exponent = 0;
    bool integer = true;
    if (significand == 0) {
        // A leading zero must stand alone, so "01" is rejected while "0.1" and "0e1" go on.
        if (isDigit(peekOrNull())) throw peekError(kInvalidNumber);
    } else {
        // Integer digits past 64 bits only scale the value.
        while (isDigit(peekOrNull())) {
            const std::uint64_t digit = peekOrNull() - '0';
            ++m_index;
            // Once one digit has been left out, later ones must be too, even if they would fit, or
            // the places would shift. 18446744073709551616 becomes 1844674407370955161 with
            // exponent 1.
            if (integer && !overflows(significand, digit)) {
                significand = significand * 10 + digit;
            } else {
                integer = false;
                if (exponent < std::numeric_limits<std::int32_t>::max()) ++exponent;
            }
        }
    }

    if (peekOrNull() == '.') {
        ++m_index;
        bool digits = false;
        bool dropping = false; // fraction digits past 64 bits are dropped
        while (isDigit(peekOrNull())) {
            const std::uint64_t digit = peekOrNull() - '0';
            ++m_index;
            digits = true;
            dropping = dropping || overflows(significand, digit);
            if (!dropping) {
                // Each kept fraction digit lowers the exponent by one: 12.5 becomes 125 with
                // exponent -1.
                significand = significand * 10 + digit;
                --exponent;
            }
        }
        // A kept number has always tested the running exponent, which after more than nineteen integer digits is
        // not quite the same as "no fraction digits".
        const bool missing = keep ? !dropping && exponent == 0 : !digits;
        if (missing) throw peekError(peek() ? kInvalidNumber : atEnd);
        // Set even when the fraction is zero, so 1.0 is a double and not an integer.
        integer = false;
    }

    const unsigned char e = peekOrNull();
    if (e == 'e' || e == 'E') {
        ++m_index;
        integer = false;
        bool positiveExponent = true;
        if (peekOrNull() == '+') {
            ++m_index;
        } else if (peekOrNull() == '-') {
            ++m_index;
            positiveExponent = false;
        }
        const auto c = next();
        if (!c) throw error(atEnd);
        if (!isDigit(*c)) throw error(kInvalidNumber);
        std::int32_t value = *c - '0';
        bool huge = false;
        while (isDigit(peekOrNull())) {
            const std::int32_t digit = peekOrNull() - '0';
            ++m_index;
            constexpr std::int32_t max = std::numeric_limits<std::int32_t>::max();
            if (!huge && value >= max / 10 && (value > max / 10 || digit > max % 10)) {
                // Only a nonzero number with a positive exponent is too large. Zero stays zero at
                // any power, and a hugely negative exponent rounds to zero; for those the
                // remaining digits are still taken, then a zero with the right sign is returned.
                if (keep && significand != 0 && positiveExponent) throw error(kNumberOutOfRange);
                huge = true;
            }
            if (!huge) value = value * 10 + digit;
        }
        if (huge) return positive ? 0.0 : -0.0;
        // Added in 64 bits because the two parts together can pass the 32-bit range. For 12.5e3
        // the sum is -1 + 3 = 2, so the value is 125 times 100.
        const std::int64_t wide = positiveExponent ? std::int64_t{exponent} + value : std::int64_t{exponent} - value;
        exponent = static_cast<std::int32_t>(std::clamp<std::int64_t>(wide, std::numeric_limits<std::int32_t>::min(),
                                                                      std::numeric_limits<std::int32_t>::max()));
    }

    if (!keep) return nullptr;
    if (!integer) return fromParts(positive, significand, exponent);
    if (positive) return significand;
    // The subtraction wraps, and the sign of the result shows whether it fits. 9223372036854775808
    // becomes the smallest int64_t and is kept; 9223372036854775809 wraps to a positive number and
    // becomes a double.
    const auto negated = static_cast<std::int64_t>(0 - significand);
    if (negated >= 0) return -static_cast<double>(significand); // -0, or below the signed range
    return negated;
}

JsonToken JsonReader::fromParts(bool positive, std::uint64_t significand, std::int32_t exponent) const {
    double f = static_cast<double>(significand);
    while (true) {
        // Negating as unsigned is defined even for the smallest int32_t, which has no positive
        // counterpart.
        const std::uint32_t magnitude =
            exponent < 0 ? 0u - static_cast<std::uint32_t>(exponent) : static_cast<std::uint32_t>(exponent);
        if (magnitude < kPow10Count) {
            if (exponent >= 0) {
                f *= kPow10[magnitude];
                if (std::isinf(f)) throw error(kNumberOutOfRange);
            } else {
                // Dividing by a positive power is more exact than multiplying by a rounded
                // fraction such as 0.1: 125 with exponent -1 gives 12.5.
                f /= kPow10[magnitude];
            }
            break;
        }
        // Must come before the range test so that 0e400 is zero and not an error. It also ends the
        // loop as soon as a tiny value has underflowed, instead of counting the exponent up in
        // steps of 308.
        if (f == 0) break;
        if (exponent >= 0) throw error(kNumberOutOfRange);
        // Exponents below -308 are worked off in parts: 12345e-310 is divided by 1e308, then by
        // 1e2 for the remaining -2.
        f /= 1e308;
        exponent += 308;
    }
    return positive ? f : -f;
}

} // namespace orvessa
