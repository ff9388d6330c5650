#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace orvessa {

/// A failed SQLite call; what() is the library's own error text.
class DbError : public std::runtime_error {
public:
    DbError(int code, const std::string& message) : std::runtime_error(message), m_code(code) {}
    int code() const noexcept { return m_code; }

private:
    int m_code;
};

class Statement;

/// The one connection to the ledger database.
class Database {
public:
    /// Opens (creating when missing) with the application's flags and a 5000 ms busy timeout.
    /// @throw DbError with the library's text.
    static Database open(const std::string& utf8Path);
    /// Wraps an already open handle (tests use ":memory:" through open()).
    explicit Database(sqlite3* handle);

    Database(Database&&) noexcept = default;
    Database& operator=(Database&&) noexcept = default;

    /// Runs one or more statements, discarding their rows. @throw DbError
    void exec(const char* sql);
    /// @throw DbError
    Statement prepare(std::string_view sql);
    std::int64_t lastInsertRowId() const;
    int changes() const;
    bool inTransaction() const;
    sqlite3* handle() const { return m_db.get(); }

private:
    struct Deleter {
        void operator()(sqlite3* db) const noexcept;
    };
    std::unique_ptr<sqlite3, Deleter> m_db;
};

/// A prepared statement, finalized when it goes out of scope.
class Statement {
public:
    /// @throw DbError
    void bind(int index, std::string_view text);
    /// @throw DbError
    void bind(int index, std::int64_t value);
    /// Steps once: true when a row is ready, false when done. @throw DbError
    bool step();
    /// Type of column i in the current row (SQLITE_INTEGER, SQLITE_TEXT, ...).
    int columnType(int i) const;
    std::int64_t columnInt64(int i) const;
    /// The column as text; raw bytes, not checked for UTF-8.
    std::string columnText(int i) const;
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
    /// @throw DbError
    explicit Transaction(Database& db);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    /// @throw DbError
    void commit();

private:
    Database& m_db;
    bool m_done = false;
};

} // namespace orvessa
