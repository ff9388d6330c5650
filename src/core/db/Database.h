#pragma once

#include "core/Error.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace orvessa {

class Statement;

/// How a file is opened.
enum class OpenMode {
    ReadWriteCreate, // the ledger: created when missing, URI names allowed
    ReadOnly,        // a reader or a snapshot: nothing can be written through it
};

/// A connection to an SQLite database; the ledger's shared one, a reader of its own, or a snapshot file.
class Database {
public:
    /// Opens with extended result codes and a 5000 ms busy timeout.
    /// @throw Error with the library's text.
    static Database open(const std::string& utf8Path, OpenMode mode = OpenMode::ReadWriteCreate);
    /// Wraps an already open handle (tests use ":memory:" through open()).
    explicit Database(sqlite3* handle);

    Database(Database&&) noexcept = default;
    Database& operator=(Database&&) noexcept = default;

    /// Runs one or more statements, discarding their rows. @throw Error
    void exec(const char* sql);
    /// @throw Error
    Statement prepare(std::string_view sql);
    std::int64_t lastInsertRowId() const;
    /// Whether the main database has a table of this name (names are compared as SQL compares them, ignoring ASCII
    /// case). @throw Error
    bool hasTable(std::string_view name);
    /// Rows changed by the last INSERT, UPDATE or DELETE.
    std::int64_t changes() const;
    bool inTransaction() const;
    /// The main database's file, or empty for an in-memory one.
    std::string fileName() const;

    /// Opens (creating when missing) another file read-write on the same VFS as this connection, without URI names.
    /// @throw Error with the library's text.
    Database openOnSameVfs(const std::string& utf8Path) const;
    /// The name of the VFS this connection's main file is on, for opening another file on it from another thread
    /// (a connection is used by one thread at a time). Empty for the default VFS.
    std::string vfsName() const;
    /// Opens (creating when missing) a file read-write on the named VFS (empty: the default), without URI names.
    /// @throw Error with the library's text.
    static Database openOnVfs(const std::string& utf8Path, const std::string& vfsName);
    /// Copies the whole of this database into `target` through the online backup, all pages in one step: one read
    /// transaction here, so the copy is one consistent state even while other connections write. Waits up to 5 s
    /// while this side is busy or locked. @throw Error with the target's text
    void copyInto(Database& target) const;
    /// Closes now, so that a failure to close is seen. Afterwards only destruction is allowed.
    /// @throw Error with the library's text
    void close();

    /// The raw connection, for tests that look at a file as another program would.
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
    /// @throw Error
    void bindNull(int index);
    /// Binds the value of `column` in `source`'s current row as it is stored, type included. @throw Error
    void bindColumn(int index, const Statement& source, int column);
    /// Sets every parameter back to NULL. Never throws.
    void clearBindings() noexcept;
    /// Steps once: true when a row is ready, false when done. @throw Error
    bool step();
    /// Makes the statement ready to run again; bindings stay. Never throws (the step's error was reported already).
    void reset() noexcept;
    /// Type of column i in the current row (SQLITE_INTEGER, SQLITE_TEXT, ...).
    int columnType(int i) const;
    /// Whether column i of the current row is NULL.
    bool isNull(int i) const;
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

/// BEGIN IMMEDIATE in the constructor; ROLLBACK in the destructor unless commit() ran. Inside an open transaction it
/// is a SAVEPOINT instead: commit() releases it into the outer transaction, and the destructor undoes only its own
/// part. Nested ones end in the reverse order of their start.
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
    bool m_nested;
    bool m_done = false;
};

} // namespace orvessa
