#pragma once

#include "QueryParams.h"
#include "Records.h"
#include "core/Answer.h"
#include "core/Sha256.h"
#include "core/db/Database.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The change log (操作日志): every write of the ledger appends rows in the transaction of the change, and no command
// changes or deletes one. Each row carries a SHA-256 over the previous row's hash and its own content, so a row
// changed, deleted or inserted by an outside tool breaks the chain from there on.

namespace orvessa {

/// One row: the instrument's id and code where the change concerns one; field, old and new where a value changed.
struct LogEntry {
    std::string_view action;
    std::optional<std::int64_t> meterId;
    std::string_view code;
    std::string_view field;
    std::string_view oldValue;
    std::string_view newValue;
    std::string_view detail;
};

/// The display names of the 13 fields, in the fixed field order.
inline constexpr const char* kFieldLabels[13] = {"名称", "类型",     "型号",     "编号",   "精度", "规格", "部门",
                                                 "位置", "校准周期", "上次校准", "待校准", "结果", "结论"};

/// The hash of a row: SHA-256 over the previous row's hash and the row's parts, each with its length, so that no two
/// different rows hash the same text. Keeps its buffer and context from row to row.
class ChainHasher {
public:
    std::string hash(std::string_view previous, std::int64_t id, std::string_view time, const LogEntry& entry);

private:
    Sha256 m_digest;
    std::string m_text;
};

/// One stored row of the log, read leniently as get_change_log reads it.
struct LogRow {
    std::int64_t id = 0;
    std::string time;
    std::string action;
    std::optional<std::int64_t> meterId;
    std::string code;
    std::string field;
    std::string oldValue;
    std::string newValue;
    std::string detail;
};

/// Appends to the log within the caller's transaction; all rows of one object share its time.
class ChangeLog {
public:
    /// Reads where the chain stands. The caller is inside the transaction of the change. @throw Error
    explicit ChangeLog(Database& db);
    /// @throw Error
    void append(const LogEntry& entry);

    /// 新增: the record's fields as they were entered.
    void added(std::int64_t id, const MeterInput& record, std::string_view detail = {});
    /// 修改: one row per field that differs.
    void changed(std::int64_t id, const MeterInput& before, const MeterInput& after, std::string_view detail = {});
    /// 删除: every field of the record as it was.
    void removed(std::int64_t id, const MeterInput& record);

    /// From here on rows are written several to a statement, so that the table's sequence is updated once per batch
    /// rather than once per row: for writes of many rows. flush() must follow before the transaction ends.
    void startBatch() { m_batching = true; }
    /// Writes the rows still held. @throw Error
    void flush();

    std::int64_t rows() const { return m_rows; }
    /// False for a file without the log's table: nothing is written, so nothing need be worked out for it.
    bool enabled() const { return m_enabled; }

private:
    struct HeldRow {
        LogRow row; // its time is the log's
        std::string hash;
    };
    void write(Statement& insert, int firstParameter, std::int64_t id, const LogEntry& entry, std::string_view hash);

    Database& m_db;
    std::string m_time;
    std::string m_previous;
    std::int64_t m_nextId = 1;
    std::int64_t m_rows = 0;
    bool m_enabled = true;
    std::optional<Statement> m_insert;
    bool m_batching = false;
    std::vector<HeldRow> m_held; // reused from batch to batch: its strings keep their buffers
    std::size_t m_heldCount = 0;
    std::optional<Statement> m_insertBatch;
    ChainHasher m_hasher;
};

/// The record's 13 fields as one text, one "label: value" per line.
std::string describeRecord(const MeterInput& record);

/// The stored record with this id, read leniently, or nothing. @throw Error
std::optional<MeterInput> storedRecord(Database& db, std::int64_t id);

/// verify_change_log: {ok: true, rows} when every row's hash follows from the one before, otherwise
/// {ok: false, rows, brokenAt, reason} naming the first row where the chain breaks. Reads only.
Answer verifyChangeLog(Database& db);

/// The request of get_change_log and export_change_log.
struct LogQuery {
    std::int64_t page = 1;
    std::int64_t pageSize = 50;
    std::string from; // YYYY-MM-DD, inclusive; empty: no bound
    std::string to;
    std::string code;   // exact
    std::string action; // exact
};
/// @throw Error naming the first bad key
LogQuery readLogQuery(const nlohmann::json& value);
/// get_change_log: {data: [{id, time, action, meterId, code, field, old, new, detail}], total}, newest first.
Answer getChangeLog(Database& db, const LogQuery& query);

/// The rows that the filters of a query select (its page and page size ignored), newest first, read one at a time
/// from the statement: what export_change_log writes.
class MatchingLogRows {
public:
    /// @throw Error "查询日志失败: " + the library's text
    MatchingLogRows(Database& db, const LogQuery& query);
    /// Fills the next row; false at the end. @throw Error "查询日志失败: " + the library's text
    bool next(LogRow& out);

private:
    std::vector<std::string> m_values; // bound without copying: never changed after the statement is made
    std::optional<Statement> m_rows;
};

} // namespace orvessa
