#include "ImportUndo.h"

#include "ChangeLog.h"
#include "Schema.h"

namespace orvessa {

namespace {

// Triggers are dropped while an import runs (they would fire for each of its rows) and created when it commits: from
// then on the first change of `meters`, of the calibration records or of their certificate lists through this
// connection marks the undo as overtaken (removing an imported record would take a certificate attached later with
// it). The state row itself
// stays, so that "changed since" can be told apart from "nothing to undo". The kept rows take up to 8 MB of memory and
// spill into the temporary file beyond: a TEMP database's pages are written out only when its cache is full, so
// whatever the cache holds stays in the idle process until the next import (with 64 MB, 28 MB after 100,000 updated
// rows; the undo of those rows took 0.52 s instead of 0.64-0.72 s).
constexpr const char* kSetUp = R"(
PRAGMA temp.cache_size = -8192;
DROP TRIGGER IF EXISTS temp.orvessa_undo_end_insert;
DROP TRIGGER IF EXISTS temp.orvessa_undo_end_update;
DROP TRIGGER IF EXISTS temp.orvessa_undo_end_delete;
DROP TRIGGER IF EXISTS temp.orvessa_undo_end_calibration_insert;
DROP TRIGGER IF EXISTS temp.orvessa_undo_end_calibration_update;
DROP TRIGGER IF EXISTS temp.orvessa_undo_end_calibration_delete;
DROP TRIGGER IF EXISTS temp.orvessa_undo_end_certificate_insert;
DROP TRIGGER IF EXISTS temp.orvessa_undo_end_certificate_delete;
CREATE TEMP TABLE IF NOT EXISTS orvessa_undo_state (last_id_before INTEGER NOT NULL, data_version INTEGER NOT NULL,
    changed INTEGER NOT NULL DEFAULT 0, last_calibration_before INTEGER NOT NULL DEFAULT 0);
CREATE TEMP TABLE IF NOT EXISTS orvessa_undo_rows (id INTEGER PRIMARY KEY, name, type, model, code, precision_val,
    specification, department, location, cycle_days, last_calibration_date, next_calibration_date, result,
    conclusion);
DELETE FROM temp.orvessa_undo_state;
DELETE FROM temp.orvessa_undo_rows;
)";

constexpr const char* kLastId = "SELECT COALESCE(MAX(id), 0) FROM main.meters";
constexpr const char* kLastCalibrationId = "SELECT COALESCE(MAX(id), 0) FROM main.calibrations";

// Columns without a type keep every value exactly as stored, whatever its type. OR IGNORE keeps the first copy: the
// value before the import, not after an earlier record of the same import.
constexpr const char* kKeep =
    "INSERT OR IGNORE INTO temp.orvessa_undo_rows SELECT id, name, type, model, code, precision_val, specification, "
    "department, location, cycle_days, last_calibration_date, next_calibration_date, result, conclusion "
    "FROM main.meters WHERE code = ?1 AND id <= ?2";
constexpr const char* kKeepById =
    "INSERT OR IGNORE INTO temp.orvessa_undo_rows SELECT id, name, type, model, code, precision_val, specification, "
    "department, location, cycle_days, last_calibration_date, next_calibration_date, result, conclusion "
    "FROM main.meters WHERE id = ?1 AND id <= ?2";

constexpr const char* kTriggers = R"(
CREATE TEMP TRIGGER orvessa_undo_end_insert AFTER INSERT ON main.meters BEGIN
    UPDATE orvessa_undo_state SET changed = 1; END;
CREATE TEMP TRIGGER orvessa_undo_end_update AFTER UPDATE ON main.meters BEGIN
    UPDATE orvessa_undo_state SET changed = 1; END;
CREATE TEMP TRIGGER orvessa_undo_end_delete AFTER DELETE ON main.meters BEGIN
    UPDATE orvessa_undo_state SET changed = 1; END;
CREATE TEMP TRIGGER orvessa_undo_end_calibration_insert AFTER INSERT ON main.calibrations BEGIN
    UPDATE orvessa_undo_state SET changed = 1; END;
CREATE TEMP TRIGGER orvessa_undo_end_calibration_update AFTER UPDATE ON main.calibrations BEGIN
    UPDATE orvessa_undo_state SET changed = 1; END;
CREATE TEMP TRIGGER orvessa_undo_end_calibration_delete AFTER DELETE ON main.calibrations BEGIN
    UPDATE orvessa_undo_state SET changed = 1; END;
CREATE TEMP TRIGGER orvessa_undo_end_certificate_insert AFTER INSERT ON main.certificate_files BEGIN
    UPDATE orvessa_undo_state SET changed = 1; END;
CREATE TEMP TRIGGER orvessa_undo_end_certificate_delete AFTER DELETE ON main.certificate_files BEGIN
    UPDATE orvessa_undo_state SET changed = 1; END;
)";

