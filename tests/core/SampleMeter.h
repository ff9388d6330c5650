/*
 * Two builders give the same sample gauge, once as a MeterInput and once as the JSON object. The
 * code and the name come from the caller, and the other values are fixed and equal in both forms.
 */
#pragma once

#include "core/ledger/Records.h"

#include <nlohmann/json.hpp>

#include <string>

// One complete record with every field filled, as a stored input and as the page sends it.
namespace orvessa::test {

inline MeterInput record(const std::string& code, const std::string& name = "压力表") {
    MeterInput m;
    m.name = name;
    m.type = "指针式";
    m.model = "Y-100";
    m.code = code;
    m.precision_val = "1.6级";
    m.specification = "0-1.6MPa";
    m.department = "动力车间";
    m.location = "1号库";
    // The dates agree with the cycle: 2024-01-05 is day 5 of a leap year, and day 185 is
    // 2024-07-03.
    m.cycle_days = 180;
    m.last_calibration_date = "2024-01-05";
    m.next_calibration_date = "2024-07-03";
    m.result = "正常";
    m.conclusion = "合格";
    return m;
}

// The keys are the MeterInput member names, so a value changed in record() has to change here too.
inline nlohmann::json meter(const std::string& code, const std::string& name = "压力表") {
    return nlohmann::json{{"name", name},
                          {"type", "指针式"},
                          {"model", "Y-100"},
                          {"code", code},
                          {"precision_val", "1.6级"},
                          {"specification", "0-1.6MPa"},
                          {"department", "动力车间"},
                          {"location", "1号库"},
                          {"cycle_days", 180},
                          {"last_calibration_date", "2024-01-05"},
                          {"next_calibration_date", "2024-07-03"},
                          {"result", "正常"},
                          {"conclusion", "合格"}};
}

} // namespace orvessa::test
