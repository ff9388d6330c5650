#pragma once

#include "core/Error.h"

#include <nlohmann/json.hpp>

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

/// Reads a version document: one JSON value with optional blanks around it, either an object with the three string
/// members (other members ignored, none repeated) or an array of exactly three strings in field order.
/// Takes any bytes; strings must hold valid UTF-8. Iterative over nested values, so deep nesting cannot exhaust
/// the stack. @throw Error naming the first problem, ending with "at line L column C" (line from 1, column in bytes
/// from the start of the line)
VersionInfo readVersionInfo(std::string_view text);

/// The answer of check_update: an object with version, description, download_url in that order.
nlohmann::ordered_json toJson(const VersionInfo& info);

} // namespace orvessa
