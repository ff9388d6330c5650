/*
 * Reads, changes and bulk-imports rows of the meters table through SQLite and turns the outcome
 * into an Answer. The command bodies prepare a statement, bind the record's fields by fixed
 * parameter numbers and step it. A failed step throws Failure, which the command catches and turns
 * into the failure message for the page. Statements are owned by StatementPtr, so they are
 * finalized on both the normal and the throwing path. The import wraps its records in one
 * transaction, which also takes in the data for undoing it, and a failure halfway still commits
 * the records before it.
 */
#include "Ledger.h"

#include "ImportUndo.h"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orvessa {

namespace {

// The column order is a contract with appendRow, which reads by position: kRowKeys and
// kColumnNames must list the same 14 columns in the same order, with the integers at 0 (id) and 9
// (cycle_days).
constexpr const char* kSelectColumns =
    "SELECT id, name, type, model, code, precision_val, specification, department, location, cycle_days, "
    "last_calibration_date, next_calibration_date, result, conclusion FROM meters ";
constexpr const char* kCodeExists = "SELECT COUNT(*) > 0 FROM meters WHERE code = ?1";
// Parameters ?1 to ?13 follow the numbering of bindFields, which also fills both UPDATE
// statements. Adding a field means changing all three texts and bindFields together.
constexpr const char* kInsert =
    "INSERT INTO meters (name, type, model, code, precision_val, specification, department, location, cycle_days, "
    "last_calibration_date, next_calibration_date, result, conclusion)\n"
    "            VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)";
constexpr const char* kUpdateById =
    "UPDATE meters SET name=?1, type=?2, model=?3, code=?4, precision_val=?5, specification=?6, department=?7, "
    "location=?8, cycle_days=?9, last_calibration_date=?10, next_calibration_date=?11, result=?12, conclusion=?13 "
    "WHERE id=?14";
// The code keeps its number ?4 but moves to the WHERE clause, so bindFields can bind all 13
// parameters unchanged. Each row that carries the code is updated, not just one.
constexpr const char* kUpdateByCode =
    "UPDATE meters SET name=?1, type=?2, model=?3, precision_val=?5, specification=?6, department=?7, location=?8, "
    "cycle_days=?9, last_calibration_date=?10, next_calibration_date=?11, result=?12, conclusion=?13 WHERE code=?4";
constexpr const char* kDelete = "DELETE FROM meters WHERE id=?1";

// Told to the user when the engine undid a whole import, so the message does not suggest that the
// records before the failing one were kept.
constexpr const char* kImportUndone = "（本次导入的记录均已撤销）";

// A deleter without state keeps StatementPtr as small as a raw pointer. An empty StatementPtr
// never calls it, which lets the import declare its statements before preparing them.
struct StatementDeleter {
    void operator()(sqlite3_stmt* stmt) const noexcept { sqlite3_finalize(stmt); }
};
using StatementPtr = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

/// A failed step of a body; what() is the whole message for the page.
class Failure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The text of sqlite3_errmsg belongs to the connection and can be replaced by the next call on it.
// It is copied into the exception here, before unwinding finalizes the statement.
[[noreturn]] void fail(sqlite3* db, const char* prefix) {
    throw Failure(std::string(prefix) + sqlite3_errmsg(db));
}

// The SQL is passed with its byte length, so it needs no terminating zero. The prefix becomes the
// start of the message if preparation fails.
StatementPtr prepare(sqlite3* db, std::string_view sql, const char* prefix) {
    sqlite3_stmt* raw = nullptr;
    const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
    // Ownership is taken before the result code is checked, so the exit through fail needs no
    // cleanup of its own.
    StatementPtr stmt(raw);
    if (rc != SQLITE_OK) fail(db, prefix);
    return stmt;
}

// The texts outlive every step of the statement, so the engine need not copy them.
void bindText(sqlite3* db, sqlite3_stmt* stmt, int index, std::string_view text, const char* prefix) {
    // SQLITE_STATIC makes the engine keep the pointer, so the caller's string must stay alive and
    // unchanged until the statement is finalized or bound anew. A null pointer would bind NULL,
    // but a std::string never gives one, so an empty string is stored as empty text.
    if (sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8) != SQLITE_OK)
        fail(db, prefix);
}

