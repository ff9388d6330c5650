#pragma once

#include "Database.h"

#include <mutex>

namespace orvessa {

/// The application's one shared state: the database connection behind a lock.
struct DbState {
    explicit DbState(Database database) : db(std::move(database)) {}
    std::mutex mutex;
    Database db;
};

} // namespace orvessa
