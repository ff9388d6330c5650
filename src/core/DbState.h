#pragma once

#include "Database.h"

#include <mutex>
#include <string>

namespace orvessa {

/// The application's one shared state: the database connection behind a lock.
struct DbState {
    explicit DbState(Database database) : db(std::move(database)), file(db.fileName()) {}
    std::mutex mutex;
    Database db;
    const std::string file; // empty for an in-memory database; read without the lock
};

} // namespace orvessa
