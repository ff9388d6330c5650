/*
 * Wraps SQLite connections, prepared statements and transactions, so that handles are freed by
 * scope and engine errors surface as an Error with SQLite's code. The open functions all go
 * through openWith, which sets the error codes and the busy timeout; prepare hands out statements
 * that keep a raw pointer to the connection for their error texts. Parameters are bound before the
 * first step, and columns are read only while a row is current. Transaction works through exec and
 * asks the engine whether it is nested.
 */
#include "Database.h"

#include <sqlite3.h>

namespace orvessa {

namespace {
// SQLite keeps one message per connection, that of the latest failed call, so this must run before
// another call on db. A null db, as when opening ran out of memory, falls back to the general text
// for rc.
[[noreturn]] void throwFor(sqlite3* db, int rc) {
    const char* text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    throw Error(text ? text : sqlite3_errstr(rc), rc);
}
} // namespace

// sqlite3_close_v2 waits for statements that are still open, so a Statement may be destroyed after
// its Database.
void Database::Deleter::operator()(sqlite3* db) const noexcept {
    sqlite3_close_v2(db);
}

Database::Database(sqlite3* handle) : m_db(handle) {}

namespace {
Database openWith(const std::string& utf8Path, int flags, const char* vfs) {
    // c_str() would end at the NUL and open a different, shorter path.
    if (utf8Path.find('\0') != std::string::npos) throw Error("path contains a NUL character", SQLITE_CANTOPEN);
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(utf8Path.c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX, vfs);
    Database db(raw); // owns the handle even when the open failed
    if (rc != SQLITE_OK) throwFor(raw, rc);
    sqlite3_extended_result_codes(raw, 1);
    sqlite3_busy_timeout(raw, 5000);
    return db;
}
} // namespace

Database Database::open(const std::string& utf8Path, OpenMode mode) {
    const int flags = mode == OpenMode::ReadOnly ? SQLITE_OPEN_READONLY
                                                 : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI;
    return openWith(utf8Path, flags, nullptr);
}

Database Database::openOnSameVfs(const std::string& utf8Path) const {
    return openOnVfs(utf8Path, vfsName());
}

// A failed lookup ends as an empty name, which openOnVfs turns into the default VFS.
std::string Database::vfsName() const {
    sqlite3_vfs* vfs = nullptr;
    if (sqlite3_file_control(m_db.get(), "main", SQLITE_FCNTL_VFS_POINTER, &vfs) != SQLITE_OK) vfs = nullptr;
    return vfs && vfs->zName ? vfs->zName : "";
}

Database Database::openOnVfs(const std::string& utf8Path, const std::string& vfsName) {
    return openWith(utf8Path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, vfsName.empty() ? nullptr : vfsName.c_str());
}

void Database::copyInto(Database& target) const {
    sqlite3* dest = target.m_db.get();
    sqlite3_backup* backup = sqlite3_backup_init(dest, "main", m_db.get(), "main");
    if (!backup) throwFor(dest, sqlite3_errcode(dest));
    int rc = SQLITE_OK;
    int waited = 0;
    for (;;) {
        // -1 asks for all remaining pages, so success ends in SQLITE_DONE, not SQLITE_OK.
        rc = sqlite3_backup_step(backup, -1);
        // The low byte is the primary code, as extended codes are on: SQLITE_BUSY_SNAPSHOT is 517,
        // and 517 & 0xff is 5, SQLITE_BUSY. Retries stop after 100 sleeps of 50 ms.
        const int primary = rc & 0xff;
        if ((primary == SQLITE_BUSY || primary == SQLITE_LOCKED) && waited < 5000) {
            sqlite3_sleep(50);
            waited += 50;
            continue;
        }
        if (rc != SQLITE_OK) break;
    }
    // finish() leaves the step's error on the target connection.
    sqlite3_backup_finish(backup);
    if (rc != SQLITE_DONE) throwFor(dest, rc);
}

void Database::close() {
    // Ownership is given up first, so the deleter cannot close the handle a second time. The error
    // text below comes from the code and not from the connection, which may be freed by then.
    sqlite3* db = m_db.release();
    const int rc = sqlite3_close(db);
    if (rc != SQLITE_OK) {
        // Statements still open: the engine frees the connection once they are finalized.
        sqlite3_close_v2(db);
        throw Error(sqlite3_errstr(rc), rc);
    }
}

void Database::exec(const char* sql) {
    char* err = nullptr;
    const int rc = sqlite3_exec(m_db.get(), sql, nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        std::string text = err ? err : sqlite3_errstr(rc);
        sqlite3_free(err);
        throw Error(text, rc);
    }
}

Statement Database::prepare(std::string_view sql) {
    sqlite3_stmt* raw = nullptr;
    // The length is passed because a view need not end in NUL. Only the first statement of the
    // text is compiled; several need exec.
    const int rc = sqlite3_prepare_v2(m_db.get(), sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(raw);
        throwFor(m_db.get(), rc);
    }
    return Statement(m_db.get(), raw);
}

bool Database::hasTable(std::string_view name) {
    Statement s = prepare("SELECT 1 FROM main.sqlite_master WHERE type = 'table' AND name = ?1 COLLATE NOCASE");
    s.bind(1, name);
    return s.step();
}

std::int64_t Database::lastInsertRowId() const {
    return sqlite3_last_insert_rowid(m_db.get());
}
std::int64_t Database::changes() const {
    return sqlite3_changes64(m_db.get());
}
// The engine can end a transaction by itself after some errors; autocommit is then on again, which
// the Transaction destructor relies on.
bool Database::inTransaction() const {
    return sqlite3_get_autocommit(m_db.get()) == 0;
}

std::string Database::fileName() const {
    const char* name = sqlite3_db_filename(m_db.get(), "main");
    return name ? name : "";
}

void Statement::Deleter::operator()(sqlite3_stmt* stmt) const noexcept {
    sqlite3_finalize(stmt);
}

void Statement::fail(int rc) const {
    throwFor(m_db, rc);
}

namespace {

// An empty view may carry no pointer at all, which the library would store as NULL rather than as empty text.
const char* textPointer(std::string_view text) {
    return text.data() != nullptr ? text.data() : "";
}

} // namespace

void Statement::bind(int index, std::string_view text) {
    const int rc =
        sqlite3_bind_text64(m_stmt.get(), index, textPointer(text), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    if (rc != SQLITE_OK) fail(rc);
}

void Statement::bindNoCopy(int index, std::string_view text) {
    const int rc = sqlite3_bind_text64(m_stmt.get(), index, textPointer(text), text.size(), SQLITE_STATIC, SQLITE_UTF8);
    if (rc != SQLITE_OK) fail(rc);
}

void Statement::bind(int index, std::int64_t value) {
    const int rc = sqlite3_bind_int64(m_stmt.get(), index, value);
    if (rc != SQLITE_OK) fail(rc);
}

void Statement::bindNull(int index) {
    const int rc = sqlite3_bind_null(m_stmt.get(), index);
    if (rc != SQLITE_OK) fail(rc);
}

void Statement::bindColumn(int index, const Statement& source, int column) {
    const int rc = sqlite3_bind_value(m_stmt.get(), index, sqlite3_column_value(source.m_stmt.get(), column));
    if (rc != SQLITE_OK) fail(rc);
}

void Statement::clearBindings() noexcept {
    sqlite3_clear_bindings(m_stmt.get());
}

// A statement that returns no rows, such as a plain INSERT, does all its work in the first call
// and gives false. No return follows fail, which always throws.
bool Statement::step() {
    const int rc = sqlite3_step(m_stmt.get());
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail(rc);
}

void Statement::reset() noexcept {
    sqlite3_reset(m_stmt.get());
}

bool Statement::isNull(int i) const {
    return columnType(i) == SQLITE_NULL;
}

// Ask before reading the column as text: SQLite leaves the type undefined after a conversion.
int Statement::columnType(int i) const {
    return sqlite3_column_type(m_stmt.get(), i);
}
std::int64_t Statement::columnInt64(int i) const {
    return sqlite3_column_int64(m_stmt.get(), i);
}
double Statement::columnDouble(int i) const {
    return sqlite3_column_double(m_stmt.get(), i);
}
int Statement::columnBytes(int i) const {
    return sqlite3_column_bytes(m_stmt.get(), i);
}

std::string Statement::columnText(int i) const {
    // Text first, then bytes: the conversion to UTF-8 can change the byte count. The explicit
    // length keeps embedded NULs.
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt.get(), i));
    const int n = sqlite3_column_bytes(m_stmt.get(), i);
    return p ? std::string(p, static_cast<std::size_t>(n)) : std::string();
}

