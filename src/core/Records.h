#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvessa {

/// An argument that cannot be read; what() is the reason, e.g. "缺少字段 conclusion".
class ArgError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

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

/// One stored row.
struct Meter {
    std::int64_t id = 0;
    MeterInput fields;
};

/// The ledger query's request; every key optional, null meaning absent.
struct QueryParams {
    std::optional<std::int64_t> page;
    std::optional<std::int64_t> pageSize;
    std::optional<std::string> name;
    std::optional<std::string> department;
    std::optional<std::string> code;
    std::optional<std::string> nextDateStart;
    std::optional<std::string> nextDateEnd;
};

/// One page of query results.
struct MeterPage {
    std::vector<Meter> data;
    std::int64_t total = 0;
    std::int64_t page = 1;
    std::int64_t page_size = 20;
    std::int64_t total_pages = 0;
};

/// @throw ArgError naming the first missing or mistyped field
MeterInput readMeterInput(const nlohmann::json& value);
/// @throw ArgError
QueryParams readQueryParams(const nlohmann::json& value);
/// Reads a whole-number JSON value in the signed 64-bit range. @throw ArgError
std::int64_t readInt64(const nlohmann::json& value);

/// Keys in the fixed order: id, name, ..., conclusion.
nlohmann::json toJson(const Meter& meter);
/// Keys in the order data, total, page, page_size, total_pages.
nlohmann::json toJson(const MeterPage& page);

} // namespace orvessa
