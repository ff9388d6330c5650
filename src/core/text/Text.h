#pragma once

// Small text helpers shared by the whole core. Letter case here is ASCII only: the names compared this way
// (charsets, header names, URL schemes and hosts) are ASCII, and the result must not depend on the locale.

#include <algorithm>
#include <string>
#include <string_view>
#include <system_error>

namespace orvessa {

constexpr char asciiLower(char c) noexcept {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}

/// The text with A-Z lowered; every other byte, UTF-8 included, unchanged.
inline std::string asciiLowered(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), asciiLower);
    return out;
}

inline bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) noexcept {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return asciiLower(x) == asciiLower(y); });
}

/// The system's text for an errno value, as the messages show it ("No such file or directory").
inline std::string errnoText(int error) {
    return std::generic_category().message(error);
}

} // namespace orvessa