std::string_view Statement::columnTextView(int i) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt.get(), i));
    const int n = sqlite3_column_bytes(m_stmt.get(), i);
    // A NULL pointer with no bytes is either an empty value or a failed conversion; only the latter sets NOMEM.
    if (!p && n == 0 && sqlite3_errcode(m_db) == SQLITE_NOMEM) throw Error("out of memory", SQLITE_NOMEM);
    return p ? std::string_view(p, static_cast<std::size_t>(n)) : std::string_view();
}

// One name serves every level: RELEASE and ROLLBACK TO act on the innermost savepoint of that name.
Transaction::Transaction(Database& db) : m_db(db), m_nested(db.inTransaction()) {
    // BEGIN IMMEDIATE takes the write lock now, so a busy database fails here and not at the first
    // write in the middle of the work. If this throws, the destructor does not run.
    m_db.exec(m_nested ? "SAVEPOINT orvessa_nested" : "BEGIN IMMEDIATE");
}

Transaction::~Transaction() {
    // Never throw from a destructor; the engine may already have rolled back.
    if (!m_done && m_db.inTransaction()) {
        try {
            // ROLLBACK TO keeps the savepoint open; RELEASE then ends it without undoing the outer work.
            m_db.exec(m_nested ? "ROLLBACK TO orvessa_nested; RELEASE orvessa_nested" : "ROLLBACK");
        } catch (...) {
        }
    }
}

void Transaction::commit() {
    m_db.exec(m_nested ? "RELEASE orvessa_nested" : "COMMIT");
    // Reached only when the exec succeeded; after a failed COMMIT the destructor still rolls back.
    m_done = true;
}

} // namespace orvessa
