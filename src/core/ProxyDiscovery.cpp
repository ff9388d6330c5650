/*
 * Finds the address of a proxy for HTTPS, first in the current user's Windows settings and then in
 * environment variables. Reading from the system is kept apart from judging what was read:
 * proxyFromRegistry fetches two raw values and hands them to proxyFromRegistryValues, and
 * proxyFromEnv takes its reader as a parameter. Both paths on Windows turn UTF-16 into UTF-8
 * through utf16LeToUtf8. The registry path gives either an address or a reason for having none,
 * and findHttpsProxy moves on to the environment when there is no address.
 */
#include "ProxyDiscovery.h"
#include "Records.h"
#include "Utf8.h"

#include <cstdlib>
#include <memory>
#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

namespace orvessa {
namespace {

constexpr std::string_view kOpenFailed = "打开注册表失败: ";
constexpr std::string_view kNotEnabled = "代理未启用";
constexpr std::string_view kNoAddress = "无代理地址";
constexpr std::string_view kNoHttpsEntry = "未找到 HTTPS 代理";

// The UTF-8 forms of the characters with the White_Space property.
constexpr std::string_view kWhiteSpace[] = {
    "\t", "\n", "\v", "\f", "\r", " ",
    "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
    "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

// Gives the byte length of one white space character at the start, or 0 if there is none. A
// no-break space, for example, gives 2. The 0 is what ends the loop in trimUnicodeWhiteSpace.
std::size_t whiteSpaceAtStart(std::string_view s) {
    for (std::string_view ws : kWhiteSpace)
        if (s.starts_with(ws)) return ws.size();
    return 0;
}

std::size_t whiteSpaceAtEnd(std::string_view s) {
    for (std::string_view ws : kWhiteSpace)
        if (s.ends_with(ws)) return ws.size();
    return 0;
}

// Accepts a 32-bit number in either byte order: 01 00 00 00 as kDword and 00 00 00 01 as
// kDwordBigEndian both give 1. A missing value, another type or another size counts as switched
// off.
bool proxyEnabled(const std::optional<RegistryValue>& value) {
    if (!value || value->data.size() != 4) return false;
    const auto& d = value->data;
    std::uint32_t number = 0;
    if (value->type == regtype::kDword) {
        // The top byte is widened to unsigned before the shift; as a promoted int, a byte of 0x80
        // or more would be shifted into the sign bit.
        number = d[0] | (d[1] << 8) | (d[2] << 16) | (static_cast<std::uint32_t>(d[3]) << 24);
    } else if (value->type == regtype::kDwordBigEndian) {
        number = (static_cast<std::uint32_t>(d[0]) << 24) | (d[1] << 16) | (d[2] << 8) | d[3];
    } else {
        return false;
    }
    return number != 0;
}

std::optional<std::string> proxyServerText(const std::optional<RegistryValue>& value) {
    if (!value) return std::nullopt;
    if (value->type != regtype::kSz && value->type != regtype::kExpandSz && value->type != regtype::kMultiSz)
        return std::nullopt;
    std::string text = utf16LeToUtf8(value->data);
    while (!text.empty() && text.back() == '\0') text.pop_back();
    // The zeros at the end are gone by now, so just the separators between strings become line
    // breaks: "a\0b\0\0" turns into "a\nb".
    if (value->type == regtype::kMultiSz) {
        for (char& c : text)
            if (c == '\0') c = '\n';
    }
    if (text.empty()) return std::nullopt;
    return text;
}

std::optional<std::string> readEnvironment(const char* name) {
#ifdef _WIN32
    // Names are not case-sensitive here; the wide API gives the value as the system holds it.
    std::wstring wideName(name, name + std::char_traits<char>::length(name));
    // With no buffer the call returns the size including the terminator, while the second call
    // returns the length without it. A result of size or more therefore means that the value grew
    // in between, and it is treated as unset.
    const DWORD size = GetEnvironmentVariableW(wideName.c_str(), nullptr, 0);
    if (size == 0) return std::nullopt;
    std::wstring wide(size, L'\0');
    const DWORD got = GetEnvironmentVariableW(wideName.c_str(), wide.data(), size);
    if (got == 0 || got >= size) return std::nullopt;
    wide.resize(got);
    // A value with an unpaired surrogate is not valid Unicode: the same as unset.
    for (std::size_t i = 0; i < wide.size(); ++i) {
        const wchar_t w = wide[i];
        if (w >= 0xD800 && w <= 0xDBFF && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 && wide[i + 1] <= 0xDFFF) {
            ++i;
        } else if (w >= 0xD800 && w <= 0xDFFF) {
            return std::nullopt;
        }
    }
    std::vector<std::uint8_t> bytes;
    // Splits each 16-bit unit into its low and high byte, the order utf16LeToUtf8 expects, so that
    // one decoder serves both sources.
    for (wchar_t w : wide) {
        bytes.push_back(static_cast<std::uint8_t>(w & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>((w >> 8) & 0xFF));
    }
    return utf16LeToUtf8(bytes);
#else
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
#endif
}

#ifdef _WIN32
std::string systemErrorText(LSTATUS code) {
    wchar_t* buffer = nullptr;
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                            FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<LPWSTR>(&buffer), 0,
                                        nullptr);
    // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the system allocate the text, which must be released
    // with LocalFree; the owner does so on each return.
    std::unique_ptr<wchar_t, decltype(&LocalFree)> owner(buffer, &LocalFree);
    if (length == 0) return "error " + std::to_string(code);
    std::wstring text(buffer, length);
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) text.pop_back();
    // The first call just measures. As the length is passed explicitly, the size includes no
    // terminator and fits the string exactly.
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                         nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
    return out;
}

struct KeyCloser {
    void operator()(HKEY key) const noexcept { RegCloseKey(key); }
};
using KeyHandle = std::unique_ptr<std::remove_pointer_t<HKEY>, KeyCloser>;

// Reads a value of any type as raw bytes. The first call asks for the size; a missing value fails
// there and ends the loop at its first check.
std::optional<RegistryValue> queryValue(HKEY key, const wchar_t* name) {
    DWORD type = 0;
    DWORD size = 0;
    LSTATUS rc = RegQueryValueExW(key, name, nullptr, &type, nullptr, &size);
    // The value may grow between the two calls; ask again until the buffer holds all of it.
    for (int attempt = 0; attempt < 8; ++attempt) {
        if (rc != ERROR_SUCCESS && rc != ERROR_MORE_DATA) return std::nullopt;
        RegistryValue value;
        value.data.resize(size);
        rc = RegQueryValueExW(key, name, nullptr, &type, value.data.data(), &size);
        if (rc == ERROR_SUCCESS) {
            // The value may have shrunk since it was measured, so the buffer is cut to the bytes
            // really written.
            value.data.resize(size);
            value.type = type;
            return value;
        }
    }
    return std::nullopt;
}
#endif

} // namespace

// Decodes little-endian UTF-16 and never fails: a surrogate without its partner becomes U+FFFD.
// Zero units are kept, so callers strip terminators themselves.
std::string utf16LeToUtf8(const std::vector<std::uint8_t>& data) {
    std::string out;
    out.reserve(data.size());
    const std::size_t units = data.size() / 2;  // an odd last byte is no unit
    auto unit = [&](std::size_t k) -> char16_t { return static_cast<char16_t>(data[2 * k] | (data[2 * k + 1] << 8)); };
    for (std::size_t k = 0; k < units; ++k) {
        const char16_t u = unit(k);
        if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units) {
            const char16_t low = unit(k + 1);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // Each half of a pair carries 10 bits. D83D DE00 gives 0x10000 + (0x3D << 10) +
                // 0x200 = 0x1F600.
                appendUtf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (low - 0xDC00));
                ++k;
                continue;
            }
        }
        appendUtf8(out, (u >= 0xD800 && u <= 0xDFFF) ? 0xFFFD : u);
    }
    return out;
}

