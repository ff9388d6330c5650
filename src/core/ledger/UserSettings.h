#pragma once

#include "core/Answer.h"
#include "core/db/Database.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>

namespace orvessa {

// The settings the page may read and write, each kept in the settings table under a key of its own. Only the keys
// listed in UserSettings.cpp are known; the password row is not one of them and is never read or written here.
//   due_window_days     the days ahead in which a calibration counts as due soon: 7, 15, 30, 60 or 90; 30 when unset.
//   organisation_name   the organisation's name that titles the printed reports: text of at most 100 characters
//                       on one line; empty when unset.
//   remind_on_login     whether the desktop starts Orvessa minimised at login to remind of due calibrations: a
//                       boolean, stored as "1" or "0"; false when unset.

/// The argument key: a known setting's name. @throw Error "应为字符串", "未知的设置项 <key>"
std::string readSettingKey(const nlohmann::json& value);

/// The argument value for a known key, as the text it is stored as. @throw Error e.g. "应为 7、15、30、60 或 90",
/// "应为不超过 100 个字符的一行文字"
std::string readSettingValue(const std::string& key, const nlohmann::json& value);

/// get_setting: the value (a JSON integer for due_window_days); the default when the row is missing or does not
/// hold an allowed value (an older file, or a row written by another tool). Failure prefix "读取设置失败: ".
Answer getSetting(Database& db, const std::string& key);

/// The due window in days as get_setting answers it (30 when unset). @throw Error
std::int64_t dueWindowDays(Database& db);
/// The organisation's name as get_setting answers it ("" when unset). @throw Error
std::string organisationName(Database& db);
/// Whether the reminder at login was chosen (false when unset). @throw Error
bool remindOnLogin(Database& db);

/// The key of that choice, which the shell carries out as well as storing it.
inline constexpr const char* kRemindOnLoginKey = "remind_on_login";

/// set_setting: stores the value read by readSettingValue; null. Failure prefix "保存设置失败: ".
Answer setSetting(Database& db, const std::string& key, const std::string& value);

} // namespace orvessa
