/*
 * Turns the bytes of a body into UTF-8 text. decodeBody() takes the charset out of a Content-Type
 * value and passes it to decodeText(), where a byte order mark outranks it. Without a mark the
 * label is looked up in kLabels, and the Kind found there picks a decoder: UTF-8, UTF-16,
 * windows-1252 and x-user-defined have their own, the other charsets go to the system's tables. A
 * header that does not parse and a label that is not in the table both end as UTF-8. Nothing is
 * kept between calls.
 */
#include "TextDecode.h"

#include "Text.h"
#include "Utf8.h"

#include "SystemCharset.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

namespace orvessa {
namespace {

// ---- Content-Type parameters ----

bool isTokenChar(char c) {
    // Unsigned, so that bytes from 0x80 up do not turn negative where char is signed.
    const auto u = static_cast<unsigned char>(c);
    if (u >= '0' && u <= '9') return true;
    // Setting bit 0x20 folds upper case onto lower: 'A' is 0x41 and becomes 0x61, 'a'. Bytes from
    // 0x80 up keep their high bit and stay outside the range.
    if ((u | 0x20) >= 'a' && (u | 0x20) <= 'z') return true;
    // The delimiters of the header (blank, "/", ";", "=" and the quote) are absent from this set,
    // which is what makes token() stop at them.
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// ---- encodings ----

enum class Kind { Utf8, Utf16Le, Utf16Be, Windows1252, UserDefined, Replacement, Iconv };

// iconvName is null for every kind but Iconv. It points at a string literal, so copies of an
// Encoding may outlive the lookup.
struct Encoding {
    Kind kind;
    const char* iconvName = nullptr; // for Kind::Iconv
};

// One spelling of a charset name. Names stand here without surrounding blanks, because the lookup
// trims only the label it is given.
struct Label {
    std::string_view name;
    Encoding encoding;
};

constexpr Encoding enc(Kind k) {
    return Encoding{k, nullptr};
}
// The name reaches decodeWithSystemCharset() as it is written here. The Windows implementation
// compares it exactly, case included, with its own list of code pages; a name added here and not
// there decodes as UTF-8 on Windows.
constexpr Encoding viaIconv(const char* name) {
    return Encoding{Kind::Iconv, name};
}

// The label table of the WHATWG Encoding Standard; servers name their charsets this way in practice.
// Latin-1 and ASCII labels mean windows-1252 there, and the gbk labels the GB18030 decoder.
constexpr Label kLabels[] = {
    {"unicode-1-1-utf-8", enc(Kind::Utf8)},
    {"unicode11utf8", enc(Kind::Utf8)},
    {"unicode20utf8", enc(Kind::Utf8)},
    {"utf-8", enc(Kind::Utf8)},
    {"utf8", enc(Kind::Utf8)},
    {"x-unicode20utf8", enc(Kind::Utf8)},
    {"866", viaIconv("IBM866")},
    {"cp866", viaIconv("IBM866")},
    {"csibm866", viaIconv("IBM866")},
    {"ibm866", viaIconv("IBM866")},
    {"csisolatin2", viaIconv("ISO-8859-2")},
    {"iso-8859-2", viaIconv("ISO-8859-2")},
    {"iso-ir-101", viaIconv("ISO-8859-2")},
    {"iso8859-2", viaIconv("ISO-8859-2")},
    {"iso88592", viaIconv("ISO-8859-2")},
    {"iso_8859-2", viaIconv("ISO-8859-2")},
    {"iso_8859-2:1987", viaIconv("ISO-8859-2")},
    {"l2", viaIconv("ISO-8859-2")},
    {"latin2", viaIconv("ISO-8859-2")},
    {"csisolatin3", viaIconv("ISO-8859-3")},
    {"iso-8859-3", viaIconv("ISO-8859-3")},
    {"iso-ir-109", viaIconv("ISO-8859-3")},
    {"iso8859-3", viaIconv("ISO-8859-3")},
    {"iso88593", viaIconv("ISO-8859-3")},
    {"iso_8859-3", viaIconv("ISO-8859-3")},
    {"iso_8859-3:1988", viaIconv("ISO-8859-3")},
    {"l3", viaIconv("ISO-8859-3")},
    {"latin3", viaIconv("ISO-8859-3")},
    {"csisolatin4", viaIconv("ISO-8859-4")},
    {"iso-8859-4", viaIconv("ISO-8859-4")},
    {"iso-ir-110", viaIconv("ISO-8859-4")},
    {"iso8859-4", viaIconv("ISO-8859-4")},
    {"iso88594", viaIconv("ISO-8859-4")},
    {"iso_8859-4", viaIconv("ISO-8859-4")},
    {"iso_8859-4:1988", viaIconv("ISO-8859-4")},
    {"l4", viaIconv("ISO-8859-4")},
    {"latin4", viaIconv("ISO-8859-4")},
    {"csisolatincyrillic", viaIconv("ISO-8859-5")},
    {"cyrillic", viaIconv("ISO-8859-5")},
    {"iso-8859-5", viaIconv("ISO-8859-5")},
    {"iso-ir-144", viaIconv("ISO-8859-5")},
    {"iso8859-5", viaIconv("ISO-8859-5")},
    {"iso88595", viaIconv("ISO-8859-5")},
    {"iso_8859-5", viaIconv("ISO-8859-5")},
    {"iso_8859-5:1988", viaIconv("ISO-8859-5")},
    {"arabic", viaIconv("ISO-8859-6")},
    {"asmo-708", viaIconv("ISO-8859-6")},
    {"csiso88596e", viaIconv("ISO-8859-6")},
    {"csiso88596i", viaIconv("ISO-8859-6")},
    {"csisolatinarabic", viaIconv("ISO-8859-6")},
    {"ecma-114", viaIconv("ISO-8859-6")},
    {"iso-8859-6", viaIconv("ISO-8859-6")},
    {"iso-8859-6-e", viaIconv("ISO-8859-6")},
    {"iso-8859-6-i", viaIconv("ISO-8859-6")},
    {"iso-ir-127", viaIconv("ISO-8859-6")},
    {"iso8859-6", viaIconv("ISO-8859-6")},
    {"iso88596", viaIconv("ISO-8859-6")},
    {"iso_8859-6", viaIconv("ISO-8859-6")},
    {"iso_8859-6:1987", viaIconv("ISO-8859-6")},
    {"csisolatingreek", viaIconv("ISO-8859-7")},
    {"ecma-118", viaIconv("ISO-8859-7")},
    {"elot_928", viaIconv("ISO-8859-7")},
    {"greek", viaIconv("ISO-8859-7")},
    {"greek8", viaIconv("ISO-8859-7")},
    {"iso-8859-7", viaIconv("ISO-8859-7")},
    {"iso-ir-126", viaIconv("ISO-8859-7")},
    {"iso8859-7", viaIconv("ISO-8859-7")},
    {"iso88597", viaIconv("ISO-8859-7")},
    {"iso_8859-7", viaIconv("ISO-8859-7")},
    {"iso_8859-7:1987", viaIconv("ISO-8859-7")},
    {"sun_eu_greek", viaIconv("ISO-8859-7")},
    {"csiso88598e", viaIconv("ISO-8859-8")},
    {"csisolatinhebrew", viaIconv("ISO-8859-8")},
    {"hebrew", viaIconv("ISO-8859-8")},
    {"iso-8859-8", viaIconv("ISO-8859-8")},
    {"iso-8859-8-e", viaIconv("ISO-8859-8")},
    {"iso-ir-138", viaIconv("ISO-8859-8")},
    {"iso8859-8", viaIconv("ISO-8859-8")},
    {"iso88598", viaIconv("ISO-8859-8")},
    {"iso_8859-8", viaIconv("ISO-8859-8")},
    {"iso_8859-8:1988", viaIconv("ISO-8859-8")},
    {"visual", viaIconv("ISO-8859-8")},
    {"csiso88598i", viaIconv("ISO-8859-8")},
    {"iso-8859-8-i", viaIconv("ISO-8859-8")},
    {"logical", viaIconv("ISO-8859-8")},
    {"csisolatin6", viaIconv("ISO-8859-10")},
    {"iso-8859-10", viaIconv("ISO-8859-10")},
    {"iso-ir-157", viaIconv("ISO-8859-10")},
    {"iso8859-10", viaIconv("ISO-8859-10")},
    {"iso885910", viaIconv("ISO-8859-10")},
    {"l6", viaIconv("ISO-8859-10")},
    {"latin6", viaIconv("ISO-8859-10")},
    {"iso-8859-13", viaIconv("ISO-8859-13")},
    {"iso8859-13", viaIconv("ISO-8859-13")},
    {"iso885913", viaIconv("ISO-8859-13")},
    {"iso-8859-14", viaIconv("ISO-8859-14")},
    {"iso8859-14", viaIconv("ISO-8859-14")},
    {"iso885914", viaIconv("ISO-8859-14")},
    {"csisolatin9", viaIconv("ISO-8859-15")},
    {"iso-8859-15", viaIconv("ISO-8859-15")},
    {"iso8859-15", viaIconv("ISO-8859-15")},
    {"iso885915", viaIconv("ISO-8859-15")},
    {"iso_8859-15", viaIconv("ISO-8859-15")},
    {"l9", viaIconv("ISO-8859-15")},
    {"iso-8859-16", viaIconv("ISO-8859-16")},
    {"cskoi8r", viaIconv("KOI8-R")},
    {"koi", viaIconv("KOI8-R")},
    {"koi8", viaIconv("KOI8-R")},
    {"koi8-r", viaIconv("KOI8-R")},
    {"koi8_r", viaIconv("KOI8-R")},
    {"koi8-ru", viaIconv("KOI8-U")},
    {"koi8-u", viaIconv("KOI8-U")},
    {"csmacintosh", viaIconv("MACINTOSH")},
    {"mac", viaIconv("MACINTOSH")},
    {"macintosh", viaIconv("MACINTOSH")},
    {"x-mac-roman", viaIconv("MACINTOSH")},
    {"dos-874", viaIconv("CP874")},
    {"iso-8859-11", viaIconv("CP874")},
    {"iso8859-11", viaIconv("CP874")},
    {"iso885911", viaIconv("CP874")},
    {"tis-620", viaIconv("CP874")},
    {"windows-874", viaIconv("CP874")},
    {"cp1250", viaIconv("CP1250")},
    {"windows-1250", viaIconv("CP1250")},
    {"x-cp1250", viaIconv("CP1250")},
    {"cp1251", viaIconv("CP1251")},
    {"windows-1251", viaIconv("CP1251")},
    {"x-cp1251", viaIconv("CP1251")},
    {"ansi_x3.4-1968", enc(Kind::Windows1252)},
    {"ascii", enc(Kind::Windows1252)},
    {"cp1252", enc(Kind::Windows1252)},
    {"cp819", enc(Kind::Windows1252)},
    {"csisolatin1", enc(Kind::Windows1252)},
    {"ibm819", enc(Kind::Windows1252)},
    {"iso-8859-1", enc(Kind::Windows1252)},
    {"iso-ir-100", enc(Kind::Windows1252)},
    {"iso8859-1", enc(Kind::Windows1252)},
    {"iso88591", enc(Kind::Windows1252)},
    {"iso_8859-1", enc(Kind::Windows1252)},
    {"iso_8859-1:1987", enc(Kind::Windows1252)},
    {"l1", enc(Kind::Windows1252)},
    {"latin1", enc(Kind::Windows1252)},
    {"us-ascii", enc(Kind::Windows1252)},
    {"windows-1252", enc(Kind::Windows1252)},
    {"x-cp1252", enc(Kind::Windows1252)},
    {"cp1253", viaIconv("CP1253")},
    {"windows-1253", viaIconv("CP1253")},
    {"x-cp1253", viaIconv("CP1253")},
    {"cp1254", viaIconv("CP1254")},
    {"csisolatin5", viaIconv("CP1254")},
    {"iso-8859-9", viaIconv("CP1254")},
    {"iso-ir-148", viaIconv("CP1254")},
    {"iso8859-9", viaIconv("CP1254")},
    {"iso88599", viaIconv("CP1254")},
    {"iso_8859-9", viaIconv("CP1254")},
    {"iso_8859-9:1989", viaIconv("CP1254")},
    {"l5", viaIconv("CP1254")},
    {"latin5", viaIconv("CP1254")},
    {"windows-1254", viaIconv("CP1254")},
    {"x-cp1254", viaIconv("CP1254")},
    {"cp1255", viaIconv("CP1255")},
    {"windows-1255", viaIconv("CP1255")},
    {"x-cp1255", viaIconv("CP1255")},
    {"cp1256", viaIconv("CP1256")},
    {"windows-1256", viaIconv("CP1256")},
    {"x-cp1256", viaIconv("CP1256")},
    {"cp1257", viaIconv("CP1257")},
    {"windows-1257", viaIconv("CP1257")},
    {"x-cp1257", viaIconv("CP1257")},
    {"cp1258", viaIconv("CP1258")},
    {"windows-1258", viaIconv("CP1258")},
    {"x-cp1258", viaIconv("CP1258")},
    {"x-mac-cyrillic", viaIconv("MAC-CYRILLIC")},
    {"x-mac-ukrainian", viaIconv("MAC-CYRILLIC")},
    {"chinese", viaIconv("GB18030")},
    {"csgb2312", viaIconv("GB18030")},
    {"csiso58gb231280", viaIconv("GB18030")},
    {"gb2312", viaIconv("GB18030")},
    {"gb_2312", viaIconv("GB18030")},
    {"gb_2312-80", viaIconv("GB18030")},
    {"gbk", viaIconv("GB18030")},
    {"iso-ir-58", viaIconv("GB18030")},
    {"x-gbk", viaIconv("GB18030")},
    {"gb18030", viaIconv("GB18030")},
    {"big5", viaIconv("BIG5-HKSCS")},
    {"big5-hkscs", viaIconv("BIG5-HKSCS")},
    {"cn-big5", viaIconv("BIG5-HKSCS")},
    {"csbig5", viaIconv("BIG5-HKSCS")},
    {"x-x-big5", viaIconv("BIG5-HKSCS")},
    {"cseucpkdfmtjapanese", viaIconv("EUC-JP")},
    {"euc-jp", viaIconv("EUC-JP")},
    {"x-euc-jp", viaIconv("EUC-JP")},
    {"csiso2022jp", viaIconv("ISO-2022-JP")},
    {"iso-2022-jp", viaIconv("ISO-2022-JP")},
    {"csshiftjis", viaIconv("CP932")},
    {"ms932", viaIconv("CP932")},
    {"ms_kanji", viaIconv("CP932")},
    {"shift-jis", viaIconv("CP932")},
    {"shift_jis", viaIconv("CP932")},
    {"sjis", viaIconv("CP932")},
    {"windows-31j", viaIconv("CP932")},
    {"x-sjis", viaIconv("CP932")},
    {"cseuckr", viaIconv("CP949")},
    {"csksc56011987", viaIconv("CP949")},
    {"euc-kr", viaIconv("CP949")},
    {"iso-ir-149", viaIconv("CP949")},
    {"korean", viaIconv("CP949")},
    {"ks_c_5601-1987", viaIconv("CP949")},
    {"ks_c_5601-1989", viaIconv("CP949")},
    {"ksc5601", viaIconv("CP949")},
    {"ksc_5601", viaIconv("CP949")},
    {"windows-949", viaIconv("CP949")},
    {"csiso2022kr", enc(Kind::Replacement)},
    {"hz-gb-2312", enc(Kind::Replacement)},
    {"iso-2022-cn", enc(Kind::Replacement)},
    {"iso-2022-cn-ext", enc(Kind::Replacement)},
    {"iso-2022-kr", enc(Kind::Replacement)},
    {"replacement", enc(Kind::Replacement)},
    {"unicodefffe", enc(Kind::Utf16Be)},
    {"utf-16be", enc(Kind::Utf16Be)},
    {"csunicode", enc(Kind::Utf16Le)},
    {"iso-10646-ucs-2", enc(Kind::Utf16Le)},
    {"ucs-2", enc(Kind::Utf16Le)},
    {"unicode", enc(Kind::Utf16Le)},
    {"unicodefeff", enc(Kind::Utf16Le)},
    {"utf-16", enc(Kind::Utf16Le)},
    {"utf-16le", enc(Kind::Utf16Le)},
    {"x-user-defined", enc(Kind::UserDefined)},
};

// Trims the label, then takes the first entry equal to it but for ASCII case: " GBK " is found as
// "gbk" and gives GB18030. An empty or blank label matches no entry and gives nullopt.
std::optional<Encoding> encodingForLabel(std::string_view label) {
    // Written out instead of using isspace(), whose answer depends on the locale and which also
    // accepts a vertical tab.
    auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
    while (!label.empty() && isBlank(label.front()))
        label.remove_prefix(1);
    while (!label.empty() && isBlank(label.back()))
        label.remove_suffix(1);
    for (const Label& l : kLabels)
        if (equalsIgnoringAsciiCase(l.name, label)) return l.encoding;
    return std::nullopt;
}

// A lone last byte is malformed: one more U+FFFD.
std::string decodeUtf16(std::string_view bytes, ByteOrder order) {
    // The order comes from the byte order mark, already cut off by decodeText(), or else from the
    // label.
    std::string out = utf16ToUtf8(bytes, order);
    if (bytes.size() % 2 != 0) out += kReplacementCharacter;
    return out;
}

// Only 0x80 to 0x9F need the table; any other byte is its own code point. Byte 0x80 takes
// kHigh[0], U+20AC, while 0xE9 becomes U+00E9. Every byte has a result, so this decoder adds no
// U+FFFD. Entries such as 0x0081 map a byte to the control character of the same number.
std::string decodeWindows1252(std::string_view bytes) {
    static constexpr char16_t kHigh[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                           0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                           0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                           0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
    std::string out;
    // An estimate, not a limit: U+20AC takes three bytes in UTF-8, and the string grows if many
    // such characters come.
    out.reserve(bytes.size() * 2);
    for (char c : bytes) {
        // A signed char would make 0xE9 negative, and both the range test and the code point would
        // be wrong.
        const auto b = static_cast<unsigned char>(c);
        appendUtf8(out, (b >= 0x80 && b < 0xA0) ? kHigh[b - 0x80] : b);
    }
    return out;
}

// ASCII stays as it is and the upper half moves into the private use area: 0x80 becomes U+F780 and
// 0xFF becomes U+F7FF. No two bytes share a code point, so the original bytes can be worked out
// from the text.
std::string decodeUserDefined(std::string_view bytes) {
    std::string out;
    // Three bytes is the most one input byte can need here, as U+F780 to U+F7FF take three each in
    // UTF-8.
    out.reserve(bytes.size() * 3);
    for (char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        appendUtf8(out, b < 0x80 ? b : 0xF780 + (b - 0x80));
    }
    return out;
}

} // namespace

// Reads type "/" subtype and then the parameters, strictly: a syntax error anywhere gives an empty
// result, even after a charset was read. "text/html; charset=gbk; x" names no charset, because x
// has no "=". The value comes back as written, without a check that the charset is known.
std::string charsetFromContentType(std::string_view value) {
    // A header value the HTTP library could not show as text names no charset.
    for (char c : value) {
        const auto u = static_cast<unsigned char>(c);
        // Tab passes because skipBlanks() accepts it between parts. The check covers the whole
        // value, so a byte from 0x7F up inside a quoted parameter also rejects it.
        if ((u < 0x20 && u != '\t') || u >= 0x7F) return {};
    }
    // The one read position, shared by both lambdas through their reference captures. It only
    // moves forward, and each read is preceded by a check against the size.
    std::size_t i = 0;
    auto skipBlanks = [&] {
        while (i < value.size() && (value[i] == ' ' || value[i] == '\t'))
            ++i;
    };
    // Leaves i on the first character that is not part of the token. The result is empty when
    // there is no token character at i, which the callers treat as a syntax error.
    auto token = [&]() -> std::string_view {
        const std::size_t start = i;
        while (i < value.size() && isTokenChar(value[i]))
            ++i;
        return value.substr(start, i - start);
    };

    skipBlanks();
    if (token().empty()) return {};
    // No blanks are skipped around the slash, so "text /html" is rejected.
    if (i >= value.size() || value[i] != '/') return {};
    ++i;
    if (token().empty()) return {};

    std::string charset;
    // Each round reads one parameter and starts either at the end of the value, the normal way
    // out, or at a ";".
    while (true) {
        skipBlanks();
        if (i >= value.size()) break;
        // Also catches leftovers behind the previous value: in "charset=gbk big5" the b stands
        // where a ";" is due.
        if (value[i] != ';') return {};
        ++i;
        skipBlanks();
        if (i >= value.size()) break; // a trailing ";" is tolerated
        const std::string_view name = token();
        // The "=" must follow the name directly, so "charset =gbk" is rejected. An empty name
        // covers a doubled ";".
        if (name.empty() || i >= value.size() || value[i] != '=') return {};
        ++i;
        std::string paramValue;
        // The quoted form may hold characters a token cannot, such as ";" or a blank.
        if (i < value.size() && value[i] == '"') {
            ++i;
            bool closed = false;
            while (i < value.size()) {
                const char c = value[i++];
                if (c == '"') {
                    closed = true;
                    break;
                }
                // A backslash stands for the character after it, so an escaped quote does not end
                // the string, and "gb\k" in quotes reads as gbk. A backslash that ends the whole
                // value is kept, but the string is then unclosed and rejected below.
                if (c == '\\' && i < value.size()) {
                    paramValue += value[i++];
                } else {
                    paramValue += c;
                }
            }
            if (!closed) return {};
        } else {
            paramValue = std::string(token());
            // "charset=" with nothing behind it is an error, while an empty quoted string is
            // accepted as an empty value.
            if (paramValue.empty()) return {};
        }
        // The first charset that is not empty wins: "charset=gbk; charset=utf-8" gives gbk. Later
        // parameters are still parsed, since an error in them voids the result.
        if (charset.empty() && equalsIgnoringAsciiCase(name, "charset")) charset = std::move(paramValue);
    }
    return charset;
}

// The marks are tested before the label is looked at, so a body starting with FF FE is read as
// UTF-16 even if the label says gbk. The mark itself is dropped from the text: FF FE 41 00 gives
// "A".
std::string decodeText(std::string_view bytes, std::string_view charsetLabel) {
    if (bytes.starts_with("\xEF\xBB\xBF")) return decodeUtf8(bytes.substr(3));
    if (bytes.starts_with("\xFF\xFE")) return decodeUtf16(bytes.substr(2), ByteOrder::LittleEndian);
    if (bytes.starts_with("\xFE\xFF")) return decodeUtf16(bytes.substr(2), ByteOrder::BigEndian);

    // An empty label, as charsetFromContentType() returns for a header without a usable charset,
    // takes the UTF-8 fallback too.
    const Encoding encoding = encodingForLabel(charsetLabel).value_or(enc(Kind::Utf8));
    // There is no default case, so compilers that warn about unhandled enumerators can point here
    // when a Kind is added.
    switch (encoding.kind) {
    case Kind::Utf8:
        return decodeUtf8(bytes);
    case Kind::Utf16Le:
        return decodeUtf16(bytes, ByteOrder::LittleEndian);
    case Kind::Utf16Be:
        return decodeUtf16(bytes, ByteOrder::BigEndian);
    case Kind::Windows1252:
        return decodeWindows1252(bytes);
    case Kind::UserDefined:
        return decodeUserDefined(bytes);
    case Kind::Replacement:
        // The bytes are not decoded at all: a body of any length becomes a single U+FFFD, and an
        // empty one stays empty.
        return bytes.empty() ? std::string() : std::string(kReplacementCharacter);
    case Kind::Iconv:
        // iconvName is set here, because the table makes Kind::Iconv entries through viaIconv()
        // alone.
        return decodeWithSystemCharset(bytes, encoding.iconvName);
    }
    // Reached only if kind holds a value outside the enumerators; it also gives every path a
    // return.
    return decodeUtf8(bytes);
}

// contentType is the whole header value, not a bare label: "gbk" alone fails at the missing slash,
// and the body is then read as UTF-8 unless it starts with a mark. Callers that hold just a label
// need decodeText().
std::string decodeBody(std::string_view bytes, std::string_view contentType) {
    return decodeText(bytes, charsetFromContentType(contentType));
}

} // namespace orvessa
