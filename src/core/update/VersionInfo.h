#pragma once

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <string_view>

namespace orvessa {

/// The update server's version document.
struct VersionInfo {
    std::string version;
    std::string description;
    std::string download_url;

    friend bool operator==(const VersionInfo&, const VersionInfo&) = default;
};

/// A version document that cannot be read; what() names the first problem and ends with
/// "at line L column C" (line from 1, column in bytes from the start of the line).
class VersionInfoError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Reads a version document: one JSON value with optional blanks around it, either an object with the three string
/// members (other members ignored, none repeated) or an array of exactly three strings in field order.
/// Takes any bytes; strings must hold valid UTF-8. Iterative over nested values, so deep nesting cannot exhaust
/// the stack. @throw VersionInfoError
VersionInfo readVersionInfo(std::string_view text);

/// The answer of check_update: an object with version, description, download_url in that order.
nlohmann::ordered_json toJson(const VersionInfo& info);

} // namespace orvessa
