#pragma once

// The ledger file's tables and its version: what start-up creates or upgrades, and what start-up and restore refuse.

#include "core/db/Database.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace orvessa {

/// The `PRAGMA user_version` of the files this version writes; a file marked higher comes from a newer version.
/// 0: meters and settings. 1: calibration records and their certificates. 2: the instruments' states. 3: the change
/// log. 4: the log's rows found by code through spans of ids (logCodeSpans).
inline constexpr std::int64_t kSchemaVersion = 4;
/// How a refusal of a newer snapshot begins, after what the file is ("所选备份").
inline constexpr const char* kFromNewerVersion = "来自较新版本的程序: ";
/// Start-up's refusal of a file written by a newer version; the file is left as it was.
inline constexpr const char* kNewerDatabase = "数据库版本较新，请升级 Orvessa 后再打开";

/// The index of the next calibration dates, as createSchema makes it: an undo that puts back most of the ledger
/// drops it and makes it anew.
inline constexpr const char* kNextDateIndex =
    "CREATE INDEX IF NOT EXISTS idx_meters_next_date ON meters(next_calibration_date)";

/// The log's index by code is kept per span of 65,536 ids: (id >> 16, code). A write appends to the newest span
/// only, so it touches a few pages whatever the log's size; an index on code alone puts each new row beside that
/// code's older ones, and an import that changes every instrument rewrote the whole index. A search by code adds
/// logCodeSpans, which leads it through the index span by span.
/// The condition for a log whose ids run from span `first` to span `last` (id >> 16 of its lowest and highest id), or
/// empty when they are so far apart (ids written by another tool) that there are too many spans to look into: the
/// whole log is then read.
std::string logCodeSpans(std::int64_t first, std::int64_t last);
/// logCodeSpans for the log as it is now. @throw Error from the library
std::string logCodeSpans(Database& db);

/// One table of the ledger file and its columns, in the order its rows are copied.
struct TableSchema {
    const char* name;
    std::span<const char* const> columns;
};

/// The tables whose rows are the ledger's records beside `meters` (copied whole by a restore), parents first. Each
/// table's first column is its key.
std::span<const TableSchema> recordTables();

/// The file's `PRAGMA user_version`. @throw Error from the library
std::int64_t schemaVersion(Database& db);

/// Why the file behind `db` belongs to a newer version of the application, or empty when it does not: its
/// user_version is above kSchemaVersion, or, with `exact`, it holds a table or a column of a known table this version
/// does not know (which copying its rows would silently lose). Reads only. @throw Error from the library
std::optional<std::string> newerVersionReason(Database& db, bool exact);

/// Whether every table, index, trigger and view of the file is one that createSchema makes, defined exactly so (a file
/// of an older version has fewer of them). The engine's own tables do not count. Reads only. @throw Error
bool hasOwnSchema(Database& db);

/// Creates whatever of the current schema is missing (every table and index, "IF NOT EXISTS") and marks the file
/// with kSchemaVersion, in one transaction. For a new file and for one already at kSchemaVersion; an older file with
/// records goes through upgradeSchema after a snapshot. @throw Error from the library; nothing is then written
void createSchema(Database& db);

} // namespace orvessa
