#include "TextDecode.h"

#include "Text.h"
#include "Utf8.h"

#ifdef _WIN32
#include <climits>
#include <windows.h>
#else
#include <iconv.h>
#endif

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
    const auto u = static_cast<unsigned char>(c);
    if (u >= '0' && u <= '9') return true;
    if ((u | 0x20) >= 'a' && (u | 0x20) <= 'z') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// ---- encodings ----

enum class Kind { Utf8, Utf16Le, Utf16Be, Windows1252, UserDefined, Replacement, Iconv };

struct Encoding {
    Kind kind;
    const char* iconvName = nullptr; // for Kind::Iconv
};

struct Label {
    std::string_view name;
    Encoding encoding;
};

constexpr Encoding enc(Kind k) {
    return Encoding{k, nullptr};
}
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

std::optional<Encoding> encodingForLabel(std::string_view label) {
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
    std::string out = utf16ToUtf8(bytes, order);
    if (bytes.size() % 2 != 0) out += kReplacementCharacter;
    return out;
}

std::string decodeWindows1252(std::string_view bytes) {
    static constexpr char16_t kHigh[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                           0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                           0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                           0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        appendUtf8(out, (b >= 0x80 && b < 0xA0) ? kHigh[b - 0x80] : b);
    }
    return out;
}

std::string decodeUserDefined(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 3);
    for (char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        appendUtf8(out, b < 0x80 ? b : 0xF780 + (b - 0x80));
    }
    return out;
}

#ifdef _WIN32
// Windows has no iconv (and the LGPL library is not linked in): the system's own tables, by explicit code page
// (never the machine's ANSI page). Malformed bytes become U+FFFD as the system decides, which may group a malformed
// multi-byte sequence differently from iconv.
UINT codePageFor(std::string_view name) {
    struct Entry {
        std::string_view name;
        UINT codePage;
    };
    static constexpr Entry kPages[] = {
        {"BIG5-HKSCS", 950},    {"CP1250", 1250},      {"CP1251", 1251},      {"CP1253", 1253},
        {"CP1254", 1254},       {"CP1255", 1255},      {"CP1256", 1256},      {"CP1257", 1257},
        {"CP1258", 1258},       {"CP874", 874},        {"CP932", 932},        {"CP949", 949},
        {"EUC-JP", 20932},      {"GB18030", 54936},    {"IBM866", 866},       {"ISO-2022-JP", 50220},
        {"ISO-8859-2", 28592},  {"ISO-8859-3", 28593}, {"ISO-8859-4", 28594}, {"ISO-8859-5", 28595},
        {"ISO-8859-6", 28596},  {"ISO-8859-7", 28597}, {"ISO-8859-8", 28598}, {"ISO-8859-13", 28603},
        {"ISO-8859-15", 28605}, {"KOI8-R", 20866},     {"KOI8-U", 21866},     {"MAC-CYRILLIC", 10007},
        {"MACINTOSH", 10000},
    };
    for (const Entry& entry : kPages) {
        if (entry.name == name) return entry.codePage;
    }
    return 0; // ISO-8859-10, -14 and -16 have no Windows code page
}

// UTF-16 from the system's table, whole; nullopt when a byte does not fit it.
std::optional<std::wstring> convertStrict(std::string_view bytes, UINT codePage) {
    const int inSize = static_cast<int>(bytes.size());
    const int wideSize = ::MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, bytes.data(), inSize, nullptr, 0);
    if (wideSize <= 0) return std::nullopt;
    std::wstring wide(static_cast<std::size_t>(wideSize), L'\0');
    ::MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, bytes.data(), inSize, wide.data(), wideSize);
    return wide;
}

