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
    std::string text;      // when ok and not empty: the result already written as JSON text, sent instead of value

    static Answer success(nlohmann::json v = nullptr) { return Answer{true, std::move(v), {}, {}}; }
    static Answer failure(std::string m) { return Answer{false, nullptr, std::move(m), {}}; }
    /// A result already written as JSON text: large answers (and ones whose key order matters) skip the JSON tree.
    static Answer successText(std::string jsonText) { return Answer{true, nullptr, {}, std::move(jsonText)}; }

    /// The result as the JSON text that goes to the page.
    std::string resultText() const {
        return text.empty() ? value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) : text;
    }
};

} // namespace orvessa
