/*
 * Reads the current user's proxy switch and server from the registry and leaves the decision to
 * proxyFromRegistryValues. Only a failure to open the key is reported with the system's error
 * text; a value that cannot be read becomes nullopt, just like a missing one.
 */
#include "RegistryProxy.h"

#include "core/text/Utf8.h"

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include <windows.h>

namespace orvessa {
namespace {

constexpr std::string_view kOpenFailed = "打开注册表失败: ";

std::string utf8FromWide(const wchar_t* text, std::size_t length) {
    static_assert(sizeof(wchar_t) == 2, "Windows' wide characters are UTF-16 code units");
    std::string bytes;
    bytes.reserve(2 * length);
    for (std::size_t i = 0; i < length; ++i) {
        // Each unit is split low byte first, to match the byte order named in the call below: L'A'
        // becomes 41 00.
        const auto unit = static_cast<std::uint16_t>(text[i]);
        bytes += static_cast<char>(unit & 0xFF);
        bytes += static_cast<char>(unit >> 8);
    }
    return utf16ToUtf8(bytes, ByteOrder::LittleEndian);
}

std::string systemErrorText(LSTATUS code) {
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address
    // here, which is why a pointer to the pointer is passed through the cast. Inserts are ignored
    // because no arguments are supplied for them.
    wchar_t* buffer = nullptr;
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    // Owns the buffer before any return, since it has to be released with LocalFree; a null
    // pointer is not passed to the deleter.
    std::unique_ptr<wchar_t, decltype(&LocalFree)> owner(buffer, &LocalFree);
    if (length == 0) return "error " + std::to_string(code);
    // System messages usually end in a line break, which would split the reason.
    std::wstring_view text(buffer, length);
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' '))
        text.remove_suffix(1);
    return utf8FromWide(text.data(), text.size());
}

struct KeyCloser {
    void operator()(HKEY key) const noexcept { RegCloseKey(key); }
};
using KeyHandle = std::unique_ptr<std::remove_pointer_t<HKEY>, KeyCloser>;

std::optional<RegistryValue> queryValue(HKEY key, const wchar_t* name) {
    DWORD type = 0;
    DWORD size = 0;
    // Without a data buffer this call only asks for the type and the size.
    LSTATUS rc = RegQueryValueExW(key, name, nullptr, &type, nullptr, &size);
    // The value may grow between the two calls; ask again until the buffer holds all of it.
    for (int attempt = 0; attempt < 8; ++attempt) {
        // ERROR_MORE_DATA means the value has outgrown the buffer; size then holds the new need,
        // and the next round allocates that much. Other errors, a missing value among them, end
        // the search.
        if (rc != ERROR_SUCCESS && rc != ERROR_MORE_DATA) return std::nullopt;
        RegistryValue value;
        value.data.resize(size);
        rc = RegQueryValueExW(key, name, nullptr, &type, value.data.data(), &size);
        if (rc == ERROR_SUCCESS) {
            // The value may also have shrunk since it was measured, so the buffer is cut to the
            // bytes really written.
            value.data.resize(size);
            value.type = type;
            return value;
        }
    }
    return std::nullopt;
}

} // namespace

RegistryProxy proxyFromRegistry() {
    HKEY raw = nullptr;
    const LSTATUS rc = RegOpenKeyExW(
        HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", 0, KEY_READ, &raw);
    if (rc != ERROR_SUCCESS) return RegistryProxy::none(std::string(kOpenFailed) + systemErrorText(rc));
    // Takes ownership only after a successful open, and closes the key once both values have been
    // read.
    KeyHandle key(raw);
    const std::optional<RegistryValue> enable = queryValue(key.get(), L"ProxyEnable");
    const std::optional<RegistryValue> server = queryValue(key.get(), L"ProxyServer");
    return proxyFromRegistryValues(enable, server);
}

} // namespace orvessa
