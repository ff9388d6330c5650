#pragma once

#include "QueryParams.h"
#include "Records.h"
#include "core/Answer.h"
#include "core/db/Database.h"
#include "core/ledger/ImportUndo.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvessa {

// The bodies of the ledger commands. Each answers its result or one message; none throws except
// std::bad_alloc. The caller holds the lock of DbState.

// Stored values are read leniently, so that one value written by another tool never hides a record: NULL gives the
// empty text (0 in an integer column), a number in a text column its decimal text, text or a blob that is not valid
// UTF-8 is decoded with U+FFFD for the bad bytes, and anything but an integer in an integer column is read as a
// number and clamped to the signed 64-bit range (1e300 gives INT64_MAX, "30天" 30, "abc" 0). Saving a record so
// read writes clean values.

/// Column `column` of the current row as text, read leniently. The view points into the statement or into scratch;
/// it is valid until the next step, reset or read of that column. @throw Error "out of memory"
std::string_view storedText(const Statement& row, int column, std::string& scratch);
/// Column `column` of the current row as a signed 64-bit integer, read leniently.
std::int64_t storedInteger(const Statement& row, int column);

/// The current row of `row` (the 14 columns in the Meter key order: id, name, ..., conclusion) read leniently into
/// a Meter: the one reading of a stored record for every reader that needs values rather than JSON (the export).
/// @throw Error "out of memory"
void readStoredMeter(const Statement& row, Meter& out);

/// The one Meter writer: appends the current row of `row` (the 14 columns in the Meter key order) as one Meter JSON
/// object, read leniently and written straight from the statement without copying its texts. Returns the reason
/// when the engine could not hand a value over (out of memory), leaving `out` partly written.
std::optional<std::string> appendMeterJson(std::string& out, const Statement& row);

/// The column list of a Meter row, for statements that read records: "SELECT id, name, ..., conclusion FROM meters ".
inline constexpr const char* kSelectMeterColumns =
    "SELECT id, name, type, model, code, precision_val, specification, department, location, cycle_days, "
    "last_calibration_date, next_calibration_date, result, conclusion FROM meters ";

/// get_meters: one page of the ledger, newest first, answered as MeterPage JSON text (JsonText).
/// Failure prefixes: "查询总数失败: ", "查询准备失败: ", "查询失败: ", "行读取失败: ".
Answer getMeters(Database& db, const QueryParams& params);

/// get_meter: the stored record with this id as Meter JSON text, or the failure "未找到该记录" when no row has it.
/// Other failure prefixes: "查询失败: ", "行读取失败: ".
Answer getMeter(Database& db, std::int64_t id);

/// add_meter: the new row's id. Refuses a non-empty code that is present already. The test and the insert are one
/// BEGIN IMMEDIATE transaction, so that another process cannot store the same code in between.
Answer addMeter(Database& db, const MeterInput& input);

/// update_meter: null, whether or not a row has the id. Runs in a BEGIN IMMEDIATE transaction like add_meter.
Answer updateMeter(Database& db, std::int64_t id, const MeterInput& input);

/// delete_meter: null, whether or not a row has the id.
Answer deleteMeter(Database& db, std::int64_t id);

/// import_meters: [inserted, updated]. Records with a known non-empty code update every row of that
/// code, all others are inserted; each record sees the ones before it. Runs in one transaction; at the
/// first failure the records before it are committed and the failure's message is answered. A cancelled
/// import (progress answered false) rolls the whole transaction back and answers kImportCancelled.
/// Told every 1000 records how many are done; returning false cancels the import.
using ImportProgress = std::function<bool(std::size_t done)>;
/// The answer of a cancelled import: nothing of it was kept.
inline constexpr const char* kImportCancelled = "导入已取消";

/// A further step of an import, run inside its transaction after the list (even an empty one) and before its undo is
/// offered: it writes through the connection and keeps in `undo` what it is about to change. Returning false cancels
/// the whole import, as the progress callback does; an Error it throws ends the import as a failing record does.
using ImportStep = std::function<bool(ImportUndoRecorder& undo)>;

/// `source` names where the records came from (a file's name) in the change log.
Answer importMeters(Database& db, const std::vector<MeterInput>& list, const ImportProgress& progress = {},
                    const ImportStep& then = {}, std::string_view source = {});

/// An import fed one record at a time, so that a reader can hand its rows over as it reads them: the records are
/// written as importMeters writes them, in one transaction from the constructor to finish(). Destroyed without
/// finish(), it takes the whole import back (a cancelled or unreadable file).
class MeterImport {
public:
    /// Begins the transaction and the undo record. @throw Error "导入失败: " + the database's text
    explicit MeterImport(Database& db);
    ~MeterImport();
    MeterImport(const MeterImport&) = delete;
    MeterImport& operator=(const MeterImport&) = delete;

    /// Writes one record. @return false once a record has failed: the records after it are not written
    bool add(const MeterInput& m);
    bool failed() const { return !m_failure.empty(); }
    /// Runs `then`, writes the log and commits: importMeters' answer. After a failure the records before it are
    /// committed and the failure's message is answered.
    Answer finish(const ImportStep& then = {}, std::string_view source = {});

private:
    void insertRecord(const MeterInput& m);

    Database& m_db;
    std::optional<Transaction> m_transaction;
    ImportUndoRecorder m_undo;
    // Prepared once and reset per record; declared after the transaction so they are gone before it ends.
    std::optional<Statement> m_test;
    std::optional<Statement> m_insert;
    std::optional<Statement> m_update;
    std::int64_t m_inserted = 0;
    std::int64_t m_updated = 0;
    std::string m_failure;
};

/// The records that match the filters of a query (its page and page size are ignored), newest first, read one at a
/// time from the statement. Values are read leniently: NULL gives the empty text (0 for cycle_days), a number in a
/// text column its decimal text.
class MatchingMeters {
public:
    /// @throw Error "查询总数失败: " / "查询准备失败: " + the library's text
    MatchingMeters(Database& db, const QueryParams& params);
    std::int64_t count() const { return m_count; }
    /// Fills the next record; false at the end. @throw Error "查询失败: " + the library's text
    bool next(Meter& out);

private:
    std::vector<std::string> m_values; // bound without copying: never changed after the statements are made
    std::optional<Statement> m_rows;
    std::int64_t m_count = 0;
};

/// The calibration records of the instruments that match the filters of a query (page and page size ignored), with
/// each instrument's code: the instruments in the order of MatchingMeters, each one's records newest first (latest
/// date, then latest entered). Read one at a time from one statement, leniently as MatchingMeters reads, and in the
/// order the tables' indexes give, so that no sort holds them all.
class MatchingCalibrations {
public:
    /// @throw Error "查询准备失败: " + the library's text
    MatchingCalibrations(Database& db, const QueryParams& params);
    /// Fills the next record (sheetRow 0); false at the end. @throw Error "查询失败: " + the library's text
    bool next(CalibrationRow& out);

private:
    std::vector<std::string> m_values; // bound without copying, as in MatchingMeters
    std::optional<Statement> m_rows;
};

} // namespace orvessa
