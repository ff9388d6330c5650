#pragma once

#include "core/Error.h"
#include "core/db/Database.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvessa {

/// The undo of the last import could not run: an Error whose what() is the whole message for the page. The old name
/// stays for the callers that use it.
using ImportUndoError = Error;

/// Refusal when the ledger changed after the import.
inline constexpr const char* kUndoRefused = "无法撤销: 导入之后台账已有其他修改";
/// Refusal when there is no import to take back: none since the application started, it was taken back already, or
/// it ran without an undo.
inline constexpr const char* kNothingToUndo = "没有可撤销的导入";

/// Keeps, inside an import's own transaction, what is needed to take that import back: where the ids of its new
/// instruments and calibration records start and the previous values of every instrument it updates. Everything lives
/// in TEMP tables of the connection, so it commits or rolls back together with the import and is gone after a restart.
class ImportUndoRecorder {
public:
    explicit ImportUndoRecorder(Database& db) noexcept : m_db(db) {}
    ~ImportUndoRecorder();
    ImportUndoRecorder(const ImportUndoRecorder&) = delete;
    ImportUndoRecorder& operator=(const ImportUndoRecorder&) = delete;

    /// Right after the import's BEGIN: ends the undo of any earlier import.
    /// @return empty, or the database's text when it failed (the import should then stop)
    std::optional<std::string> begin();
    /// Before an update by code: keeps the current values of every row with that code, unless kept already in this
    /// import or inserted by it. When this fails the import goes on, and its undo is not offered.
    void beforeUpdate(std::string_view code) noexcept;
    /// Before a change of the instrument with this id (a calibration record it now follows), as beforeUpdate.
    void beforeChange(std::int64_t id) noexcept;
    /// Right before the import's COMMIT, also when it commits the records before a failing one: offers the undo
    /// from then on. Never fails the import: when this step fails, the undo is simply not offered.
    void finish() noexcept;
    /// The largest id before the import: the records it added have larger ones.
    std::int64_t lastIdBefore() const { return m_lastIdBefore; }

private:
    Database& m_db;
    std::int64_t m_lastIdBefore = 0;
    std::int64_t m_lastCalibrationBefore = 0;
    std::optional<Statement> m_keep;     // prepared on the first update
    std::optional<Statement> m_keepById; // prepared on the first change by id
    bool m_begun = false;
    bool m_complete = true; // every update so far was recorded
};

/// What an undo did.
struct UndoResult {
    std::int64_t removed = 0;             // rows the import had inserted, now deleted
    std::int64_t restored = 0;            // rows the import had updated, now back to their previous values
    std::int64_t calibrationsRemoved = 0; // calibration records the import had added, now deleted
};

/// True while the last import can still be taken back. Never throws.
bool importUndoAvailable(Database& db) noexcept;

/// Ends the undo of the last import after a change that its triggers do not see (a restore replaces the file's pages
/// wholesale). Never throws.
void overtakeImportUndo(Database& db) noexcept;

/// Takes the last import back in one transaction: its new rows and calibration records are deleted and the rows it
/// updated get their previous values back exactly as they were stored. Possible only while nothing changed `meters`,
/// the calibration records or their certificate lists since that import (through this connection or any other) and
/// the application has not restarted.
/// @throw Error kNothingToUndo, kUndoRefused, or "撤销失败: " + the database's text (then nothing changed)
UndoResult undoLastImport(Database& db);

} // namespace orvessa
