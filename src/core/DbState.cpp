/*
 * Opens separate read-only connections to the ledger file, so reads needn't hold the shared lock.
 */
#include "DbState.h"

#include <sqlite3.h>

namespace orvessa {

std::optional<Database> DbState::openReader() const {
    // An in-memory database is visible only to its own connection.
    if (file.empty()) return std::nullopt;
    sqlite3* raw = nullptr;
    // NOMUTEX: only one thread at a time may use this connection.
    const int rc = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    Database db(raw); // owns the handle even when the open failed
    if (rc != SQLITE_OK)
        throw Error(std::string("打开数据库失败: ") + (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)), rc);
    sqlite3_busy_timeout(raw, 5000);
    return db;
}

} // namespace orvessa
