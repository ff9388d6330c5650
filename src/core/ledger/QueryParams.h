#pragma once

#include "DueTracking.h"
#include "MeterStates.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace orvessa {

/// The ledger query's request; every key optional, null meaning absent.
struct QueryParams {
    std::optional<std::int64_t> page;
    std::optional<std::int64_t> pageSize;
    std::optional<std::string> name;
    std::optional<std::string> department;
    std::optional<std::string> code;
    std::optional<std::string> nextDateStart;
    std::optional<std::string> nextDateEnd;
    // The due filter (keys due, today, withinDays). today and withinDays are read, and required, only when due is
    // given and not empty; otherwise the request is exactly the seven keys above.
    DueFilter due = DueFilter::None;
    DueWindow dueWindow;
    // The key state: 在用, 封存, 报废 or all; without it the list leaves scrapped instruments out.
    StateFilter state = StateFilter::Default;
};

/// Reads the seven optional keys, the due filter and the state; null counts as absent, other keys are ignored. @throw
/// Error
QueryParams readQueryParams(const nlohmann::json& value);

} // namespace orvessa
