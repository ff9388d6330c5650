#pragma once

#include "Database.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace orvessa {

/// The folder `data` beside the running executable (the working directory when that cannot be found).
std::filesystem::path dataFolder();

/// Opens or creates the database, sets the pragmas, creates the tables and index and writes the
/// password row from the initial password when it is missing.
/// @throw Error holding the step's prefix followed by the library's text, e.g. "数据库打开失败: unable to open database file"
Database initDatabase(const std::filesystem::path& dbPath, std::string_view initialPassword);

} // namespace orvessa
