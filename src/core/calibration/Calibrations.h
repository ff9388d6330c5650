#pragma once

#include "core/Answer.h"
#include "core/db/Database.h"
#include "core/ledger/Records.h"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// An instrument's calibration history. Each record is one verification (检定) or calibration (校准); the instrument's
// last date, next date, result and conclusion follow its newest record (latest date, then latest entered) in the
// transaction that changes the records. The bodies answer their result or one message, like the ledger's commands;
// the caller holds the lock of DbState.

namespace orvessa {

class ImportUndoRecorder;

/// Reads a record's fields (all strings); other keys are ignored.
/// @throw Error naming the first missing or mistyped field, e.g. "缺少字段 date"
CalibrationInput readCalibrationInput(const nlohmann::json& value);

/// The records' refusals.
inline constexpr const char* kRecordNotFound = "未找到该记录";
inline constexpr const char* kBadCalibrationDate = "校准日期无效";

/// list_calibrations: the instrument's records, newest first, each with its certificates' ids, names and sizes.
Answer listCalibrations(Database& db, std::int64_t meterId);
/// add_calibration: the new record's id. `today` (YYYY-MM-DD) bounds the date; `enteredAt` is stored with it.
Answer addCalibration(Database& db, std::int64_t meterId, const CalibrationInput& input, std::string_view today,
                      std::string_view enteredAt);
/// update_calibration: null. The record keeps its instrument, its entry time and the cycle it was entered at.
Answer updateCalibration(Database& db, std::int64_t id, const CalibrationInput& input, std::string_view today);
/// delete_calibration: null. Its certificates' entries go with it.
Answer deleteCalibration(Database& db, std::int64_t id);
/// get_interval_review: {cycleDays, suggestedDays, reason}, suggestedDays null when the history suggests nothing.
Answer intervalReview(Database& db, std::int64_t meterId);

/// What an import did with the calibration records it read. The row numbers are the sheet's (1 is its first row),
/// the first five of each kind in the sheet's order.
struct CalibrationImportCounts {
    std::uint64_t added = 0;
    std::uint64_t duplicates = 0;
    std::uint64_t unknownCodes = 0;
    std::uint64_t badRows = 0;
    std::vector<std::uint64_t> unknownCodeRowNumbers;
    std::vector<std::uint64_t> badRowNumbers;
};

/// How many row numbers of each kind CalibrationImportCounts names.
inline constexpr std::size_t kNamedImportRows = 5;

/// Adds calibration records read from a workbook inside the caller's transaction (the import's), each by the rules of
/// add_calibration: a row whose fields add_calibration would refuse is a bad row; each other row goes to the newest
/// instrument (the highest id) with its code, and a code no instrument has, the empty one included, is an unknown
/// code; a row whose code, date and certificate number a stored record of that code has already, or a row above it,
/// is a duplicate. Those are counted and left out. The rows are stored from the last to the first, so that
/// of two records of one instrument and one date the upper row is the newer, as the export lists them; all take
/// `enteredAt`. Each instrument's fields are kept in `undo` before its first change.
/// @param goOn asked every 1000 rows whether to go on; false stops, and false is returned
/// @throw Error from the library; what was added by then stays in the transaction
bool importCalibrations(Database& db, const std::vector<CalibrationRow>& rows, std::string_view today,
                        std::string_view enteredAt, ImportUndoRecorder& undo, CalibrationImportCounts& counts,
                        const std::function<bool()>& goOn = {});

} // namespace orvessa
