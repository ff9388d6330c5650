#pragma once

// The update check: proxy discovery (ProxyDiscovery), one HTTPS GET of the version document (UpdateCheck), the
// body decoded by its charset (TextDecode) and read as a VersionInfo (VersionInfo, over JsonReader); the registry
// step of proxy discovery is Windows code and lives in windows/.
//
// What must stay exact, because a failed check's message is the whole answer the page gets and the update dialog
// shows it to the user word for word:
// - the four prefixes "创建客户端失败: ", "网络请求失败: ", "读取响应失败(HTTP " + status + "): " and
//   "JSON解析失败: " + the reader's message + "。服务器返回(前200字): " + the first 200 characters of the body text
//   (characters, not bytes);
// - the status as its three digits, a blank and the standard reason phrase ("404 Not Found", "200 OK"), or
//   "<unknown status code>" for a code without one (statusText);
// - the version reader's messages: their wording and their "at line L column C" positions (the record's in
//   VersionInfo.cpp, the syntax texts in JsonReader.cpp).
// The client's own error texts after the prefixes are libcurl's. Problems of proxy discovery never reach a message.

#include "core/Answer.h"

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
