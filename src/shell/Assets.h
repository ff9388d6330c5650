#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvessa::shell {

/// A page file as the web view receives it.
struct Asset {
    std::string bytes;            // decompressed, byte for byte the file that was embedded
    std::string_view contentType; // e.g. "text/html"
    /// The Content-Security-Policy header the page is served with; empty for every file but the page itself.
    std::string_view contentSecurityPolicy;
};

/// The page runs only the scripts the executable carries: no inline script or handler, no eval.
inline constexpr std::string_view kPagePolicy = "script-src 'self'";

/// The page file served at a request path ("/index.html", "/assets/css/style.css"), or nullopt when the path
/// names no page file. Nothing is ever read from disk.
/// @throw std::runtime_error when the embedded data does not decompress (a broken build)
std::optional<Asset> findAsset(std::string_view path);

/// The page's half of the bridge, the same for every backend: a script for the backend to run in the page before any
/// script of the page's own, which defines the frozen `window.__ORVESSA__`. It is run by the web view, not served.
/// `post` is the backend's part, a JavaScript expression evaluated once as the script starts: a function that sends a
/// message text to the shell and returns a promise of the reply text (Shell::Responder).
/// @throw std::runtime_error when the embedded data does not decompress
std::string bridgeScript(std::string_view post);

/// The window icon, PNG bytes.
/// @throw std::runtime_error when the embedded data does not decompress
std::string windowIconPng();

} // namespace orvessa::shell
