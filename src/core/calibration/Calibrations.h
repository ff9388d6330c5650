#pragma once

#include "core/Answer.h"
#include "core/db/Database.h"
#include "core/ledger/Records.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>

// An instrument's calibration history. Each record is one verification (检定) or calibration (校准); the instrument's
// last date, next date, result and conclusion follow its newest record (latest date, then latest entered) in the
// transaction that changes the records. The bodies answer their result or one message, like the ledger's commands;
// the caller holds the lock of DbState.

namespace orvessa {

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

/// The local calendar date (YYYY-MM-DD) and the local time with its UTC offset ("YYYY-MM-DD HH:MM:SS+08:00") now.
std::string localDate();
std::string localTimestamp();

} // namespace orvessa
