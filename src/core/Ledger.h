#pragma once

#include "Answer.h"
#include "Database.h"
#include "Records.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvessa {

// The bodies of the ledger commands. Each answers its result or one message; none throws except
// std::bad_alloc. The caller holds the lock of DbState.

/// The one Meter writer: appends the current row of `row` (the 14 columns in the Meter key order: id, name, ...,
/// conclusion) as one Meter JSON object, written straight from the statement without copying its texts. Returns the
/// reason when the row cannot be read (e.g. "id 为 7 的记录的字段 type 为 NULL"), leaving `out` partly written.
std::optional<std::string> appendMeterJson(std::string& out, const Statement& row);

/// get_meters: one page of the ledger, newest first, answered as MeterPage JSON text (JsonText).
/// Failure prefixes: "查询总数失败: ", "查询准备失败: ", "查询失败: ", "行读取失败: ".
Answer getMeters(Database& db, const QueryParams& params);

/// add_meter: the new row's id. Refuses a non-empty code that is present already.
Answer addMeter(Database& db, const MeterInput& input);

/// update_meter: null, whether or not a row has the id.
Answer updateMeter(Database& db, std::int64_t id, const MeterInput& input);

/// delete_meter: null, whether or not a row has the id.
Answer deleteMeter(Database& db, std::int64_t id);

/// import_meters: [inserted, updated]. Records with a known non-empty code update every row of that
/// code, all others are inserted; each record sees the ones before it. Runs in one transaction; at the
/// first failure the records before it are committed and the failure's message is answered.
Answer importMeters(Database& db, const std::vector<MeterInput>& list);

} // namespace orvessa
