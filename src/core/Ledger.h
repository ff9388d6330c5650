#pragma once

#include "Answer.h"
#include "Database.h"
#include "Records.h"

#include <cstddef>
#include <cstdint>
#include <functional>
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
/// first failure the records before it are committed and the failure's message is answered. A cancelled
/// import (progress answered false) rolls the whole transaction back and answers kImportCancelled.
/// Told every 1000 records how many are done; returning false cancels the import.
using ImportProgress = std::function<bool(std::size_t done)>;
/// The answer of a cancelled import: nothing of it was kept.
inline constexpr const char* kImportCancelled = "导入已取消";

Answer importMeters(Database& db, const std::vector<MeterInput>& list, const ImportProgress& progress = {});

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
    std::string m_values[5];
    std::optional<Statement> m_rows;
    std::int64_t m_count = 0;
};

} // namespace orvessa
