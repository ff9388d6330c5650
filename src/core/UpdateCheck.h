#pragma once

#include "Answer.h"

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

namespace orvessa {

/// "https://" + host + "/uploads/version.json"
std::string versionUrl(const std::string& updateHost);

/// Fetches the version document and answers a VersionInfo object, or the failure message.
/// Blocking (up to about 10 s); call it from a background thread. Never throws.
/// Setting *cancel ends the request within about a second, answering a failure that nobody needs to show.
Answer checkUpdate(const std::string& updateHost, const std::atomic<bool>* cancel = nullptr) noexcept;

/// A status code with its standard reason phrase ("404 Not Found"), or "<unknown status code>" in its place.
std::string statusText(long code);

/// How the HTTP client reads a discovered proxy URL: an absolute URL with a host; a text without a scheme, or with
/// a scheme but no host (proxy.example:3128), is read once more with "http://" in front. Answers the proxy as
/// scheme://[user[:password]@]host:port, or nullopt when the client rejects it (other defects, other schemes than
/// http, https, socks4, socks4a, socks5, socks5h).
std::optional<std::string> clientProxyUrl(std::string_view proxyUrl);

} // namespace orvessa
