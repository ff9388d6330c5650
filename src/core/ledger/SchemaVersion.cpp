/*
 * Looks for signs that a ledger file holds more than this program knows, and returns the first one
 * found as the reason. The version mark is compared first; the table names and the columns of
 * meters are read only when exact is set.
 */
#include "SchemaVersion.h"

#include "Records.h"
#include "core/text/Text.h"

#include <algorithm>
#include <iterator>

namespace orvessa {

std::optional<std::string> newerVersionReason(Database& db, bool exact) {
    std::int64_t version = 0;
    {
        Statement s = db.prepare("PRAGMA user_version");
        if (s.step()) version = s.columnInt64(0);
    }
    if (version > kSchemaVersion)
        return "文件版本 " + std::to_string(version) + "，本程序只认识到版本 " + std::to_string(kSchemaVersion);
    if (!exact) return std::nullopt;

    // The engine's own tables (sqlite_sequence, sqlite_stat1, ...) come and go with the file and carry no records.
    Statement tables = db.prepare("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' "
                                  "ESCAPE '\\' ORDER BY name");
    while (tables.step()) {
        const std::string name = tables.columnText(0);
        const std::string lowered = asciiLowered(name);
        // Compared in lower case because SQLite ignores case in table names: Meters is the same
        // table as meters.
        if (lowered != "meters" && lowered != "settings") return "含有本程序不认识的表 " + name;
    }
    // Only extra names are reported. A file without a meters table yields no rows here and passes.
    Statement columns = db.prepare("SELECT name FROM pragma_table_info('meters')");
    while (columns.step()) {
        const std::string name = columns.columnText(0);
        const std::string lowered = asciiLowered(name);
        if (std::find_if(std::begin(kMeterColumns), std::end(kMeterColumns),
                         [&](const char* known) { return lowered == known; }) == std::end(kMeterColumns))
            return "meters 表含有本程序不认识的列 " + name;
    }
    return std::nullopt;
}

} // namespace orvessa
