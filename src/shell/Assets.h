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

/// The window icon, PNG bytes.
/// @throw std::runtime_error when the embedded data does not decompress
std::string windowIconPng();

} // namespace orvessa::shell