constexpr const char* kDropTriggers = R"(
DROP TRIGGER IF EXISTS temp.orvessa_undo_end_insert;
DROP TRIGGER IF EXISTS temp.orvessa_undo_end_update;
DROP TRIGGER IF EXISTS temp.orvessa_undo_end_delete;
DROP TRIGGER IF EXISTS temp.orvessa_undo_end_calibration_insert;
DROP TRIGGER IF EXISTS temp.orvessa_undo_end_calibration_update;
DROP TRIGGER IF EXISTS temp.orvessa_undo_end_calibration_delete;
DROP TRIGGER IF EXISTS temp.orvessa_undo_end_certificate_insert;
DROP TRIGGER IF EXISTS temp.orvessa_undo_end_certificate_delete;
)";

constexpr const char* kState =
    "SELECT last_id_before, data_version, changed, last_calibration_before FROM temp.orvessa_undo_state";
constexpr const char* kSaveState = "INSERT INTO temp.orvessa_undo_state (last_id_before, data_version, "
                                   "last_calibration_before) VALUES (?1, ?2, ?3)";
// The import's records go before its instruments; the triggers keep certificates from being attached to them since.
constexpr const char* kRemoveNewCertificates =
    "DELETE FROM main.certificate_files WHERE calibration_id IN (SELECT id FROM main.calibrations WHERE id > ?1)";
constexpr const char* kRemoveNewCalibrations = "DELETE FROM main.calibrations WHERE id > ?1";
constexpr const char* kRemoveNew = "DELETE FROM main.meters WHERE id > ?1";
// A state given to an added instrument after the import goes with it (states do not end the undo).
constexpr const char* kRemoveNewStates = "DELETE FROM main.meter_states WHERE meter_id > ?1";
// By id, from the kept rows: the work is the rows put back, whatever the ledger's size. An import never changes a code
// (it updates by code, and a calibration record moves dates only), so the code and its index stay as they are.
constexpr const char* kPutBack =
    "UPDATE main.meters SET (name, type, model, precision_val, specification, department, location, cycle_days, "
    "last_calibration_date, next_calibration_date, result, conclusion) = (SELECT o.name, o.type, o.model, "
    "o.precision_val, o.specification, o.department, o.location, o.cycle_days, o.last_calibration_date, "
    "o.next_calibration_date, o.result, o.conclusion FROM temp.orvessa_undo_rows AS o WHERE o.id = meters.id) "
    "WHERE id IN (SELECT id FROM temp.orvessa_undo_rows)";
// Rebuilt when a quarter of the ledger or more goes back: at a million rows put back it took 2.6 s against 6.1 s
// for moving the entries one by one.
constexpr std::int64_t kRebuildShare = 4;
constexpr const char* kKeptRows = "SELECT COUNT(*) FROM temp.orvessa_undo_rows";
constexpr const char* kLedgerRows = "SELECT COUNT(*) FROM main.meters";
constexpr const char* kDropNextDateIndex = "DROP INDEX IF EXISTS main.idx_meters_next_date";
constexpr const char* kClear = "DELETE FROM temp.orvessa_undo_state; DELETE FROM temp.orvessa_undo_rows;";

std::int64_t scalar(Database& db, const char* sql) {
    Statement stmt = db.prepare(sql);
    if (!stmt.step()) throw Error("no result");
    return stmt.columnInt64(0);
}

// Counts commits made to the file by other connections (another instance of the application, another tool).
std::int64_t dataVersion(Database& db) {
    return scalar(db, "PRAGMA data_version");
}

struct State {
    std::int64_t lastIdBefore = 0;
    std::int64_t lastCalibrationBefore = 0;
    bool overtaken = false; // the ledger changed after the import, here or through another connection
};

// Empty when there is no import to take back: none since the connection was opened, or it was taken back already.
std::optional<State> currentState(Database& db) {
    std::optional<Statement> stmt;
    try {
        stmt.emplace(db.prepare(kState));
    } catch (const Error&) {
        return std::nullopt; // no table: no import since the connection was opened
    }
    if (!stmt->step()) return std::nullopt;
    State state{stmt->columnInt64(0), stmt->columnInt64(3), stmt->columnInt64(2) != 0};
    const std::int64_t version = stmt->columnInt64(1);
    stmt.reset();
    if (dataVersion(db) != version) state.overtaken = true;
    return state;
}

} // namespace

ImportUndoRecorder::~ImportUndoRecorder() = default;

