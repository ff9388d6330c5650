#include "ImportUndo.h"

#include <sqlite3.h>

#include <memory>

namespace orvessa {

namespace {

// Triggers are dropped while an import runs (they would fire for each of its rows) and created when it commits: from
// then on the first change of `meters` through this connection marks the undo as overtaken. The state row itself
// stays, so that "changed since" can be told apart from "nothing to undo". The kept rows of a large import stay in
// memory rather than spill into a temporary file (64 MB at most; pages are taken only as needed).
constexpr const char* kSetUp = R"(
PRAGMA temp.cache_size = -65536;
DROP TRIGGER IF EXISTS temp.orvessa_undo_end_insert;
DROP TRIGGER IF EXISTS temp.orvessa_undo_end_update;
DROP TRIGGER IF EXISTS temp.orvessa_undo_end_delete;
CREATE TEMP TABLE IF NOT EXISTS orvessa_undo_state (last_id_before INTEGER NOT NULL, data_version INTEGER NOT NULL,
    changed INTEGER NOT NULL DEFAULT 0);
CREATE TEMP TABLE IF NOT EXISTS orvessa_undo_rows (id INTEGER PRIMARY KEY, name, type, model, code, precision_val,
    specification, department, location, cycle_days, last_calibration_date, next_calibration_date, result,
    conclusion);
DELETE FROM temp.orvessa_undo_state;
DELETE FROM temp.orvessa_undo_rows;
)";

constexpr const char* kLastId = "SELECT COALESCE(MAX(id), 0) FROM main.meters";

// Columns without a type keep every value exactly as stored, whatever its type. OR IGNORE keeps the first copy: the
// value before the import, not after an earlier record of the same import.
constexpr const char* kKeep =
    "INSERT OR IGNORE INTO temp.orvessa_undo_rows SELECT id, name, type, model, code, precision_val, specification, "
    "department, location, cycle_days, last_calibration_date, next_calibration_date, result, conclusion "
    "FROM main.meters WHERE code = ?1 AND id <= ?2";

constexpr const char* kTriggers = R"(
CREATE TEMP TRIGGER orvessa_undo_end_insert AFTER INSERT ON main.meters BEGIN
    UPDATE orvessa_undo_state SET changed = 1; END;
CREATE TEMP TRIGGER orvessa_undo_end_update AFTER UPDATE ON main.meters BEGIN
    UPDATE orvessa_undo_state SET changed = 1; END;
CREATE TEMP TRIGGER orvessa_undo_end_delete AFTER DELETE ON main.meters BEGIN
    UPDATE orvessa_undo_state SET changed = 1; END;
)";

constexpr const char* kDropTriggers = R"(
DROP TRIGGER IF EXISTS temp.orvessa_undo_end_insert;
DROP TRIGGER IF EXISTS temp.orvessa_undo_end_update;
DROP TRIGGER IF EXISTS temp.orvessa_undo_end_delete;
)";

constexpr const char* kState = "SELECT last_id_before, data_version, changed FROM temp.orvessa_undo_state";
constexpr const char* kSaveState = "INSERT INTO temp.orvessa_undo_state (last_id_before, data_version) VALUES (?1, ?2)";
constexpr const char* kRemoveNew = "DELETE FROM main.meters WHERE id > ?1";
constexpr const char* kPutBack =
    "UPDATE main.meters AS m SET name = o.name, type = o.type, model = o.model, code = o.code, "
    "precision_val = o.precision_val, specification = o.specification, department = o.department, "
    "location = o.location, cycle_days = o.cycle_days, last_calibration_date = o.last_calibration_date, "
    "next_calibration_date = o.next_calibration_date, result = o.result, conclusion = o.conclusion "
    "FROM temp.orvessa_undo_rows AS o WHERE m.id = o.id";
constexpr const char* kClear = "DELETE FROM temp.orvessa_undo_state; DELETE FROM temp.orvessa_undo_rows;";

class Failure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct StatementFinalizer {
    void operator()(sqlite3_stmt* stmt) const noexcept { sqlite3_finalize(stmt); }
};
using StatementPtr = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

[[noreturn]] void fail(sqlite3* db) {
    throw Failure(sqlite3_errmsg(db));
}

void exec(sqlite3* db, const char* sql) {
    char* err = nullptr;
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        std::string text = err ? err : sqlite3_errstr(rc);
        sqlite3_free(err);
        throw Failure(text);
    }
}

StatementPtr prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* raw = nullptr;
    const int rc = sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
    StatementPtr stmt(raw);
    if (rc != SQLITE_OK) fail(db);
    return stmt;
}

std::int64_t scalar(sqlite3* db, const char* sql) {
    StatementPtr stmt = prepare(db, sql);
    if (sqlite3_step(stmt.get()) != SQLITE_ROW) fail(db);
    return sqlite3_column_int64(stmt.get(), 0);
}

// Counts commits made to the file by other connections (another instance of the application, another tool).
std::int64_t dataVersion(sqlite3* db) {
    return scalar(db, "PRAGMA data_version");
}

