#pragma once

#include "core/Answer.h"
#include "core/db/Database.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Whether an instrument is in use (在用, the default), sealed (封存: kept, not due) or scrapped (报废: out of the
// list, history kept). Only instruments that are not in use have a row in meter_states, so a ledger whose
// instruments are all in use reads exactly as one without states.

namespace orvessa {

inline constexpr const char* kInUse = "在用";
inline constexpr const char* kSealed = "封存";
inline constexpr const char* kScrapped = "报废";

/// Which states the list shows: by default in use and sealed, leaving scrapped out.
enum class StateFilter { Default, InUse, Sealed, Scrapped, All };

/// Reads the query's state key. @throw Error "应为 在用、封存、报废 或 all"
StateFilter readStateFilter(const nlohmann::json& value);

/// Whether any instrument is not in use (false too for a file without the table). Never throws.
bool anyStates(Database& db) noexcept;

/// The condition on `id` for the list's state filter, or empty when every row passes. `due`: a due filter or count,
/// which takes in-use instruments only. `any`: anyStates(); without states only a sealed or scrapped filter narrows.
std::string stateCondition(StateFilter filter, bool due, bool any);

/// set_meter_state: null. Refuses an unknown instrument ("未找到该记录") and an unknown state. Back to 在用 removes the
/// row; a change records `today` as its date; the same state again keeps its date and takes the new reason.
Answer setMeterState(Database& db, std::int64_t id, const std::string& state, const std::string& reason,
                     std::string_view today);
/// get_meter_state: {state, since, reason}; an instrument in use answers {在用, "", ""}.
Answer getMeterState(Database& db, std::int64_t id);
/// get_state_counts: {sealed, scrapped}.
Answer getStateCounts(Database& db);
/// get_meter_states: {id: state} for those of `ids` that are not in use.
Answer getMeterStates(Database& db, const std::vector<std::int64_t>& ids);

} // namespace orvessa
