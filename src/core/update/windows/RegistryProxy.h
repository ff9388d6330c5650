#pragma once

// The registry step of proxy discovery: the current user's manual proxy in the Internet Settings key. Windows code,
// compiled into the core only on Windows. Its rules (proxyFromRegistryValues) are pure and portable, so the unit
// tests compile RegistryProxy.cpp on every system; the reads of the registry are in RegistryProxyWin32.cpp.

#include "core/update/ProxyDiscovery.h"

#include <cstdint>
#include <optional>
#include <string>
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

/// The registry step over values already read from the Internet Settings key ("ProxyEnable", "ProxyServer");
/// nullopt stands for a missing or unreadable value. Never throws but std::bad_alloc.
RegistryProxy proxyFromRegistryValues(const std::optional<RegistryValue>& proxyEnable,
                                      const std::optional<RegistryValue>& proxyServer);

/// The registry step: opens HKEY_CURRENT_USER's Internet Settings for reading, reads the two values, closes the key.
RegistryProxy proxyFromRegistry();

} // namespace orvessa
