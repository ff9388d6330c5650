#pragma once

#include "core/Error.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvessa {

/// The 13 editable fields of one instrument, in the fixed field order.
struct MeterInput {
    std::string name;
    std::string type;
    std::string model;
    std::string code;
    std::string precision_val;
    std::string specification;
    std::string department;
    std::string location;
    std::int64_t cycle_days = 0;
    std::string last_calibration_date;
    std::string next_calibration_date;
    std::string result;
    std::string conclusion;
};

/// A stored record: its id and its 13 fields.
struct Meter {
    std::int64_t id = 0;
    MeterInput fields;
};

/// The fields of a calibration record that the user enters.
struct CalibrationInput {
    std::string date; // YYYY-MM-DD
    std::string kind; // 检定 or 校准
    std::string body;
    std::string certificateNo;
    std::string result;
    std::string conclusion; // 合格, 不合格, 准用 or 停用
    std::string nextDate;   // YYYY-MM-DD, or empty: then the date plus the instrument's cycle
    std::string note;
};

/// A calibration record with its instrument's code, as a row of the workbook's 校准记录 sheet holds it.
struct CalibrationRow {
    std::string code;
    CalibrationInput fields;
    std::uint64_t sheetRow = 0; // the row it was read from, 1 being the sheet's first; 0 when not read from one
};

/// The 14 columns of the meters table: id, then the 13 fields in their fixed order.
inline constexpr const char* kMeterColumns[14] = {"id",
                                                  "name",
                                                  "type",
                                                  "model",
                                                  "code",
                                                  "precision_val",
                                                  "specification",
                                                  "department",
                                                  "location",
                                                  "cycle_days",
                                                  "last_calibration_date",
                                                  "next_calibration_date",
                                                  "result",
                                                  "conclusion"};

/// The 13 field names in the fixed field order (statement parameter k is kFieldNames[k - 1]).
inline constexpr std::span<const char* const, 13> kFieldNames{kMeterColumns + 1, 13};

/// The text under `key` of a JSON object. @throw Error "缺少字段 key" or "字段 key 应为字符串"
std::string readText(const nlohmann::json& object, const char* key);

/// Reads the 13 fields; other keys are ignored. Never throws anything but Error (with the reason as its text), whatever
/// the JSON.
/// @throw Error naming the first missing or mistyped field, e.g. "缺少字段 conclusion"
MeterInput readMeterInput(const nlohmann::json& value);
/// Reads a JSON array of MeterInput objects. @throw Error naming the element, e.g. "第 4 项: 缺少字段 code"
std::vector<MeterInput> readMeterInputList(const nlohmann::json& value);
/// Reads a whole-number JSON value in the signed 64-bit range (30 and 30.0 are whole, 30.5 is not).
/// @throw Error "应为整数" or "超出 64 位整数范围"
std::int64_t readInt64(const nlohmann::json& value);

/// Appends text as a JSON string literal (quotes included). Returns false, leaving out in an
/// unspecified state, when text is not valid UTF-8.
bool appendJsonString(std::string& out, std::string_view text);

} // namespace orvessa
