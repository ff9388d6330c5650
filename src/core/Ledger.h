#pragma once

#include "Answer.h"
#include "Database.h"
#include "Records.h"

#include <cstdint>
#include <vector>

namespace orvessa {

// The bodies of the ledger commands. Each answers its result or one message; none throws except
// std::bad_alloc. The caller holds the lock of DbState.

/// get_meters: one page of the ledger, newest first, answered as MeterPage JSON text (Answer::text).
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
