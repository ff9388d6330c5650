/*
 * Opens readers beside the shared connection; an in-memory ledger has none, so its snapshot holds
 * the shared lock instead.
 */
#include "DbState.h"

namespace orvessa {

std::optional<Database> DbState::openReader() const {
    if (file.empty()) return std::nullopt;
    try {
        return Database::open(file, OpenMode::ReadOnly);
    } catch (const Error& e) {
        throw Error(std::string("打开数据库失败: ") + e.what(), e.sqliteCode());
    }
}

LedgerSnapshot::LedgerSnapshot(DbState& state) : m_own(state.openReader()) {
    if (m_own) {
        // A plain BEGIN is deferred: the snapshot is fixed at the first read, not here.
        m_own->exec("BEGIN");
    } else {
        m_lock = std::unique_lock<std::mutex>(state.mutex);
        m_shared = &state.db;
    }
}

} // namespace orvessa
