#pragma once

#include "Error.h"
#include "core/ledger/Records.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvessa {

/// Reads one call's arguments with the page's wording of argument failures, for the command table and for the
/// shell's own facilities alike. Every failure is an Error whose text is the whole message for the page:
///   "命令 X 的参数应为对象"          the arguments are neither an object nor absent (null)
///   "命令 X 缺少参数 K"              a required key is missing
///   "命令 X 的参数 K 无效: reason"   the reader refused the value; reason is the reader's Error text
/// A reader is any callable taking the JSON value and throwing Error with the reason (e.g. "应为字符串").
class CommandArgs {
public:
    /// `args` must outlive this reader.
    CommandArgs(std::string_view command, const nlohmann::json& args) : m_command(command), m_args(args) {}

    /// The value of a required key, read by `reader`. @throw Error
    template <typename Reader>
    auto read(const char* key, Reader reader) const -> decltype(reader(std::declval<const nlohmann::json&>())) {
        const nlohmann::json* value = find(key);
        if (!value) throw Error("命令 " + m_command + " 缺少参数 " + key);
        return readValue(key, *value, reader);
    }

    /// The value of an optional key: nullopt when it is absent or null. @throw Error
    template <typename Reader>
    auto readOptional(const char* key, Reader reader) const
        -> std::optional<decltype(reader(std::declval<const nlohmann::json&>()))> {
        const nlohmann::json* value = find(key);
        if (!value || value->is_null()) return std::nullopt;
        return readValue(key, *value, reader);
    }

    /// A required JSON string, taken unchanged. @throw Error
    std::string text(const char* key) const { return read(key, readString); }
    /// A required whole number in the signed 64-bit range. @throw Error
    std::int64_t integer(const char* key) const { return read(key, readInt64); }

    /// The reader of a JSON string. @throw Error "应为字符串"
    static std::string readString(const nlohmann::json& value) {
        if (!value.is_string()) throw Error("应为字符串");
        return value.get<std::string>();
    }

    const std::string& command() const { return m_command; }

private:
    // A call without an argument object reads as one without keys.
    const nlohmann::json* find(const char* key) const {
        if (m_args.is_null()) return nullptr;
        if (!m_args.is_object()) throw Error("命令 " + m_command + " 的参数应为对象");
        const auto it = m_args.find(key);
        return it == m_args.end() ? nullptr : &*it;
    }

    template <typename Reader>
    auto readValue(const char* key, const nlohmann::json& value, Reader& reader) const -> decltype(reader(value)) {
        try {
            return reader(value);
        } catch (const Error& e) {
            throw Error("命令 " + m_command + " 的参数 " + key + " 无效: " + e.what());
        }
    }

    std::string m_command;
    const nlohmann::json& m_args;
};

} // namespace orvessa
