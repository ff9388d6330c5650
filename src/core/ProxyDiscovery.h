#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvessa {

/// Registry value types used by the proxy settings (the numbers of winnt.h).
namespace regtype {
inline constexpr std::uint32_t kSz = 1;
inline constexpr std::uint32_t kExpandSz = 2;
inline constexpr std::uint32_t kBinary = 3;
inline constexpr std::uint32_t kDword = 4;
inline constexpr std::uint32_t kDwordBigEndian = 5;
inline constexpr std::uint32_t kMultiSz = 7;
inline constexpr std::uint32_t kQword = 11;
} // namespace regtype

/// One registry value as read: its type and its data bytes.
struct RegistryValue {
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
};

/// Result of the registry step: a proxy URL, or the reason there is none.
struct RegistryProxy {
    std::optional<std::string> url;
    std::string reason;  // when url is empty

    static RegistryProxy found(std::string u) { return RegistryProxy{std::move(u), {}}; }
    static RegistryProxy none(std::string r) { return RegistryProxy{std::nullopt, std::move(r)}; }
};

/// Reads a variable of the process environment: nullopt when unset; the raw bytes otherwise.
using EnvReader = std::function<std::optional<std::string>(const char* name)>;

/// The registry step over values already read from the Internet Settings key ("ProxyEnable", "ProxyServer");
/// nullopt stands for a missing or unreadable value. Never throws but std::bad_alloc.
RegistryProxy proxyFromRegistryValues(const std::optional<RegistryValue>& proxyEnable,
                                      const std::optional<RegistryValue>& proxyServer);

/// The registry step: the current user's manual proxy for https. Where there is no Windows registry the key cannot
/// be opened, and the reason says so.
RegistryProxy proxyFromRegistry();

/// The environment step: https_proxy, HTTPS_PROXY, http_proxy, HTTP_PROXY; the first that is set, valid UTF-8 and
/// not only white space, trimmed.
std::optional<std::string> proxyFromEnv(const EnvReader& readVariable);
std::optional<std::string> proxyFromEnv();

/// The registry's proxy if it yields one, otherwise the environment's.
std::optional<std::string> findHttpsProxy();

/// Text of UTF-16LE bytes: unpaired surrogates become U+FFFD, an odd last byte is ignored.
std::string utf16LeToUtf8(const std::vector<std::uint8_t>& data);

/// Removes leading and trailing characters with the Unicode White_Space property from UTF-8 text.
std::string_view trimUnicodeWhiteSpace(std::string_view text);

} // namespace orvessa
