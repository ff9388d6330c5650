#pragma once

#include "Database.h"
#include "LedgerCheck.h"

#include <mutex>
#include <optional>
#include <string>

namespace orvessa {

/// The application's one shared state: the database connection behind a lock.
struct DbState {
    explicit DbState(Database database) : db(std::move(database)), file(db.fileName()) {}
    std::mutex mutex;
    Database db;
    const std::string file; // empty for an in-memory database; read without the lock
    /// The start-up's work left for after the window shows; writers wait for it. Passed unless started.
    LedgerCheck check;

    /// A read-only connection of its own to the ledger's file, or nothing for an in-memory database. In WAL mode it
    /// never waits for the shared connection's writes and sees the ledger as last committed. @throw Error
    std::optional<Database> openReader() const;
};

/// One read transaction over the ledger for a long reader (an export): through a connection of its own, so that the
/// page and the writers go on meanwhile; for an in-memory ledger through the shared one, under its lock. Whatever is
/// read through db() comes from one snapshot.
class LedgerSnapshot {
public:
    /// @throw Error
    explicit LedgerSnapshot(DbState& state);
    Database& db() { return m_own ? *m_own : *m_shared; }

private:
    std::optional<Database> m_own;
    std::unique_lock<std::mutex> m_lock;
    Database* m_shared = nullptr;
};

} // namespace orvessa
