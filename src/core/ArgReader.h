#pragma once

#include "Records.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace orvessa {

/// Reads one command's arguments; every failure is an ArgError holding the whole message for the page.
/// The command table and the shell's own facilities read through it, so that both word their errors alike.
class Arguments {
public:
    Arguments(std::string_view command, const nlohmann::json& args) : m_command(command), m_args(args) {}

    /// Reads the value under key with reader, which throws ArgError with the reason ("应为字符串").
    /// @throw ArgError "命令 X 缺少参数 K", "命令 X 的参数 K 无效: <reason>" or "命令 X 的参数应为对象"
    template <typename Reader> auto read(const char* key, Reader reader) const {
        // A call without an argument object reads as one without keys.
        if (!m_args.is_null() && !m_args.is_object()) throw ArgError("命令 " + m_command + " 的参数应为对象");
        const nlohmann::json* value = find(key);
        if (!value) throw ArgError("命令 " + m_command + " 缺少参数 " + key);
        try {
            return reader(*value);
        } catch (const ArgError& e) {
            throw ArgError("命令 " + m_command + " 的参数 " + key + " 无效: " + e.what());
        }
    }

    /// Whether an optional key is given: present and not null. @throw ArgError when the arguments are no object
    bool has(const char* key) const {
        if (!m_args.is_null() && !m_args.is_object()) throw ArgError("命令 " + m_command + " 的参数应为对象");
        const nlohmann::json* value = find(key);
        return value && !value->is_null();
    }

    std::string text(const char* key) const {
        return read(key, [](const nlohmann::json& v) {
            if (!v.is_string()) throw ArgError("应为字符串");
            return v.get<std::string>();
        });
    }

    std::int64_t integer(const char* key) const { return read(key, readInt64); }

private:
    const nlohmann::json* find(const char* key) const {
        if (!m_args.is_object()) return nullptr;
        const auto it = m_args.find(key);
        return it == m_args.end() ? nullptr : &*it;
    }

    std::string m_command;
    const nlohmann::json& m_args;
};

} // namespace orvessa