// The result is a view into the caller's text, so it must not outlive it.
std::string_view trimUnicodeWhiteSpace(std::string_view text) {
    while (std::size_t n = whiteSpaceAtStart(text)) text.remove_prefix(n);
    while (std::size_t n = whiteSpaceAtEnd(text)) text.remove_suffix(n);
    return text;
}

RegistryProxy proxyFromRegistryValues(const std::optional<RegistryValue>& proxyEnable,
                                      const std::optional<RegistryValue>& proxyServer) {
    if (!proxyEnabled(proxyEnable)) return RegistryProxy::none(std::string(kNotEnabled));
    const std::optional<std::string> text = proxyServerText(proxyServer);
    if (!text) return RegistryProxy::none(std::string(kNoAddress));

    std::optional<std::string_view> address;
    std::string_view rest = *text;
    while (true) {
        const std::size_t semicolon = rest.find(';');
        const std::string_view piece = trimUnicodeWhiteSpace(rest.substr(0, semicolon));
        // Both spellings are 6 characters long, and the size test skips an entry with nothing
        // after the equals sign. The search then goes on to later entries.
        if ((piece.starts_with("https=") || piece.starts_with("HTTPS=")) && piece.size() > 6) {
            address = piece.substr(6);
            break;
        }
        if (semicolon == std::string_view::npos) break;
        rest.remove_prefix(semicolon + 1);
    }
    if (!address) {
        // One address for every protocol, taken as written.
        if (text->find('=') != std::string::npos) return RegistryProxy::none(std::string(kNoHttpsEntry));
        address = *text;
    }
    return RegistryProxy::found("http://" + std::string(*address));
}

RegistryProxy proxyFromRegistry() {
#ifdef _WIN32
    HKEY raw = nullptr;
    const LSTATUS rc = RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings",
                                     0, KEY_READ, &raw);
    if (rc != ERROR_SUCCESS) return RegistryProxy::none(std::string(kOpenFailed) + systemErrorText(rc));
    // The handle takes ownership only after a successful open, so a key that was never opened is
    // not closed.
    KeyHandle key(raw);
    const std::optional<RegistryValue> enable = queryValue(key.get(), L"ProxyEnable");
    const std::optional<RegistryValue> server = queryValue(key.get(), L"ProxyServer");
    return proxyFromRegistryValues(enable, server);
#else
    return RegistryProxy::none(std::string(kOpenFailed) + "此系统没有 Windows 注册表");
#endif
}

// Tries the names in order, so the https variables win over the http ones. An unset, malformed or
// blank value does not end the search: if https_proxy holds just spaces, the next name is tried.
std::optional<std::string> proxyFromEnv(const EnvReader& readVariable) {
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY"}) {
        const std::optional<std::string> value = readVariable(name);
        if (!value || !isWellFormedUtf8(*value)) continue;
        const std::string_view trimmed = trimUnicodeWhiteSpace(*value);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    return std::nullopt;
}

std::optional<std::string> proxyFromEnv() { return proxyFromEnv(readEnvironment); }

// An address in the registry wins over the environment. The reason for finding none there is
// dropped, so a caller who wants to show it has to call proxyFromRegistry itself.
std::optional<std::string> findHttpsProxy() {
    RegistryProxy fromRegistry = proxyFromRegistry();
    if (fromRegistry.url) return std::move(fromRegistry.url);
    return proxyFromEnv();
}

} // namespace orvessa
