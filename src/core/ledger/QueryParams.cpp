/*
 * Turns the JSON request of a ledger query into QueryParams, key by key, and stops at the first
 * bad one with an Error that names it. Absent and null keys leave their defaults. Page numbers are
 * checked for being whole and within 64 bits, not for making sense: a page of -1 passes.
 */
#include "QueryParams.h"

#include "Records.h"

#include <nlohmann/json.hpp>

namespace orvessa {

using nlohmann::json;

namespace {

// A key that is absent or null is not given.
const json* findGiven(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

std::optional<std::string> readOptionalText(const json& object, const char* key) {
    const json* value = findGiven(object, key);
    if (!value) return std::nullopt;
    if (!value->is_string()) throw Error(std::string("字段 ") + key + " 应为字符串");
    // An empty text still counts as given, so the caller sees an empty value and not nullopt.
    return value->get<std::string>();
}

std::optional<std::int64_t> readOptionalInt(const json& object, const char* key) {
    const json* value = findGiven(object, key);
    if (!value) return std::nullopt;
    try {
        return readInt64(*value);
    } catch (const Error& e) {
        // The inner reason does not know the key, so it is added here: a page of 2.5 gives "字段
        // page 应为整数".
        throw Error(std::string("字段 ") + key + " " + e.what());
    }
}

// A due key read by its own reader, its reason prefixed with the field as the other keys are.
template <typename Reader> auto readDueField(const json& object, const char* key, Reader reader, bool required) {
    const json* value = findGiven(object, key);
    if (!value) {
        if (required) throw Error(std::string("缺少字段 ") + key);
        return decltype(reader(object))();
    }
    try {
        return reader(*value);
    } catch (const Error& e) {
        throw Error(std::string("字段 ") + key + " " + e.what());
    }
}

} // namespace

QueryParams readQueryParams(const json& value) {
    if (!value.is_object()) throw Error("应为对象");
    QueryParams q;
    q.page = readOptionalInt(value, "page");
    q.pageSize = readOptionalInt(value, "pageSize");
    q.name = readOptionalText(value, "name");
    q.department = readOptionalText(value, "department");
    q.code = readOptionalText(value, "code");
    q.nextDateStart = readOptionalText(value, "nextDateStart");
    q.nextDateEnd = readOptionalText(value, "nextDateEnd");
    q.due = readDueField(value, "due", readDueFilter, false);
    // Without a due filter these two keys are not looked at, so even a mistyped `today` is
    // accepted then.
    if (q.due != DueFilter::None) {
        q.dueWindow.today = readDueField(value, "today", readDueToday, true);
        q.dueWindow.withinDays = readDueField(value, "withinDays", readWithinDays, true);
    }
    // The test comes first because readDueField() is told the key is required and would throw for
    // an absent one; skipping the call keeps StateFilter::Default.
    if (findGiven(value, "state")) q.state = readDueField(value, "state", readStateFilter, true);
    return q;
}

} // namespace orvessa
