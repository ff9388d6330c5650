#include "Ledger.h"

#include "ChangeLog.h"
#include "DueTracking.h"
#include "ImportUndo.h"
#include "core/text/Utf8.h"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace orvessa {

namespace {

constexpr const char* kSelectColumns = kSelectMeterColumns;
constexpr const char* kCodeExists = "SELECT COUNT(*) > 0 FROM meters WHERE code = ?1";
constexpr const char* kInsert =
    "INSERT INTO meters (name, type, model, code, precision_val, specification, department, location, cycle_days, "
    "last_calibration_date, next_calibration_date, result, conclusion)\n"
    "            VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)";
constexpr const char* kUpdateById =
    "UPDATE meters SET name=?1, type=?2, model=?3, code=?4, precision_val=?5, specification=?6, department=?7, "
    "location=?8, cycle_days=?9, last_calibration_date=?10, next_calibration_date=?11, result=?12, conclusion=?13 "
    "WHERE id=?14";
constexpr const char* kUpdateByCode =
    "UPDATE meters SET name=?1, type=?2, model=?3, precision_val=?5, specification=?6, department=?7, location=?8, "
    "cycle_days=?9, last_calibration_date=?10, next_calibration_date=?11, result=?12, conclusion=?13 WHERE code=?4";
// An instrument's calibration records and their certificate list go with it; the stored files stay until no
// snapshot refers to them either.
constexpr const char* kDeleteCertificates =
    "DELETE FROM certificate_files WHERE calibration_id IN (SELECT id FROM calibrations WHERE meter_id=?1)";
constexpr const char* kDeleteCalibrations = "DELETE FROM calibrations WHERE meter_id=?1";
constexpr const char* kDeleteState = "DELETE FROM meter_states WHERE meter_id=?1";
constexpr const char* kDelete = "DELETE FROM meters WHERE id=?1";

// Told to the user when the engine undid a whole import, so the message does not suggest that the
// records before the failing one were kept.
constexpr const char* kImportUndone = "（本次导入的记录均已撤销）";

// Said instead of the engine's "database or disk is full" when that is what the insert ran into.
constexpr const char* kIdsExhausted = "记录编号已用到最大值 9223372036854775807，无法再添加记录";

// Records between two calls of an import's progress callback.
constexpr std::size_t kProgressStep = 1000;

// Runs one step of a body; a failure becomes the whole message for the page: prefix + the library's text.
template <typename F> auto attempt(const char* prefix, F&& f) {
    try {
        return f();
    } catch (const Error& e) {
        throw Error(std::string(prefix) + e.what(), e.sqliteCode());
    }
}

Statement prepare(Database& db, std::string_view sql, const char* prefix) {
    return attempt(prefix, [&] { return db.prepare(sql); });
}

// Field k of the record as parameter ?k. The record outlives every step of the statement, so the engine need not
// copy its texts.
void bindFields(Statement& stmt, const MeterInput& m, const char* prefix) {
    attempt(prefix, [&] {
        stmt.bindNoCopy(1, m.name);
        stmt.bindNoCopy(2, m.type);
        stmt.bindNoCopy(3, m.model);
        stmt.bindNoCopy(4, m.code);
        stmt.bindNoCopy(5, m.precision_val);
        stmt.bindNoCopy(6, m.specification);
        stmt.bindNoCopy(7, m.department);
        stmt.bindNoCopy(8, m.location);
        stmt.bind(9, m.cycle_days);
        stmt.bindNoCopy(10, m.last_calibration_date);
        stmt.bindNoCopy(11, m.next_calibration_date);
        stmt.bindNoCopy(12, m.result);
        stmt.bindNoCopy(13, m.conclusion);
    });
}

// Runs a statement that returns no rows; the statement is reset afterwards so it can run again.
void run(Statement& stmt, const char* prefix) {
    try {
        attempt(prefix, [&] { stmt.step(); });
    } catch (...) {
        stmt.reset();
        throw;
    }
    stmt.reset();
}

// AUTOINCREMENT hands out ids above the largest ever used; once that is the largest integer, every insert fails as
// if the disk were full.
bool idsExhausted(Database& db) noexcept {
    try {
        Statement s =
            db.prepare("SELECT COALESCE((SELECT MAX(seq) FROM sqlite_sequence WHERE name = 'meters'), 0) = ?1 "
                       "OR COALESCE((SELECT MAX(id) FROM meters), 0) = ?1");
        s.bind(1, std::numeric_limits<std::int64_t>::max());
        return s.step() && s.columnInt64(0) != 0;
    } catch (...) {
        return false; // no sqlite_sequence: a table without AUTOINCREMENT finds a free id by itself
    }
}

// Runs an insert of a new record, saying why it failed when the ids ran out.
void insertNew(Database& db, Statement& insert, const char* prefix) {
    try {
        run(insert, prefix);
    } catch (const Error& e) {
        if ((e.sqliteCode() & 0xff) == SQLITE_FULL && idsExhausted(db))
            throw Error(std::string(prefix) + kIdsExhausted, e.sqliteCode());
        throw;
    }
}

bool codeExists(Statement& test, const std::string& code) {
    constexpr const char* prefix = "查询失败: ";
    try {
        attempt(prefix, [&] {
            test.bindNoCopy(1, code);
            if (!test.step()) throw Error("no result");
        });
    } catch (...) {
        test.reset();
        throw;
    }
    const bool exists = test.columnInt64(0) != 0;
    test.reset();
    return exists;
}

void appendInt(std::string& out, std::int64_t value) {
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
// The WHERE clause of the query's filters, from fixed fragments, and the values bound to its parameters in order.
struct Filter {
    std::string where;
    std::vector<std::string> values;
};

Filter filterOf(Database& db, const QueryParams& q) {
    Filter f;
    f.values.reserve(8); // never reallocated once bound: the statements bind the texts without copying them
    const auto addCondition = [&](const std::optional<std::string>& text, const char* condition, bool like) {
        if (!text || text->empty()) return;
        f.where += f.values.empty() ? "WHERE " : " AND ";
        f.where += condition;
        f.values.push_back(like ? "%" + *text + "%" : *text);
    };
    addCondition(q.name, "name LIKE ?", true);
    addCondition(q.department, "department LIKE ?", true);
    addCondition(q.code, "code LIKE ?", true);
    addCondition(q.nextDateStart, "next_calibration_date >= ?", false);
    addCondition(q.nextDateEnd, "next_calibration_date <= ?", false);
    if (q.due != DueFilter::None) {
        // A due condition may bind no value (nodate), so "WHERE " is decided by the clause itself.
        const bool first = f.where.empty();
        const std::string condition = dueCondition(q.due, q.dueWindow, f.values);
        f.where += first ? "WHERE " : " AND ";
        f.where += condition;
    }
    // Checked first, so that a ledger without states runs exactly the statements it always did.
    const bool states = q.state != StateFilter::Default || anyStates(db);
    if (const std::string condition = stateCondition(q.state, q.due != DueFilter::None, states); !condition.empty()) {
        f.where += f.where.empty() ? "WHERE " : " AND ";
        f.where += condition;
    }
    return f;
}

Answer query(Database& db, const QueryParams& q) {
    const std::int64_t page = q.page && *q.page >= 1 ? *q.page : 1;
    const std::int64_t pageSize = q.pageSize ? std::max<std::int64_t>(*q.pageSize, 1) : 20;
    std::int64_t offset = 0;
    // A page so far out that its offset does not fit is past every row: it is answered empty.
    const bool pastEnd = __builtin_mul_overflow(page - 1, pageSize, &offset);

    const Filter filter = filterOf(db, q);
    const std::string& where = filter.where;
    const std::vector<std::string>& values = filter.values;
    const int count = static_cast<int>(values.size());

    std::int64_t total = 0;
    {
        constexpr const char* prefix = "查询总数失败: ";
        Statement stmt = prepare(db, "SELECT COUNT(*) FROM meters " + where, prefix);
        attempt(prefix, [&] {
            for (int i = 0; i < count; ++i)
                stmt.bindNoCopy(i + 1, values[i]);
            if (!stmt.step()) throw Error("no result");
        });
        total = stmt.columnInt64(0);
    }
    const std::int64_t totalPages = total <= 0 ? 0 : (total - 1) / pageSize + 1;

    std::string out = "{\"data\":[";
    if (!pastEnd) {
        const std::int64_t expectedRows = std::clamp<std::int64_t>(total - offset, 0, pageSize);
        Statement stmt = prepare(db, kSelectColumns + where + " ORDER BY id DESC LIMIT ? OFFSET ?", "查询准备失败: ");
        attempt("查询失败: ", [&] {
            for (int i = 0; i < count; ++i)
                stmt.bindNoCopy(i + 1, values[i]);
            stmt.bind(count + 1, pageSize);
            stmt.bind(count + 2, offset);
        });
        bool first = true;
        while (attempt("行读取失败: ", [&] { return stmt.step(); })) {
            const std::size_t rowStart = out.size();
            if (!first) out += ',';
            if (auto reason = appendMeterJson(out, stmt)) throw Error("行读取失败: " + *reason);
            if (first) {
                // Room for the rows still to come, judged by the first, so that a large answer is not
                // copied again and again as it grows.
                constexpr std::int64_t kMaxReserve = std::int64_t{256} << 20;
                const auto rowBytes = static_cast<std::int64_t>(out.size() - rowStart);
                const std::int64_t perRow = rowBytes + rowBytes / 4 + 1;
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

std::string_view storedText(const Statement& row, int column, std::string& scratch) {
    // The engine hands over integers and reals as their decimal text and blobs as their bytes.
    if (row.columnType(column) == SQLITE_NULL) return {};
    const std::string_view bytes = row.columnTextView(column);
    if (isWellFormedUtf8(bytes)) return bytes;
    scratch = decodeUtf8(bytes);
    return scratch;
}

std::int64_t storedInteger(const Statement& row, int column) {
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    const auto clamp = [](double value) -> std::int64_t {
        if (std::isnan(value)) return 0;
        if (value >= 9223372036854775808.0) return kMax;
        if (value < -9223372036854775808.0) return kMin;
        return static_cast<std::int64_t>(value); // toward zero, as the form reads 12.7
    };
    switch (row.columnType(column)) {
    case SQLITE_INTEGER:
        return row.columnInt64(column);
    case SQLITE_NULL:
        return 0;
    case SQLITE_FLOAT:
        return clamp(row.columnDouble(column));
    default: {
        // Text (or a blob): an integer written out exactly keeps every digit; anything else is read as the engine
        // reads a number at the start of a text (1e300, " 12.7", "30天"), and a text without one gives 0.
        std::string_view text;
        try {
            text = row.columnTextView(column);
        } catch (const Error&) {
            return 0;
        }
        while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
            text.remove_prefix(1);
        while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
            text.remove_suffix(1);
        std::int64_t exact = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), exact);
        if (ec == std::errc() && end == text.data() + text.size()) return exact;
        if (ec == std::errc::result_out_of_range && end == text.data() + text.size())
            return text.front() == '-' ? kMin : kMax;
        return clamp(row.columnDouble(column));
    }
    }
}

void readStoredMeter(const Statement& row, Meter& out) {
    std::string scratch;
    const auto text = [&](int column, std::string& field) {
        const std::string_view value = storedText(row, column, scratch);
        field.assign(value.data(), value.size());
    };
    MeterInput& m = out.fields;
    out.id = storedInteger(row, 0);
    text(1, m.name);
    text(2, m.type);
    text(3, m.model);
    text(4, m.code);
    text(5, m.precision_val);
    text(6, m.specification);
    text(7, m.department);
    text(8, m.location);
    m.cycle_days = storedInteger(row, 9);
    text(10, m.last_calibration_date);
    text(11, m.next_calibration_date);
    text(12, m.result);
    text(13, m.conclusion);
}

std::optional<std::string> appendMeterJson(std::string& out, const Statement& row) {
    for (int column = 0; column < 14; ++column) {
        out += kRowKeys[column];
        if (column == 0 || column == 9) {
            appendInt(out, storedInteger(row, column));
            continue;
        }
        if (row.columnType(column) == SQLITE_NULL) {
            out += "\"\"";
            continue;
        }
        std::string_view bytes;
        try {
            bytes = row.columnTextView(column);
        } catch (const Error& e) {
            return e.what();
        }
        // Checked while escaping: the decoding (as storedText does it) is only paid for bytes that are not text.
        const std::size_t mark = out.size();
        if (!appendJsonString(out, bytes)) {
            out.resize(mark);
            appendJsonString(out, decodeUtf8(bytes));
        }
    }
    out += '}';
    return std::nullopt;
}

Answer getMeters(Database& database, const QueryParams& params) {
    try {
        return query(database, params);
    } catch (const Error& e) {
        return Answer::failure(e.what());
    }
}

Answer getMeter(Database& db, std::int64_t id) {
    try {
        Statement stmt = prepare(db, std::string(kSelectColumns) + "WHERE id = ?1", "查询失败: ");
        attempt("查询失败: ", [&] { stmt.bind(1, id); });
        if (!attempt("行读取失败: ", [&] { return stmt.step(); })) return Answer::failure("未找到该记录");
        std::string out;
        if (auto reason = appendMeterJson(out, stmt)) return Answer::failure("行读取失败: " + *reason);
        return Answer::successText(std::move(out));
    } catch (const Error& e) {
        return Answer::failure(e.what());
    }
}

Answer addMeter(Database& db, const MeterInput& input) {
    try {
        // BEGIN IMMEDIATE takes the write lock before the test (waiting for it as long as the busy timeout allows),
        // so that no other process can add the same code between the test and the insert.
        std::optional<Transaction> transaction;
        attempt("新增失败: ", [&] { transaction.emplace(db); });
        {
            if (!input.code.empty()) {
                Statement test = prepare(db, kCodeExists, "查询失败: ");
                if (codeExists(test, input.code))
                    return Answer::failure("编号 '" + input.code + "' 已存在，请勿重复添加");
            }
            Statement insert = prepare(db, kInsert, "新增失败: ");
            bindFields(insert, input, "新增失败: ");
            insertNew(db, insert, "新增失败: ");
        }
        const std::int64_t id = db.lastInsertRowId();
        attempt("新增失败: ", [&] {
            ChangeLog(db).added(id, input);
            transaction->commit();
        });
        return Answer::success(id);
    } catch (const Error& e) {
        return Answer::failure(e.what());
    }
}

Answer updateMeter(Database& db, std::int64_t id, const MeterInput& input) {
    try {
        std::optional<Transaction> transaction;
        attempt("更新失败: ", [&] { transaction.emplace(db); });
        const std::optional<MeterInput> before = attempt("更新失败: ", [&] { return storedRecord(db, id); });
        {
            Statement update = prepare(db, kUpdateById, "更新失败: ");
            bindFields(update, input, "更新失败: ");
            attempt("更新失败: ", [&] { update.bind(14, id); });
            run(update, "更新失败: ");
        }
        attempt("更新失败: ", [&] {
            // The values as stored now, so that the log says what the file holds.
            if (before) ChangeLog(db).changed(id, *before, storedRecord(db, id).value_or(input));
            transaction->commit();
        });
        return Answer::success();
    } catch (const Error& e) {
        return Answer::failure(e.what());
    }
}

Answer deleteMeter(Database& db, std::int64_t id) {
    try {
        std::optional<Transaction> transaction;
        attempt("删除失败: ", [&] { transaction.emplace(db); });
        const std::optional<MeterInput> before = attempt("删除失败: ", [&] { return storedRecord(db, id); });
        for (const char* sql : {kDeleteCertificates, kDeleteCalibrations, kDeleteState, kDelete}) {
            Statement remove = prepare(db, sql, "删除失败: ");
            attempt("删除失败: ", [&] { remove.bind(1, id); });
            run(remove, "删除失败: ");
        }
        attempt("删除失败: ", [&] {
            if (before) ChangeLog(db).removed(id, *before);
            transaction->commit();
        });
        return Answer::success();
    } catch (const Error& e) {
        return Answer::failure(e.what());
    }
}

namespace {

// "SELECT o.id, n.code, <bit i set where field i differs>, o.<field 0>, n.<field 0>, ..." over the rows an import
// kept for its undo, joined to the records as they are now.
std::string changedColumnsStatement() {
    std::string mask;
    std::string values;
    for (int i = 0; i < 13; ++i) {
        const std::string field = kFieldNames[static_cast<std::size_t>(i)];
        if (i) mask += " | ";
        mask.append("((o.").append(field).append(" IS NOT n.").append(field).append(") << ");
        mask.append(std::to_string(i)).append(")");
        values.append(", o.").append(field).append(", n.").append(field);
    }
    return "SELECT o.id, n.code, " + mask + values +
           " FROM temp.orvessa_undo_rows AS o JOIN main.meters AS n ON n.id = o.id ORDER BY o.id";
}

// The import in the change log, in its transaction: one row with the source and the counts, then one row per field
// of each record it changed (the values before are those kept for its undo) and one for each record it added.
void logImport(Database& db, std::int64_t lastIdBefore, std::int64_t inserted, std::int64_t updated,
               std::string_view source) {
    ChangeLog log(db);
    log.startBatch();
    const std::string counts = "新增 " + std::to_string(inserted) + " 条，更新 " + std::to_string(updated) + " 条";
    log.append({"导入", std::nullopt, "", "", "", "",
                source.empty() ? counts : "文件 " + std::string(source) + "：" + counts});
    if (!log.enabled()) return;
    {
        // Each kept row beside the record as it is now (the import deletes none), with a bit for every column whose
        // stored value differs: only those are read and compared as the log reads values.
        Statement rows = db.prepare(changedColumnsStatement());
        std::string oldScratch;
        std::string newScratch;
        while (rows.step()) {
            const std::int64_t id = rows.columnInt64(0);
            const std::int64_t mask = rows.columnInt64(2);
            if (mask == 0) continue;
            std::string codeScratch;
            const std::string_view code = storedText(rows, 1, codeScratch);
            for (int i = 0; i < 13; ++i) {
                if ((mask & (std::int64_t{1} << i)) == 0) continue;
                const int column = 3 + 2 * i;
                if (i == 8) { // 校准周期: a number
                    const std::int64_t before = storedInteger(rows, column);
                    const std::int64_t after = storedInteger(rows, column + 1);
                    if (before != after)
                        log.append(
                            {"修改", id, code, kFieldLabels[i], std::to_string(before), std::to_string(after), "导入"});
                    continue;
                }
                const std::string_view before = storedText(rows, column, oldScratch);
                const std::string_view after = storedText(rows, column + 1, newScratch);
                if (before != after) log.append({"修改", id, code, kFieldLabels[i], before, after, "导入"});
            }
        }
    }
    Statement added = db.prepare(std::string(kSelectMeterColumns) + "WHERE id > ?1 ORDER BY id");
    added.bind(1, lastIdBefore);
    Meter m;
    while (added.step()) {
        readStoredMeter(added, m);
        log.added(m.id, m.fields, "导入");
    }
    log.flush();
}

} // namespace

MeterImport::MeterImport(Database& db) : m_db(db), m_undo(db) {
    // One transaction for the whole import: a commit per record would cost a disk sync each.
    try {
        m_transaction.emplace(db);
    } catch (const Error& e) {
        throw Error(std::string("导入失败: ") + e.what(), e.sqliteCode());
    }
    // What the undo of this import needs is written in the same transaction.
    if (auto error = m_undo.begin()) throw Error("导入失败: " + *error);
}

MeterImport::~MeterImport() = default;

void MeterImport::insertRecord(const MeterInput& m) {
    if (!m_insert) m_insert.emplace(prepare(m_db, kInsert, "导入失败: "));
    bindFields(*m_insert, m, "导入失败: ");
    insertNew(m_db, *m_insert, "导入失败: ");
    ++m_inserted;
}

bool MeterImport::add(const MeterInput& m) {
    if (failed()) return false;
    try {
        if (m.code.empty()) {
            insertRecord(m);
            return true;
        }
        if (!m_test) m_test.emplace(prepare(m_db, kCodeExists, "查询失败: "));
        if (codeExists(*m_test, m.code)) {
            m_undo.beforeUpdate(m.code);
            if (!m_update) m_update.emplace(prepare(m_db, kUpdateByCode, "导入更新失败: "));
            bindFields(*m_update, m, "导入更新失败: ");
            run(*m_update, "导入更新失败: ");
            ++m_updated;
        } else {
            insertRecord(m);
        }
        return true;
    } catch (const Error& e) {
        m_failure = e.what();
        return false;
    }
}

Answer MeterImport::finish(const ImportStep& then, std::string_view source) {
    // The statements go before the transaction ends.
    m_test.reset();
    m_insert.reset();
    m_update.reset();
    if (!failed() && then) {
        try {
            if (!attempt("导入失败: ", [&] { return then(m_undo); })) {
                m_transaction.reset(); // nothing of a cancelled import stays
                return Answer::failure(kImportCancelled);
            }
        } catch (const Error& e) {
            m_failure = e.what();
        }
    }

    if (!failed()) {
        try {
            logImport(m_db, m_undo.lastIdBefore(), m_inserted, m_updated, source);
        } catch (const Error& e) {
            m_transaction.reset(); // an import the log cannot tell of is not kept
            return Answer::failure(std::string("导入失败: 写入操作日志失败: ") + e.what());
        }
        m_undo.finish();
        try {
            m_transaction->commit();
        } catch (const Error& e) {
            m_transaction.reset(); // rolls back what is still open
            return Answer::failure(std::string("导入失败: ") + e.what());
        }
        return Answer::success(nlohmann::json::array({m_inserted, m_updated}));
    }

    // The records before the failing one stay written, unless the engine has already undone the
    // whole transaction (it may, after a full disk or an I/O error): then say so.
    if (!m_db.inTransaction()) return Answer::failure(m_failure + kImportUndone);
    try {
        logImport(m_db, m_undo.lastIdBefore(), m_inserted, m_updated, source);
    } catch (const Error&) {
        m_transaction.reset();
        return Answer::failure(m_failure + kImportUndone);
    }
    m_undo.finish();
    try {
        m_transaction->commit();
    } catch (const Error&) {
        m_transaction.reset();
        return Answer::failure(m_failure + kImportUndone);
    }
    return Answer::failure(m_failure);
}

Answer importMeters(Database& db, const std::vector<MeterInput>& list, const ImportProgress& progress,
                    const ImportStep& then, std::string_view source) {
    if (list.empty() && !then) return Answer::success(nlohmann::json::array({0, 0}));
    std::optional<MeterImport> import;
    try {
        import.emplace(db);
    } catch (const Error& e) {
        return Answer::failure(e.what());
    }
    std::size_t done = 0;
    for (const MeterInput& m : list) {
        if (progress && done++ % kProgressStep == 0 && !progress(done - 1)) {
            import.reset(); // nothing of a cancelled import stays
            return Answer::failure(kImportCancelled);
        }
        if (!import->add(m)) break;
    }
    return import->finish(then, source);
}

MatchingMeters::MatchingMeters(Database& db, const QueryParams& params) {
    Filter filter = filterOf(db, params);
    m_values = std::move(filter.values);
    {
        constexpr const char* prefix = "查询总数失败: ";
        Statement stmt = prepare(db, "SELECT COUNT(*) FROM meters " + filter.where, prefix);
        attempt(prefix, [&] {
            for (std::size_t i = 0; i < m_values.size(); ++i)
                stmt.bindNoCopy(static_cast<int>(i) + 1, m_values[i]);
            if (!stmt.step()) throw Error("no result");
        });
        m_count = stmt.columnInt64(0);
    }
    m_rows.emplace(prepare(db, kSelectColumns + filter.where + " ORDER BY id DESC", "查询准备失败: "));
    attempt("查询准备失败: ", [&] {
        for (std::size_t i = 0; i < m_values.size(); ++i)
            m_rows->bindNoCopy(static_cast<int>(i) + 1, m_values[i]);
    });
}

bool MatchingMeters::next(Meter& out) {
    if (!attempt("查询失败: ", [&] { return m_rows->step(); })) return false;
    // The export reads stored values as leniently as the list shows them.
    attempt("查询失败: ", [&] { readStoredMeter(*m_rows, out); });
    return true;
}

MatchingCalibrations::MatchingCalibrations(Database& db, const QueryParams& params) {
    Filter filter = filterOf(db, params);
    m_values = std::move(filter.values);
    // The filter names the instruments' columns alone, so it goes inside the subquery. The instruments are the
    // outer loop (CROSS JOIN) and are read in id order (NOT INDEXED: a date range would otherwise take them in date
    // order), and each one's records come through idx_calibrations_meter backwards: the order without a sort.
    m_rows.emplace(prepare(db,
                           "SELECT m.code, c.date, c.kind, c.body, c.certificate_no, c.result, c.conclusion, "
                           "c.next_date, c.note FROM (SELECT id, code FROM meters NOT INDEXED " +
                               filter.where +
                               ") AS m CROSS JOIN calibrations AS c ON c.meter_id = m.id "
                               "ORDER BY m.id DESC, c.date DESC, c.entered_at DESC, c.id DESC",
                           "查询准备失败: "));
    attempt("查询准备失败: ", [&] {
        for (std::size_t i = 0; i < m_values.size(); ++i)
            m_rows->bindNoCopy(static_cast<int>(i) + 1, m_values[i]);
    });
}

bool MatchingCalibrations::next(CalibrationRow& out) {
    if (!attempt("查询失败: ", [&] { return m_rows->step(); })) return false;
    attempt("查询失败: ", [&] {
        std::string scratch;
        const auto text = [&](int column, std::string& field) {
            const std::string_view value = storedText(*m_rows, column, scratch);
            field.assign(value.data(), value.size());
        };
        CalibrationInput& f = out.fields;
        text(0, out.code);
        text(1, f.date);
        text(2, f.kind);
        text(3, f.body);
        text(4, f.certificateNo);
        text(5, f.result);
        text(6, f.conclusion);
        text(7, f.nextDate);
        text(8, f.note);
        out.sheetRow = 0;
    });
    return true;
}

} // namespace orvessa