struct State {
    std::int64_t lastIdBefore = 0;
    bool overtaken = false; // the ledger changed after the import, here or through another connection
};

// Empty when there is no import to take back: none since the connection was opened, or it was taken back already.
std::optional<State> currentState(sqlite3* db) {
    sqlite3_stmt* raw = nullptr;
    // No table: no import since the connection was opened.
    if (sqlite3_prepare_v2(db, kState, -1, &raw, nullptr) != SQLITE_OK) {
        sqlite3_finalize(raw);
        return std::nullopt;
    }
    StatementPtr stmt(raw);
    const int rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_DONE) return std::nullopt;
    if (rc != SQLITE_ROW) fail(db);
    State state{sqlite3_column_int64(stmt.get(), 0), sqlite3_column_int64(stmt.get(), 2) != 0};
    const std::int64_t version = sqlite3_column_int64(stmt.get(), 1);
    stmt.reset();
    if (dataVersion(db) != version) state.overtaken = true;
    return state;
}

} // namespace

ImportUndoRecorder::~ImportUndoRecorder() {
    sqlite3_finalize(m_keep);
}

std::optional<std::string> ImportUndoRecorder::begin() {
    sqlite3* db = m_db.handle();
    try {
        exec(db, kSetUp);
        m_lastIdBefore = scalar(db, kLastId);
        m_begun = true;
        return std::nullopt;
    } catch (const Failure& e) {
        return e.what();
    }
}

void ImportUndoRecorder::beforeUpdate(std::string_view code) noexcept {
    sqlite3* db = m_db.handle();
    if (!m_begun || !m_complete) return;
    if (!m_keep && sqlite3_prepare_v2(db, kKeep, -1, &m_keep, nullptr) != SQLITE_OK) {
        sqlite3_finalize(m_keep);
        m_keep = nullptr;
        m_complete = false;
        return;
    }
    // The code outlives the step, so the engine need not copy it.
    if (sqlite3_bind_text64(m_keep, 1, code.data(), code.size(), SQLITE_STATIC, SQLITE_UTF8) != SQLITE_OK ||
        sqlite3_bind_int64(m_keep, 2, m_lastIdBefore) != SQLITE_OK || sqlite3_step(m_keep) != SQLITE_DONE)
        m_complete = false;
    sqlite3_reset(m_keep);
    sqlite3_clear_bindings(m_keep);
}

void ImportUndoRecorder::finish() noexcept {
    // An incomplete record could not put everything back: begin() removed the earlier state, so no undo is offered.
    if (!m_begun || !m_complete) return;
    sqlite3* db = m_db.handle();
    try {
        // The state row goes last: if anything before it fails, there is simply no undo.
        exec(db, kTriggers);
        StatementPtr save = prepare(db, kSaveState);
        sqlite3_bind_int64(save.get(), 1, m_lastIdBefore);
        sqlite3_bind_int64(save.get(), 2, dataVersion(db));
        if (sqlite3_step(save.get()) != SQLITE_DONE) fail(db);
    } catch (...) {
        try {
            exec(db, kClear);
        } catch (...) {
        }
    }
}

bool importUndoAvailable(Database& database) noexcept {
    try {
        const std::optional<State> state = currentState(database.handle());
        return state && !state->overtaken;
    } catch (...) {
        return false;
    }
}

UndoResult undoLastImport(Database& database) {
    sqlite3* db = database.handle();
    constexpr const char* kFailed = "撤销失败: ";
    if (sqlite3_get_autocommit(db) == 0) throw Error(std::string(kFailed) + "数据库正处于未完成的事务中");
    try {
        exec(db, "BEGIN IMMEDIATE");
    } catch (const Failure& e) {
        throw Error(kFailed + std::string(e.what()));
    }
    const char* refusal = nullptr;
    UndoResult result;
    try {
        const std::optional<State> state = currentState(db);
        if (!state || state->overtaken) {
            refusal = state ? kUndoRefused : kNothingToUndo;
            throw Failure(refusal);
        }
        exec(db, kDropTriggers);
        {
            StatementPtr remove = prepare(db, kRemoveNew);
            sqlite3_bind_int64(remove.get(), 1, state->lastIdBefore);
            if (sqlite3_step(remove.get()) != SQLITE_DONE) fail(db);
            result.removed = sqlite3_changes64(db);
        }
        {
            StatementPtr putBack = prepare(db, kPutBack);
            if (sqlite3_step(putBack.get()) != SQLITE_DONE) fail(db);
            result.restored = sqlite3_changes64(db);
        }
        exec(db, kClear);
        exec(db, "COMMIT");
    } catch (const Failure& e) {
        if (sqlite3_get_autocommit(db) == 0) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw Error(refusal ? std::string(refusal) : kFailed + std::string(e.what()));
    } catch (...) {
        if (sqlite3_get_autocommit(db) == 0) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
    return result;
}

} // namespace orvessa
