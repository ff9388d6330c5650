/*
 * Finds the proxy for https requests: the registry step is asked first, where there is one, and
 * the environment only when it yields no URL. The overloads without parameters pass in this
 * system's registry step and the process environment; the others take both as functions. A value
 * is checked for UTF-8 before it is trimmed, because trimming compares whole byte sequences.
 */
#include "ProxyDiscovery.h"

#include "SystemNetwork.h"

#include "core/platform/Platform.h"
#include "core/text/Utf8.h"

#include <string>

namespace orvessa {
namespace {

// The UTF-8 forms of the characters with the White_Space property.
constexpr std::string_view kWhiteSpace[] = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

// Returns a length in bytes, 1 to 3, or 0 when no white space is there; the 0 ends the loop in
// trimUnicodeWhiteSpace.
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

} // namespace

std::string_view trimUnicodeWhiteSpace(std::string_view text) {
    while (std::size_t n = whiteSpaceAtStart(text))
        text.remove_prefix(n);
    while (std::size_t n = whiteSpaceAtEnd(text))
        text.remove_suffix(n);
    return text;
}

std::optional<std::string> proxyFromEnv(const EnvReader& readVariable) {
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY"}) {
        const std::optional<std::string> value = readVariable(name);
        // An unusable variable does not end the search: with https_proxy blank, a usable
        // http_proxy still counts.
        if (!value || !isWellFormedUtf8(*value)) continue;
        const std::string_view trimmed = trimUnicodeWhiteSpace(*value);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    return std::nullopt;
}

std::optional<std::string> findHttpsProxy(const RegistryStep& registryStep, const EnvReader& readVariable) {
    // An empty std::function tests false here; calling it would throw.
    if (registryStep) {
        RegistryProxy fromRegistry = registryStep();
        if (fromRegistry.url) return std::move(fromRegistry.url);
    }
    return proxyFromEnv(readVariable);
}

std::optional<std::string> proxyFromEnv() {
    return proxyFromEnv(platform::environment);
}

std::optional<std::string> findHttpsProxy() {
    return findHttpsProxy(systemRegistryStep(), platform::environment);
}

} // namespace orvessa
