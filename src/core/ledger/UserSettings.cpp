/*
 * Keeps three user settings as text rows of the settings table and converts them from and to the
 * page's values. For a write, readSettingKey and readSettingValue turn JSON into a known key and
 * its stored text, and setSetting then saves the text and logs the change. setSetting checks
 * neither argument, so both must have passed through those readers first. Reading checks the
 * stored text again and falls back on a default when it is missing or not allowed.
 */
#include "UserSettings.h"

#include "ChangeLog.h"
#include "core/text/Utf8.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace orvessa {

namespace {

constexpr std::string_view kDueWindowKey = "due_window_days";
constexpr std::array<std::string_view, 5> kDueWindowValues = {"7", "15", "30", "60", "90"};
constexpr std::string_view kDueWindowDefault = "30";
constexpr std::string_view kOrganisationKey = "organisation_name";
constexpr std::size_t kOrganisationMaxChars = 100;
constexpr const char* kOrganisationRule = "应为不超过 100 个字符的一行文字";
constexpr std::string_view kRemindKey = "remind_on_login";

bool isKnown(std::string_view key) {
    return key == kDueWindowKey || key == kOrganisationKey || key == kRemindKey;
}

// One line of well-formed text, short enough for a title.
bool isAllowedName(std::string_view text) {
    // The shortened text is as long as the whole only when nothing was cut off, so the limit
    // counts characters, not bytes: 100 Chinese characters of three bytes each pass.
    if (!isWellFormedUtf8(text) || firstCodePoints(text, kOrganisationMaxChars).size() != text.size()) return false;
    // Without the cast, bytes of multi-byte characters would be negative where char is signed, and
    // would count as control characters.
    return std::none_of(text.begin(), text.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

bool isAllowedWindow(std::string_view text) {
    return std::find(kDueWindowValues.begin(), kDueWindowValues.end(), text) != kDueWindowValues.end();
}

std::optional<std::string> storedValue(Database& db, const std::string& key) {
    Statement select = db.prepare("SELECT value FROM settings WHERE key = ?1");
    select.bindNoCopy(1, key);
    if (!select.step()) return std::nullopt;
    return select.columnText(0);
}

} // namespace

std::string readSettingKey(const nlohmann::json& value) {
    if (!value.is_string()) throw Error("应为字符串");
    std::string key = value.get<std::string>();
    // The key is quoted as JSON, which escapes control characters; the replace handler keeps
    // malformed UTF-8 from raising a JSON exception in place of this Error.
    if (!isKnown(key))
        throw Error("未知的设置项 " +
                    nlohmann::json(key).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    return key;
}

std::string readSettingValue(const std::string& key, const nlohmann::json& value) {
    if (key == kOrganisationKey) {
        if (!value.is_string() || !isAllowedName(value.get_ref<const std::string&>())) throw Error(kOrganisationRule);
        return value.get<std::string>();
    }
    if (key == kRemindKey) {
        if (!value.is_boolean()) throw Error("应为布尔值");
        return value.get<bool>() ? "1" : "0";
    }
    if (!value.is_number_integer() && !value.is_number_unsigned()) throw Error("应为 7、15、30、60 或 90");
    // An integer dumps as plain digits, so 30 becomes "30" and matches the list, while 45 or -7
    // does not. 30.0 is a float and was refused above.
    std::string text = value.dump();
    if (!isAllowedWindow(text)) throw Error("应为 7、15、30、60 或 90");
    return text;
}

std::int64_t dueWindowDays(Database& db) {
    const std::optional<std::string> stored = storedValue(db, std::string(kDueWindowKey));
    // The conversion cannot fail, since its input is one of the listed texts or the default: a row
    // holding "45" or "030" gives 30.
    return std::stoll(std::string(stored && isAllowedWindow(*stored) ? std::string_view(*stored) : kDueWindowDefault));
}

std::string organisationName(Database& db) {
    std::optional<std::string> stored = storedValue(db, std::string(kOrganisationKey));
    return stored && isAllowedName(*stored) ? std::move(*stored) : std::string();
}

bool remindOnLogin(Database& db) {
    // A missing row compares unequal to "1", so it reads as false, as does any other text.
    return storedValue(db, std::string(kRemindKey)) == "1";
}

Answer getSetting(Database& db, const std::string& key) {
    try {
        if (key == kOrganisationKey) return Answer::success(organisationName(db));
        if (key == kRemindKey) return Answer::success(remindOnLogin(db));
        return Answer::success(dueWindowDays(db));
    } catch (const Error& e) {
        return Answer::failure(std::string("读取设置失败: ") + e.what());
    }
}

Answer setSetting(Database& db, const std::string& key, const std::string& value) {
    try {
        // The settings table of an older file may lack a unique key: update the row, insert only when there is none.
        Transaction transaction(db);
        // Stays empty when there is no row, so saving an empty name for the first time adds no log
        // entry.
        std::string before;
        {
            Statement read = db.prepare("SELECT value FROM settings WHERE key = ?1");
            read.bindNoCopy(1, key);
            if (read.step()) before = read.columnText(0);
        }
        Statement update = db.prepare("UPDATE settings SET value = ?2 WHERE key = ?1");
        update.bindNoCopy(1, key);
        update.bindNoCopy(2, value);
        update.step();
        // SQLite counts the rows an UPDATE matched, even if the value stays the same, so zero
        // means that the key has no row.
        if (db.changes() == 0) {
            Statement insert = db.prepare("INSERT INTO settings (key, value) VALUES (?1, ?2)");
            insert.bindNoCopy(1, key);
            insert.bindNoCopy(2, value);
            insert.step();
        }
        // Appended before the commit, so that the new value and its log entry are stored together.
        if (before != value) ChangeLog(db).append({"设置变更", std::nullopt, "", key, before, value, ""});
        transaction.commit();
        return Answer::success();
    } catch (const Error& e) {
        return Answer::failure(std::string("保存设置失败: ") + e.what());
    }
}

} // namespace orvessa
