#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace orvessa {

/// Result of the registry step: a proxy URL, or the reason there is none. The reason is internal: discovery
/// drops it and asks the environment.
struct RegistryProxy {
    std::optional<std::string> url;
    std::string reason; // when url is empty

    static RegistryProxy found(std::string u) { return RegistryProxy{std::move(u), {}}; }
    static RegistryProxy none(std::string r) { return RegistryProxy{std::nullopt, std::move(r)}; }
};

/// The registry step, on a system that has a registry (windows/RegistryProxy.h); empty elsewhere.
using RegistryStep = std::function<RegistryProxy()>;

/// Reads a variable of the process environment: nullopt when unset or unreadable; its bytes otherwise (the
/// environment step checks that they are UTF-8).
using EnvReader = std::function<std::optional<std::string>(const char* name)>;

/// The environment step: https_proxy, HTTPS_PROXY, http_proxy, HTTP_PROXY; the first that is set, valid UTF-8 and
/// not only white space, trimmed.
std::optional<std::string> proxyFromEnv(const EnvReader& readVariable);
std::optional<std::string> proxyFromEnv();

/// The registry's proxy if the step yields one, otherwise the environment's.
std::optional<std::string> findHttpsProxy(const RegistryStep& registryStep, const EnvReader& readVariable);
/// findHttpsProxy with this system's registry step (Windows only) and the process environment.
std::optional<std::string> findHttpsProxy();

/// Removes leading and trailing characters with the Unicode White_Space property from UTF-8 text.
std::string_view trimUnicodeWhiteSpace(std::string_view text);

} // namespace orvessa