// The multi-byte pages one character at a time, as the iconv decoder does on Linux: a malformed byte becomes one
// U+FFFD and reading goes on at the next byte; a sequence cut off by the end becomes one U+FFFD.
std::wstring convertLeniently(std::string_view bytes, UINT codePage, bool gb) {
    std::wstring out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    const auto take = [&](std::size_t n) {
        if (i + n > bytes.size()) return false;
        std::optional<std::wstring> one = convertStrict(bytes.substr(i, n), codePage);
        if (!one) return false;
        out += *one;
        i += n;
        return true;
    };
    while (i < bytes.size()) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        if (byte < 0x80) {
            out += static_cast<wchar_t>(byte);
            ++i;
            continue;
        }
        const bool fourBytes = codePage == 54936 && i + 1 < bytes.size() && bytes[i + 1] >= '0' && bytes[i + 1] <= '9';
        if (take(fourBytes ? 4 : 2) || take(1)) continue;
        if (i + 1 == bytes.size() && ::IsDBCSLeadByteEx(codePage, byte)) {
            out += L'\xFFFD';
            break;
        }
        out += gb && byte == 0x80 ? L'\x20AC' : L'\xFFFD'; // the single-byte euro sign that GBK servers send
        ++i;
    }
    return out;
}

std::string decodeWithIconv(std::string_view bytes, const char* charset) {
    UINT codePage = codePageFor(charset);
    const bool gb = codePage == 54936;
    // Wine has no table for GB18030; its two-byte part, all that GBK servers send, is code page 936.
    if (gb && !::IsValidCodePage(codePage)) codePage = 936;
    if (codePage == 0 || !::IsValidCodePage(codePage)) return decodeUtf8(bytes); // the system lacks this table
    if (bytes.empty()) return {};
    if (bytes.size() > static_cast<std::size_t>(INT_MAX / 2)) return decodeUtf8(bytes);

    std::optional<std::wstring> wide = convertStrict(bytes, codePage);
    if (!wide) {
        CPINFO info{};
        const bool multiByte = ::GetCPInfo(codePage, &info) && info.MaxCharSize > 1 && codePage != 50220;
        if (multiByte) {
            wide = convertLeniently(bytes, codePage, gb);
        } else {
            // Single-byte pages (and the stateful ISO-2022-JP): the system's own replacement.
            const int inSize = static_cast<int>(bytes.size());
            const int wideSize = ::MultiByteToWideChar(codePage, 0, bytes.data(), inSize, nullptr, 0);
            if (wideSize <= 0) return decodeUtf8(bytes);
            wide.emplace(static_cast<std::size_t>(wideSize), L'\0');
            ::MultiByteToWideChar(codePage, 0, bytes.data(), inSize, wide->data(), wideSize);
        }
    }
    const int wideSize = static_cast<int>(wide->size());
    const int outSize = ::WideCharToMultiByte(CP_UTF8, 0, wide->data(), wideSize, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(outSize > 0 ? outSize : 0), '\0');
    if (outSize > 0) ::WideCharToMultiByte(CP_UTF8, 0, wide->data(), wideSize, out.data(), outSize, nullptr, nullptr);
    // Unpaired surrogates are impossible from these tables; the result is still checked as UTF-8 on the way out.
    return decodeUtf8(out);
}

#else
struct IconvCloser {
    void operator()(iconv_t cd) const noexcept { iconv_close(cd); }
};
using IconvHandle = std::unique_ptr<std::remove_pointer_t<iconv_t>, IconvCloser>;

