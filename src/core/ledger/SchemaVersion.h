#pragma once

// Which files this version of the application understands: what start-up and restore both refuse.

#include "core/db/Database.h"

#include <cstdint>
#include <optional>
#include <string>

namespace orvessa {

/// The `PRAGMA user_version` of the files this version writes; a file marked higher comes from a newer version.
inline constexpr std::int64_t kSchemaVersion = 0;
/// How a refusal of a newer file begins, after what the file is ("数据库文件", "所选备份").
inline constexpr const char* kFromNewerVersion = "来自较新版本的程序: ";

/// Why the file behind `db` belongs to a newer version of the application, or empty when it does not: its
/// user_version is above kSchemaVersion, or, with `exact`, it holds a table or a `meters` column this version does
/// not know (which copying its rows would silently lose). Reads only. @throw Error from the library
std::optional<std::string> newerVersionReason(Database& db, bool exact);

} // namespace orvessa