void bindInt(sqlite3* db, sqlite3_stmt* stmt, int index, std::int64_t value, const char* prefix) {
    if (sqlite3_bind_int64(stmt, index, value) != SQLITE_OK) fail(db, prefix);
}

// Field k of the record as parameter ?k.
void bindFields(sqlite3* db, sqlite3_stmt* stmt, const MeterInput& m, const char* prefix) {
    bindText(db, stmt, 1, m.name, prefix);
    bindText(db, stmt, 2, m.type, prefix);
    bindText(db, stmt, 3, m.model, prefix);
    bindText(db, stmt, 4, m.code, prefix);
    bindText(db, stmt, 5, m.precision_val, prefix);
    bindText(db, stmt, 6, m.specification, prefix);
    bindText(db, stmt, 7, m.department, prefix);
    bindText(db, stmt, 8, m.location, prefix);
    bindInt(db, stmt, 9, m.cycle_days, prefix);
    bindText(db, stmt, 10, m.last_calibration_date, prefix);
    bindText(db, stmt, 11, m.next_calibration_date, prefix);
    bindText(db, stmt, 12, m.result, prefix);
    bindText(db, stmt, 13, m.conclusion, prefix);
}

// Runs a statement that returns no rows; the statement is reset afterwards so it can run again.
void run(sqlite3* db, sqlite3_stmt* stmt, const char* prefix) {
    const int rc = sqlite3_step(stmt);
    // SQLITE_ROW is accepted as well as SQLITE_DONE; a row, should one come, is dropped by the
    // reset.
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
        // The message is built before the reset, because a further call on the connection may
        // change the error text.
        std::string message = std::string(prefix) + sqlite3_errmsg(db);
        sqlite3_reset(stmt);
        throw Failure(message);
    }
    sqlite3_reset(stmt);
}

// Tests one code with the prepared kCodeExists statement, which the import reuses for many
// records. The aggregate query yields exactly one row holding 0 or 1, so ending without a row
// counts as a failure too.
bool codeExists(sqlite3* db, sqlite3_stmt* test, const std::string& code) {
    constexpr const char* prefix = "查询失败: ";
    bindText(db, test, 1, code, prefix);
    const int rc = sqlite3_step(test);
    if (rc != SQLITE_ROW) {
        std::string message = std::string(prefix) + (rc == SQLITE_DONE ? "no result" : sqlite3_errmsg(db));
        sqlite3_reset(test);
        throw Failure(message);
    }
    // The value is read before the reset, which discards the current row. Without the reset,
    // binding the next code to this statement would be refused.
    const bool exists = sqlite3_column_int64(test, 0) != 0;
    sqlite3_reset(test);
    return exists;
}