std::string decodeWithIconv(std::string_view bytes, const char* charset) {
    iconv_t raw = iconv_open("UTF-8", charset);
    // (iconv_t)-1 is how iconv_open reports a table the C library lacks.
    if (raw == reinterpret_cast<iconv_t>(-1)) return decodeUtf8(bytes); // NOLINT(performance-no-int-to-ptr)
    IconvHandle cd(raw);
    const bool gb18030 = std::string_view(charset) == "GB18030";

    std::string out;
    out.reserve(bytes.size() * 2);
    std::array<char, 4096> buffer{};
    char* in = const_cast<char*>(bytes.data());
    std::size_t inLeft = bytes.size();
    auto flush = [&](char* outPtr) { out.append(buffer.data(), static_cast<std::size_t>(outPtr - buffer.data())); };

    while (inLeft > 0) {
        char* outPtr = buffer.data();
        std::size_t outLeft = buffer.size();
        const std::size_t rc = iconv(cd.get(), &in, &inLeft, &outPtr, &outLeft);
        const int err = errno;
        flush(outPtr);
        if (rc != static_cast<std::size_t>(-1)) break;
        if (err == E2BIG) continue;
        if (err == EINVAL) { // a sequence cut off by the end of the input
            out += kReplacementCharacter;
            break;
        }
        // EILSEQ (or anything else): one byte is malformed; replace it and go on after it.
        if (gb18030 && static_cast<unsigned char>(*in) == 0x80) {
            out += "\xE2\x82\xAC"; // the single-byte euro sign that GBK servers send
        } else {
            out += kReplacementCharacter;
        }
        ++in;
        --inLeft;
    }
    char* outPtr = buffer.data();
    std::size_t outLeft = buffer.size();
    iconv(cd.get(), nullptr, nullptr, &outPtr, &outLeft); // the shift state's closing bytes
    flush(outPtr);
    return out;
}

#endif

} // namespace

std::string charsetFromContentType(std::string_view value) {
    // A header value the HTTP library could not show as text names no charset.
    for (char c : value) {
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && u != '\t') || u >= 0x7F) return {};
    }
    std::size_t i = 0;
    auto skipBlanks = [&] {
        while (i < value.size() && (value[i] == ' ' || value[i] == '\t'))
            ++i;
    };
    auto token = [&]() -> std::string_view {
        const std::size_t start = i;
        while (i < value.size() && isTokenChar(value[i]))
            ++i;
        return value.substr(start, i - start);
    };

    skipBlanks();
    if (token().empty()) return {};
    if (i >= value.size() || value[i] != '/') return {};
    ++i;
    if (token().empty()) return {};

    std::string charset;
    while (true) {
        skipBlanks();
        if (i >= value.size()) break;
        if (value[i] != ';') return {};
        ++i;
        skipBlanks();
        if (i >= value.size()) break; // a trailing ";" is tolerated
        const std::string_view name = token();
        if (name.empty() || i >= value.size() || value[i] != '=') return {};
        ++i;
        std::string paramValue;
        if (i < value.size() && value[i] == '"') {
            ++i;
            bool closed = false;
            while (i < value.size()) {
                const char c = value[i++];
                if (c == '"') {
                    closed = true;
                    break;
                }
                if (c == '\\' && i < value.size()) {
                    paramValue += value[i++];
                } else {
                    paramValue += c;
                }
            }
            if (!closed) return {};
        } else {
            paramValue = std::string(token());
            if (paramValue.empty()) return {};
        }
        if (charset.empty() && equalsIgnoringAsciiCase(name, "charset")) charset = std::move(paramValue);
    }
    return charset;
}

std::string decodeText(std::string_view bytes, std::string_view charsetLabel) {
    if (bytes.starts_with("\xEF\xBB\xBF")) return decodeUtf8(bytes.substr(3));
    if (bytes.starts_with("\xFF\xFE")) return decodeUtf16(bytes.substr(2), ByteOrder::LittleEndian);
    if (bytes.starts_with("\xFE\xFF")) return decodeUtf16(bytes.substr(2), ByteOrder::BigEndian);

    const Encoding encoding = encodingForLabel(charsetLabel).value_or(enc(Kind::Utf8));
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
        return bytes.empty() ? std::string() : std::string(kReplacementCharacter);
    case Kind::Iconv:
        return decodeWithIconv(bytes, encoding.iconvName);
    }
    return decodeUtf8(bytes);
}

std::string decodeBody(std::string_view bytes, std::string_view contentType) {
    return decodeText(bytes, charsetFromContentType(contentType));
}

} // namespace orvessa
