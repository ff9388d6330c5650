#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <utility>

namespace orvessa {

/// The one answer of a command: a JSON result, or a message string that rejects the page's call.
struct Answer {
    bool ok = true;
    nlohmann::json value;  // the result when ok
    std::string message;   // the rejection when !ok

    static Answer success(nlohmann::json v = nullptr) { return Answer{true, std::move(v), {}}; }
    static Answer failure(std::string m) { return Answer{false, nullptr, std::move(m)}; }
};

} // namespace orvessa
