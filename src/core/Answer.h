#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <variant>

namespace orvessa {

/// A command's result already written as JSON text: large answers (and ones whose key order matters) skip the tree.
struct JsonText {
    std::string text;
};

/// The message string that rejects the page's call.
struct Message {
    std::string text;
};

/// The one answer of a command: exactly one of a JSON result, a ready JSON text or a message.
class Answer {
public:
    using Content = std::variant<nlohmann::json, JsonText, Message>;

    static Answer success(nlohmann::json v = nullptr) { return Answer(Content(std::in_place_index<0>, std::move(v))); }
    static Answer successText(std::string jsonText) { return Answer(JsonText{std::move(jsonText)}); }
    static Answer failure(std::string m) { return Answer(Message{std::move(m)}); }

    bool ok() const noexcept { return !std::holds_alternative<Message>(m_content); }
    /// The rejection; empty when the answer is a result.
    const std::string& message() const noexcept {
        static const std::string none;
        const Message* m = std::get_if<Message>(&m_content);
        return m ? m->text : none;
    }
    /// The result as the JSON text that goes to the page (precondition: ok()).
    std::string resultText() const {
        if (const JsonText* t = std::get_if<JsonText>(&m_content)) return t->text;
        if (const nlohmann::json* v = std::get_if<nlohmann::json>(&m_content))
            return v->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        return {};
    }
    const Content& content() const noexcept { return m_content; }

private:
    explicit Answer(Content content) : m_content(std::move(content)) {}
    Content m_content;
};

} // namespace orvessa
