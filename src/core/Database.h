#pragma once

#include "Error.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace orvessa {

class Statement;

/// The one connection to the ledger database.
class Database {
public:
    /// Opens (creating when missing) with the application's flags and a 5000 ms busy timeout.
    /// @throw Error with the library's text.
    static Database open(const std::string& utf8Path);
    /// Wraps an already open handle (tests use ":memory:" through open()).
    explicit Database(sqlite3* handle);

    Database(Database&&) noexcept = default;
    Database& operator=(Database&&) noexcept = default;

    /// Runs one or more statements, discarding their rows. @throw Error
    void exec(const char* sql);
    /// @throw Error
    Statement prepare(std::string_view sql);
    std::int64_t lastInsertRowId() const;
    int changes() const;
    bool inTransaction() const;
    /// The main database's file, or empty for an in-memory one.
    std::string fileName() const;
    sqlite3* handle() const { return m_db.get(); }

private:
    struct Deleter {
        void operator()(sqlite3* db) const noexcept;
    };
    std::unique_ptr<sqlite3, Deleter> m_db;
};

/// A prepared statement, finalized when it goes out of scope. Every failure is an Error holding the library's text
/// and result code.
class Statement {
public:
    /// Binds a copy of the text. @throw Error
    void bind(int index, std::string_view text);
    /// Binds the text without copying it: the caller keeps the bytes alive and unchanged until the statement is
    /// reset, rebound or finalized (in practice: bind only texts that outlive every step of the statement).
    /// @throw Error
    void bindNoCopy(int index, std::string_view text);
    /// @throw Error
    void bind(int index, std::int64_t value);
    /// Steps once: true when a row is ready, false when done. @throw Error
    bool step();
    /// Makes the statement ready to run again; bindings stay. Never throws (the step's error was reported already).
    void reset() noexcept;
    /// Type of column i in the current row (SQLITE_INTEGER, SQLITE_TEXT, ...).
    int columnType(int i) const;
    std::int64_t columnInt64(int i) const;
    double columnDouble(int i) const;
    /// The column as text; raw bytes, not checked for UTF-8.
    std::string columnText(int i) const;
    /// The column's text without a copy, valid until the next step, reset or column call on this column.
    /// @throw Error "out of memory" when the engine could not convert the value
    std::string_view columnTextView(int i) const;
    /// Number of bytes of the column's text or blob.
    int columnBytes(int i) const;

private:
    friend class Database;
    struct Deleter {
        void operator()(sqlite3_stmt* stmt) const noexcept;
    };
    Statement(sqlite3* db, sqlite3_stmt* stmt) : m_db(db), m_stmt(stmt) {}
    [[noreturn]] void fail(int rc) const;
    sqlite3* m_db;
    std::unique_ptr<sqlite3_stmt, Deleter> m_stmt;
};

/// BEGIN IMMEDIATE in the constructor; ROLLBACK in the destructor unless commit() ran.
class Transaction {
public:
    /// @throw Error
    explicit Transaction(Database& db);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    /// @throw Error
    void commit();

private:
    Database& m_db;
    bool m_done = false;
};

} // namespace orvessa
