#include "SystemCharset.h"

#include "Utf8.h"

#include <climits>
#include <windows.h>

#include <optional>
#include <string>

namespace orvessa {
namespace {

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

} // namespace

std::string decodeWithSystemCharset(std::string_view bytes, const char* charset) {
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

} // namespace orvessa