std::optional<std::string> ImportUndoRecorder::begin() {
    try {
        m_db.exec(kSetUp);
        m_lastIdBefore = scalar(m_db, kLastId);
        m_lastCalibrationBefore = scalar(m_db, kLastCalibrationId);
        m_begun = true;
        return std::nullopt;
    } catch (const Error& e) {
        return e.what();
    }
}

void ImportUndoRecorder::beforeUpdate(std::string_view code) noexcept {
    if (!m_begun || !m_complete) return;
    try {
        if (!m_keep) m_keep.emplace(m_db.prepare(kKeep));
        // The code outlives the step, so the engine need not copy it.
        m_keep->bindNoCopy(1, code);
        m_keep->bind(2, m_lastIdBefore);
        m_keep->step();
    } catch (...) {
        m_complete = false;
    }
    if (m_keep) {
        m_keep->reset();
        m_keep->clearBindings();
    }
}

void ImportUndoRecorder::beforeChange(std::int64_t id) noexcept {
    if (!m_begun || !m_complete) return;
    try {
        if (!m_keepById) m_keepById.emplace(m_db.prepare(kKeepById));
        m_keepById->bind(1, id);
        m_keepById->bind(2, m_lastIdBefore);
        m_keepById->step();
    } catch (...) {
        m_complete = false;
    }
    if (m_keepById) m_keepById->reset();
}

void ImportUndoRecorder::finish() noexcept {
    // An incomplete record could not put everything back: begin() removed the earlier state, so no undo is offered.
    if (!m_begun || !m_complete) return;
    try {
        // A savepoint within the import: a failure takes the triggers back with it. The state row goes last: if
        // anything before it fails, there is simply no undo.
        Transaction offer(m_db);
        m_db.exec(kTriggers);
        {
            Statement save = m_db.prepare(kSaveState);
            save.bind(1, m_lastIdBefore);
            save.bind(2, dataVersion(m_db));
            save.bind(3, m_lastCalibrationBefore);
            save.step();
        }
        offer.commit();
    } catch (...) {
        try {
            m_db.exec(kClear);
        } catch (...) {
        }
    }
}

bool importUndoAvailable(Database& db) noexcept {
    try {
        const std::optional<State> state = currentState(db);
        return state && !state->overtaken;
    } catch (...) {
        return false;
    }
}

void overtakeImportUndo(Database& db) noexcept {
    try {
        if (currentState(db)) db.exec("UPDATE temp.orvessa_undo_state SET changed = 1");
    } catch (...) {
        try {
            db.exec(kClear); // nothing to undo is as safe as an undo refused
        } catch (...) {
        }
    }
}

UndoResult undoLastImport(Database& db) {
    constexpr const char* kFailed = "撤销失败: ";
    if (db.inTransaction()) throw Error(std::string(kFailed) + "数据库正处于未完成的事务中");
    const char* refusal = nullptr;
    UndoResult result;
    try {
        Transaction transaction(db);
        const std::optional<State> state = currentState(db);
        if (!state || state->overtaken) {
            refusal = state ? kUndoRefused : kNothingToUndo;
        } else {
            db.exec(kDropTriggers);
            for (const char* sql : {kRemoveNewCertificates, kRemoveNewCalibrations}) {
                Statement remove = db.prepare(sql);
                remove.bind(1, state->lastCalibrationBefore);
                remove.step();
                if (sql == kRemoveNewCalibrations) result.calibrationsRemoved = db.changes();
            }
            {
                Statement states = db.prepare(kRemoveNewStates);
                states.bind(1, state->lastIdBefore);
                states.step();
                Statement remove = db.prepare(kRemoveNew);
                remove.bind(1, state->lastIdBefore);
                remove.step();
                result.removed = db.changes();
            }
            {
                // Moving one entry of the date index costs a search at a random place in it; sorting every date
                // anew costs a pass over the ledger. Past a share of the ledger the second is cheaper.
                const std::int64_t kept = scalar(db, kKeptRows);
                const bool rebuild = kept > 0 && kept * kRebuildShare >= scalar(db, kLedgerRows);
                if (rebuild) db.exec(kDropNextDateIndex);
                Statement putBack = db.prepare(kPutBack);
                putBack.step();
                result.restored = db.changes();
                if (rebuild) db.exec(kNextDateIndex);
            }
            db.exec(kClear);
            // The import's own rows stay in the log; the undo is told after them.
            ChangeLog(db).append({"撤销导入", std::nullopt, "", "", "", "",
                                  "删除新增的 " + std::to_string(result.removed) + " 条，恢复更新前的 " +
                                      std::to_string(result.restored) + " 条"});
            transaction.commit();
        }
    } catch (const Error& e) {
        throw Error(kFailed + std::string(e.what()));
    }
    // Refused only after the transaction rolled back: it wrote nothing.
    if (refusal) throw Error(refusal);
    return result;
}

} // namespace orvessa