void appendInt(std::string& out, std::int64_t value) {
    // The longest 64-bit value, -9223372036854775808, takes 20 characters, so to_chars cannot run
    // out of room and its error code needs no check.
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

// The Meter keys, each with the separator that precedes it.
constexpr std::string_view kRowKeys[14] = {"{\"id\":",
                                           ",\"name\":",
                                           ",\"type\":",
                                           ",\"model\":",
                                           ",\"code\":",
                                           ",\"precision_val\":",
                                           ",\"specification\":",
                                           ",\"department\":",
                                           ",\"location\":",
                                           ",\"cycle_days\":",
                                           ",\"last_calibration_date\":",
                                           ",\"next_calibration_date\":",
                                           ",\"result\":",
                                           ",\"conclusion\":"};
constexpr const char* kColumnNames[14] = {"id",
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

// Writes the current row as a Meter object straight from the statement (no copy of the texts).
// Returns the reason when the row cannot be read.
std::optional<std::string> appendRow(std::string& out, sqlite3_stmt* stmt) {
    // Names the place of a bad value for the message. With an integer id of 7 and a bad type it
    // gives "id 为 7 的记录的字段 type"; if the id itself is the problem, just the field is named.
    const auto where = [&](int column) {
        const std::string field = std::string("字段 ") + kColumnNames[column];
        if (column == 0 || sqlite3_column_type(stmt, 0) != SQLITE_INTEGER) return field;
        return "id 为 " + std::to_string(sqlite3_column_int64(stmt, 0)) + " 的记录的" + field;
    };
    for (int column = 0; column < 14; ++column) {
        out += kRowKeys[column];
        // The stored type is asked for before the value is fetched, since fetching may convert the
        // value and leave the type undefined. A mismatch is reported rather than converted.
        const int type = sqlite3_column_type(stmt, column);
        if (type == SQLITE_NULL) return where(column) + " 为 NULL";
        if (column == 0 || column == 9) {
            if (type != SQLITE_INTEGER) return where(column) + " 不是整数";
            appendInt(out, sqlite3_column_int64(stmt, column));
            continue;
        }
        if (type != SQLITE_TEXT) return where(column) + " 不是文本";
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
        // The length is taken after sqlite3_column_text, so it counts the bytes of the UTF-8 form
        // just produced. It also keeps zero bytes inside the text, which a search for the
        // terminator would cut off.
        const int bytes = sqlite3_column_bytes(stmt, column);
        if (!text && bytes == 0 && sqlite3_errcode(sqlite3_db_handle(stmt)) == SQLITE_NOMEM) return "out of memory";
        if (!appendJsonString(out, std::string_view(text ? text : "", static_cast<std::size_t>(bytes))))
            return where(column) + " 不是有效的 UTF-8 文本";
    }
    out += '}';
    return std::nullopt;
}

// Answers one page in two steps: a COUNT for the total, then the rows themselves, both with the
// same WHERE text and bound values. A missing page or one below 1 becomes 1; a missing size
// becomes 20 and one below 1 becomes 1. JSON is built as text along the way, so a bad row discards
// the whole answer.
Answer query(sqlite3* db, const QueryParams& q) {
    const std::int64_t page = q.page && *q.page >= 1 ? *q.page : 1;
    const std::int64_t pageSize = q.pageSize ? std::max<std::int64_t>(*q.pageSize, 1) : 20;
    std::int64_t offset = 0;
    // A page so far out that its offset does not fit is past every row: it is answered empty.
    const bool pastEnd = __builtin_mul_overflow(page - 1, pageSize, &offset);

    std::string where;
    // One slot for each of the five addCondition calls below; a further filter needs a larger
    // array. The strings are bound without a copy, so they are declared here to outlive both
    // statements.
    std::string values[5];
    int count = 0;
    // Adds a filter unless its text is absent or empty. Only the fixed condition enters the SQL;
    // the user's text goes to the next slot and is bound later. The slot order must match the
    // order of the question marks, so values[0] belongs to the first one.
    const auto addCondition = [&](const std::optional<std::string>& text, const char* condition, bool like) {
        if (!text || text->empty()) return;
        where += count == 0 ? "WHERE " : " AND ";
        where += condition;
        values[count++] = like ? "%" + *text + "%" : *text;
    };
    addCondition(q.name, "name LIKE ?", true);
    addCondition(q.department, "department LIKE ?", true);
    addCondition(q.code, "code LIKE ?", true);
    addCondition(q.nextDateStart, "next_calibration_date >= ?", false);
    addCondition(q.nextDateEnd, "next_calibration_date <= ?", false);

    std::int64_t total = 0;
    {
        constexpr const char* prefix = "查询总数失败: ";
        StatementPtr stmt = prepare(db, "SELECT COUNT(*) FROM meters " + where, prefix);
        for (int i = 0; i < count; ++i)
            bindText(db, stmt.get(), i + 1, values[i], prefix);
        const int rc = sqlite3_step(stmt.get());
        if (rc != SQLITE_ROW) {
            if (rc == SQLITE_DONE) throw Failure(std::string(prefix) + "no result");
            fail(db, prefix);
        }
        total = sqlite3_column_int64(stmt.get(), 0);
    }
    // Rounds up without the sum total + pageSize - 1, which could overflow for a huge page size.
    // With 20 per page, 40 rows give 39 / 20 + 1 = 2 pages and 41 rows give 40 / 20 + 1 = 3.
    const std::int64_t totalPages = total <= 0 ? 0 : (total - 1) / pageSize + 1;

    std::string out = "{\"data\":[";
    if (!pastEnd) {
        // Rows this page should hold, used just to size the buffer. With 45 rows and 20 per page,
        // offset 40 gives 5 and offset 60 gives -15, clamped to 0.
        const std::int64_t expectedRows = std::clamp<std::int64_t>(total - offset, 0, pageSize);
        StatementPtr stmt =
            prepare(db, kSelectColumns + where + " ORDER BY id DESC LIMIT ? OFFSET ?", "查询准备失败: ");
        for (int i = 0; i < count; ++i)
            bindText(db, stmt.get(), i + 1, values[i], "查询失败: ");
        // The unnumbered question marks count on from the filters: with two filters in use, the
        // page size is parameter 3 and the offset parameter 4.
        bindInt(db, stmt.get(), count + 1, pageSize, "查询失败: ");
        bindInt(db, stmt.get(), count + 2, offset, "查询失败: ");
        bool first = true;
        for (;;) {
            const int rc = sqlite3_step(stmt.get());
            if (rc == SQLITE_DONE) break;
            if (rc != SQLITE_ROW) fail(db, "行读取失败: ");
            const std::size_t rowStart = out.size();
            if (!first) out += ',';
            if (auto reason = appendRow(out, stmt.get())) throw Failure("行读取失败: " + *reason);
            if (first) {
                // Room for the rows still to come, judged by the first, so that a large answer is not
                // copied again and again as it grows.
                constexpr std::int64_t kMaxReserve = std::int64_t{256} << 20;
                const auto rowBytes = static_cast<std::int64_t>(out.size() - rowStart);
                const std::int64_t perRow = rowBytes + rowBytes / 4 + 1;
                // A first row of 200 bytes counts as 200 + 50 + 1 = 251, so 20 expected rows ask
                // for 5020 bytes. Dividing the limit by perRow before multiplying keeps the
                // product within 256 MiB and free of overflow; the extra 128 bytes are for the
                // closing fields.
                const std::int64_t wanted = std::min(expectedRows, kMaxReserve / perRow) * perRow;
                out.reserve(out.size() + static_cast<std::size_t>(wanted) + 128);
            }
            first = false;
        }
    }
    out += "],\"total\":";
    appendInt(out, total);
    out += ",\"page\":";
    appendInt(out, page);
    out += ",\"page_size\":";
    appendInt(out, pageSize);
    out += ",\"total_pages\":";
    appendInt(out, totalPages);
    out += '}';
    return Answer::successText(std::move(out));
}

} // namespace

Answer getMeters(Database& database, const QueryParams& params) {
    try {
        return query(database.handle(), params);
    } catch (const Failure& e) {
        return Answer::failure(e.what());
    }
}

Answer addMeter(Database& database, const MeterInput& input) {
    sqlite3* db = database.handle();
    try {
        // An empty code means the meter has none, so it is not checked and several such rows may
        // exist.
        if (!input.code.empty()) {
            StatementPtr test = prepare(db, kCodeExists, "查询失败: ");
            if (codeExists(db, test.get(), input.code))
                return Answer::failure("编号 '" + input.code + "' 已存在，请勿重复添加");
        }
        StatementPtr insert = prepare(db, kInsert, "新增失败: ");
        bindFields(db, insert.get(), input, "新增失败: ");
        run(db, insert.get(), "新增失败: ");
        // The row id is kept per connection, so it must be read before anything else inserts
        // through the same one.
        return Answer::success(sqlite3_last_insert_rowid(db));
    } catch (const Failure& e) {
        return Answer::failure(e.what());
    }
}

Answer updateMeter(Database& database, std::int64_t id, const MeterInput& input) {
    sqlite3* db = database.handle();
    try {
        StatementPtr update = prepare(db, kUpdateById, "更新失败: ");
        bindFields(db, update.get(), input, "更新失败: ");
        bindInt(db, update.get(), 14, id, "更新失败: ");
        // An UPDATE that matches no row also ends with SQLITE_DONE, and the number of changed rows
        // is not read. An unknown id therefore answers success, as it does in deleteMeter.
        run(db, update.get(), "更新失败: ");
        return Answer::success();
    } catch (const Failure& e) {
        return Answer::failure(e.what());
    }
}

Answer deleteMeter(Database& database, std::int64_t id) {
    sqlite3* db = database.handle();
    try {
        StatementPtr remove = prepare(db, kDelete, "删除失败: ");
        bindInt(db, remove.get(), 1, id, "删除失败: ");
        run(db, remove.get(), "删除失败: ");
        return Answer::success();
    } catch (const Failure& e) {
        return Answer::failure(e.what());
    }
}

Answer importMeters(Database& database, const std::vector<MeterInput>& list) {
    if (list.empty()) return Answer::success(nlohmann::json::array({0, 0}));
    sqlite3* db = database.handle();

    // One transaction for the whole list: a commit per record would cost a disk sync each.
    std::optional<Transaction> transaction;
    try {
        transaction.emplace(database);
    } catch (const DbError& e) {
        return Answer::failure(std::string("导入失败: ") + e.what());
    }
    // What the undo of this import needs is written in the same transaction.
    ImportUndoRecorder undo(database);
    if (auto error = undo.begin()) return Answer::failure("导入失败: " + *error);

    std::int64_t inserted = 0;
    std::int64_t updated = 0;
    std::string failure;
    {
        // Prepared once and reset per record; declared after the transaction so they are gone before it ends.
        StatementPtr test;
        StatementPtr insert;
        StatementPtr update;
        // Prepares the INSERT at its first use, so an import of nothing but updates never compiles
        // it. All 13 parameters are bound anew each time, so no value of an earlier record is
        // carried over.
        const auto insertRecord = [&](const MeterInput& m) {
            if (!insert) insert = prepare(db, kInsert, "导入失败: ");
            bindFields(db, insert.get(), m, "导入失败: ");
            run(db, insert.get(), "导入失败: ");
            ++inserted;
        };
        try {
            for (const MeterInput& m : list) {
                if (m.code.empty()) {
                    insertRecord(m);
                    continue;
                }
                if (!test) test = prepare(db, kCodeExists, "查询失败: ");
                // The test runs inside the open transaction and so sees the records already
                // written. If a new code occurs twice in the list, the first record is inserted
                // and the second updates it, which answers [1, 1].
                if (codeExists(db, test.get(), m.code)) {
                    // Has to come before the update, while the rows still hold their old values.
                    undo.beforeUpdate(m.code);
                    if (!update) update = prepare(db, kUpdateByCode, "导入更新失败: ");
                    bindFields(db, update.get(), m, "导入更新失败: ");
                    run(db, update.get(), "导入更新失败: ");
                    // Counts records of the list, not rows: one record that changes three rows of
                    // the same code adds 1.
                    ++updated;
                } else {
                    insertRecord(m);
                }
            }
        } catch (const Failure& e) {
            // The message starts with a non-empty prefix, so an empty failure below reliably means
            // that the loop reached the end of the list.
            failure = e.what();
        }
    }

    if (failure.empty()) {
        undo.finish();
        try {
            transaction->commit();
        } catch (const DbError& e) {
            transaction.reset(); // rolls back what is still open
            return Answer::failure(std::string("导入失败: ") + e.what());
        }
        return Answer::success(nlohmann::json::array({inserted, updated}));
    }

    // The records before the failing one stay written, unless the engine has already undone the
    // whole transaction (it may, after a full disk or an I/O error): then say so.
    if (!database.inTransaction()) return Answer::failure(failure + kImportUndone);
    // Finished before the commit here as well, so the undo data covers the records that are kept
    // despite the failure.
    undo.finish();
    try {
        transaction->commit();
    } catch (const DbError&) {
        transaction.reset();
        return Answer::failure(failure + kImportUndone);
    }
    return Answer::failure(failure);
}

} // namespace orvessa
