/*
 * Records changes to the ledger in the change_log table as a chain of hashes, verifies that chain
 * and reads the rows back. added, changed and removed build entries for append, which hashes each
 * together with the hash before it and then inserts it at once or holds it for flush.
 * verifyChangeLog recomputes the hashes from the stored rows in id order, so both sides must go
 * through ChainHasher with the same values. Ids have to run from 1 without gaps. getChangeLog and
 * MatchingLogRows share one filter and one column list, the first returning a page as JSON and the
 * second handing out rows singly.
 */
#include "ChangeLog.h"

#include "Ledger.h"
#include "LocalTime.h"
#include "Schema.h"
#include "core/Sha256.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <vector>

namespace orvessa {

namespace {

constexpr const char* kInsert = "INSERT INTO change_log (id, time, action, meter_id, code, field, old, new, detail, "
                                "hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)";

// Each part with its length, so that no two different rows hash the same text.
void addPart(std::string& text, std::string_view part) {
    // "ab" then "c" gives "2:ab1:c", while "a" then "bc" gives "1:a2:bc"; joined without lengths
    // both would be "abc". The array has room for the 20 digits of the largest 64-bit size.
    char length[24];
    const auto end = std::to_chars(length, length + sizeof length, part.size()).ptr;
    text.append(length, end);
    text += ':';
    text += part;
}

void addNumber(std::string& text, std::int64_t value) {
    // The longest value, the smallest 64-bit integer, takes 20 characters with its sign. The
    // number goes in as decimal text with a length like any other part: 42 gives "2:42".
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    addPart(text, std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

} // namespace

// Taking in the previous hash makes each row depend on all rows before it. The parts and their
// order are fixed by the logs already stored: any change here makes verifyChangeLog report
// existing rows as altered. The text buffer and the digest are reused between calls, so both are
// cleared first.
std::string ChainHasher::hash(std::string_view previous, std::int64_t id, std::string_view time, const LogEntry& e) {
    m_text.clear();
    addPart(m_text, previous);
    addNumber(m_text, id);
    addPart(m_text, time);
    addPart(m_text, e.action);
    // A row without a meter still adds a part, so the number of parts stays the same and a missing
    // id differs from an id of 0.
    if (e.meterId) {
        addNumber(m_text, *e.meterId);
    } else {
        addPart(m_text, "");
    }
    addPart(m_text, e.code);
    addPart(m_text, e.field);
    addPart(m_text, e.oldValue);
    addPart(m_text, e.newValue);
    addPart(m_text, e.detail);
    m_digest.reset();
    m_digest.update(m_text);
    return m_digest.hex();
}

namespace {

// The order has to follow kFieldLabels, since describeRecord pairs the two by index. The arrays in
// changed() keep the same order, with cycle_days at index 8.
std::array<std::string, 13> fieldTexts(const MeterInput& m) {
    return {m.name,
            m.type,
            m.model,
            m.code,
            m.precision_val,
            m.specification,
            m.department,
            m.location,
            std::to_string(m.cycle_days),
            m.last_calibration_date,
            m.next_calibration_date,
            m.result,
            m.conclusion};
}

} // namespace

// Picks up the chain where the table ends: the last row's hash and the next id. Both are then
// carried in memory, so no other writer may add rows while this object is in use. The time is read
// once, and every row written through the object carries it.
ChangeLog::ChangeLog(Database& db) : m_db(db), m_time(localTimestamp()) {
    {
        // Start-up gives every ledger the table; a file opened without it (an older one, by another path) has no
        // log to chain to.
        m_enabled = db.hasTable("change_log");
        if (!m_enabled) return;
    }
    {
        Statement last = db.prepare("SELECT hash FROM change_log ORDER BY id DESC LIMIT 1");
        if (last.step()) m_previous = last.columnText(0);
    }
    // The sequence remembers ids handed out before, so a last row deleted by another tool leaves a gap behind.
    Statement seq = db.prepare("SELECT MAX(COALESCE((SELECT seq FROM sqlite_sequence WHERE name = 'change_log'), 0), "
                               "COALESCE((SELECT MAX(id) FROM change_log), 0))");
    // With a sequence of 10 and a highest id of 8, the next id is 11, and verifyChangeLog then
    // reports 9 to 10 as missing. The COALESCE calls are needed because SQLite's two-argument MAX
    // returns NULL when either argument is NULL.
    if (seq.step()) m_nextId = seq.columnInt64(0) + 1;
}

namespace {

// At ten values a row, a full batch binds 640 parameters. SQLite limits the parameters of one
// statement, to 999 in older default builds, so keep that in mind when raising this.
constexpr std::size_t kBatchRows = 64;

// "INSERT INTO change_log (...) VALUES (?, ...), (?, ...), ..." for `rows` rows of ten values.
std::string batchInsert(std::size_t rows) {
    std::string sql =
        "INSERT INTO change_log (id, time, action, meter_id, code, field, old, new, detail, hash) VALUES ";
    // Plain question marks are numbered from left to right, so the values of row i start at
    // parameter i * 10 + 1, which is what flush() passes to write().
    for (std::size_t i = 0; i < rows; ++i)
        sql += i ? ",(?,?,?,?,?,?,?,?,?,?)" : "(?,?,?,?,?,?,?,?,?,?)";
    return sql;
}

// Resets the statement whether the step succeeds or throws, so that a kept statement can be bound
// and run again.
void runOnce(Statement& s) {
    try {
        s.step();
    } catch (...) {
        s.reset();
        throw;
    }
    s.reset();
}

} // namespace

// Binds one row's ten values from parameter first on, in the column order of both INSERT texts.
// The texts are bound without a copy, so m_time, the entry's texts and the hash have to stay alive
// and unchanged until the statement has run.
void ChangeLog::write(Statement& s, int first, std::int64_t id, const LogEntry& e, std::string_view hash) {
    s.bind(first, id);
    s.bindNoCopy(first + 1, m_time);
    s.bindNoCopy(first + 2, e.action);
    if (e.meterId) {
        s.bind(first + 3, *e.meterId);
    } else {
        s.bindNull(first + 3);
    }
    s.bindNoCopy(first + 4, e.code);
    s.bindNoCopy(first + 5, e.field);
    s.bindNoCopy(first + 6, e.oldValue);
    s.bindNoCopy(first + 7, e.newValue);
    s.bindNoCopy(first + 8, e.detail);
    s.bindNoCopy(first + 9, hash);
}

void ChangeLog::append(const LogEntry& e) {
    if (!m_enabled) return;
    // The hash is computed now even when the row is only held, because the next entry needs it as
    // its previous hash.
    std::string hash = m_hasher.hash(m_previous, m_nextId, m_time, e);
    if (m_batching) {
        // Slots are reused after a flush: the vector grows only when all are taken, and assign()
        // can use the memory the strings already have. The time is not stored in the slot, as
        // write() takes it from m_time.
        if (m_heldCount == m_held.size()) m_held.emplace_back();
        HeldRow& held = m_held[m_heldCount++];
        LogRow& row = held.row;
        row.id = m_nextId;
        row.action.assign(e.action);
        row.meterId = e.meterId;
        row.code.assign(e.code);
        row.field.assign(e.field);
        row.oldValue.assign(e.oldValue);
        row.newValue.assign(e.newValue);
        row.detail.assign(e.detail);
        held.hash = hash;
        // A full batch is written at once. With fewer rows than that, they stay in memory until
        // flush() is called, so it has to be called after the last append.
        if (m_heldCount == kBatchRows) flush();
    } else {
        if (!m_insert) m_insert.emplace(m_db.prepare(kInsert));
        // kInsert has a single row, so its parameters start at 1.
        write(*m_insert, 1, m_nextId, e, hash);
        runOnce(*m_insert);
    }
    // The chain moves on only after the insert or the hold has succeeded. The hash must not be
    // moved from earlier either, since write() has bound it without a copy.
    m_previous = std::move(hash);
    ++m_nextId;
    ++m_rows;
}

// Writes the held rows in one INSERT. For 130 entries, append triggers two batches of 64 and a
// last call here writes the remaining 2.
void ChangeLog::flush() {
    if (m_heldCount == 0) return;
    // Full batches share one statement; the last, shorter one is made for its size.
    std::optional<Statement> last;
    if (m_heldCount == kBatchRows && !m_insertBatch) m_insertBatch.emplace(m_db.prepare(batchInsert(kBatchRows)));
    if (m_heldCount != kBatchRows) last.emplace(m_db.prepare(batchInsert(m_heldCount)));
    Statement& s = last ? *last : *m_insertBatch;
    for (std::size_t i = 0; i < m_heldCount; ++i) {
        const LogRow& r = m_held[i].row;
        // The row at index 3 starts at parameter 31. The entry built here is temporary, but its
        // texts lie in m_held, which stays untouched until the statement has run.
        write(s, static_cast<int>(i * 10 + 1), r.id,
              {r.action, r.meterId, r.code, r.field, r.oldValue, r.newValue, r.detail}, m_held[i].hash);
    }
    // Cleared before the insert runs, so a batch that throws is not written again by a later
    // flush. The slots keep their strings, which the bound parameters still point to.
    m_heldCount = 0;
    runOnce(s);
}

// The whole record goes into the new value as one text; removed() puts the same text into the old
// value. The row therefore shows the record without the meter itself having to exist any longer.
void ChangeLog::added(std::int64_t id, const MeterInput& record, std::string_view detail) {
    const std::string all = describeRecord(record);
    append({"新增", id, record.code, "", "", all, detail});
}

// Writes one row for each field that differs and none when the records are equal. A cycle changed
// from 180 to 365 gives a single row with old "180" and new "365". The rows carry the code from
// after, even the row that records a change of the code itself.
void ChangeLog::changed(std::int64_t id, const MeterInput& before, const MeterInput& after, std::string_view detail) {
    // Compared in place: an import calls this for every record it changes.
    const std::string* old[13] = {&before.name,
                                  &before.type,
                                  &before.model,
                                  &before.code,
                                  &before.precision_val,
                                  &before.specification,
                                  &before.department,
                                  &before.location,
                                  nullptr,
                                  &before.last_calibration_date,
                                  &before.next_calibration_date,
                                  &before.result,
                                  &before.conclusion};
    const std::string* now[13] = {&after.name,
                                  &after.type,
                                  &after.model,
                                  &after.code,
                                  &after.precision_val,
                                  &after.specification,
                                  &after.department,
                                  &after.location,
                                  nullptr,
                                  &after.last_calibration_date,
                                  &after.next_calibration_date,
                                  &after.result,
                                  &after.conclusion};
    for (std::size_t i = 0; i < 13; ++i) {
        // The null pointer at index 8 stands for cycle_days, the one number among the fields. It
        // is compared as a number and turned into text only when it differs. Those texts are
        // temporaries that last until append returns, by which time they have been inserted or
        // copied.
        if (old[i] == nullptr) {
            if (before.cycle_days != after.cycle_days)
                append({"修改", id, after.code, kFieldLabels[i], std::to_string(before.cycle_days),
                        std::to_string(after.cycle_days), detail});
        } else if (*old[i] != *now[i]) {
            append({"修改", id, after.code, kFieldLabels[i], *old[i], *now[i], detail});
        }
    }
}

void ChangeLog::removed(std::int64_t id, const MeterInput& record) {
    const std::string all = describeRecord(record);
    append({"删除", id, record.code, "", all, "", ""});
}

// Gives 13 lines of the form "label: value" with no line break after the last. Fields without text
// keep their line, so the layout is the same for every record.
std::string describeRecord(const MeterInput& record) {
    const std::array<std::string, 13> texts = fieldTexts(record);
    std::string out;
    for (std::size_t i = 0; i < 13; ++i) {
        if (i) out += '\n';
        out += kFieldLabels[i];
        out += ": ";
        out += texts[i];
    }
    return out;
}

// Returns nothing when no meter has the id. readStoredMeter reads by column position, so it
// depends on the list in kSelectMeterColumns.
std::optional<MeterInput> storedRecord(Database& db, std::int64_t id) {
    Statement s = db.prepare(std::string(kSelectMeterColumns) + "WHERE id = ?1");
    s.bind(1, id);
    if (!s.step()) return std::nullopt;
    Meter m;
    readStoredMeter(s, m);
    return std::move(m.fields);
}

// Walks the table from the oldest row and stops at the first fault. A broken chain is still a
// successful answer, with ok set to false, the place and a reason; a failure answer means that the
// database could not be read.
Answer verifyChangeLog(Database& db) {
    try {
        Statement rows = db.prepare("SELECT id, time, action, meter_id, code, field, old, new, detail, hash "
                                    "FROM change_log ORDER BY id");
        ChainHasher hasher;
        std::string previous;
        std::int64_t count = 0;
        std::int64_t lastId = 0;
        // count is captured by reference, so the answer gives the rows read up to that point, the
        // faulty one included.
        const auto broken = [&](std::int64_t at, const std::string& reason) {
            return Answer::success({{"ok", false}, {"rows", count}, {"brokenAt", at}, {"reason", reason}});
        };
        while (rows.step()) {
            const std::int64_t id = rows.columnInt64(0);
            // Text as stored, byte for byte: a changed byte is a change.
            const std::string time = rows.columnText(1);
            const std::string action = rows.columnText(2);
            // NULL is kept apart from 0 because the hash treats them differently.
            const std::optional<std::int64_t> meter =
                rows.isNull(3) ? std::nullopt : std::optional(rows.columnInt64(3));
            const std::string code = rows.columnText(4);
            const std::string field = rows.columnText(5);
            const std::string old = rows.columnText(6);
            const std::string now = rows.columnText(7);
            const std::string detail = rows.columnText(8);
            const std::string stored = rows.columnText(9);
            // previous starts out empty, just as the writer's does when the table has no rows, so
            // the first row is checked like the others.
            const std::string expected =
                hasher.hash(previous, id, time, {action, meter, code, field, old, now, detail});
            ++count;
            // Ids follow one another: a gap is a row taken out, even where the rows after it were chained anew.
            if (id != lastId + 1)
                return broken(id, "第 " + std::to_string(lastId + 1) +
                                      (id - 1 > lastId + 1 ? " 至 " + std::to_string(id - 1) : std::string()) +
                                      " 条记录缺失");
            // Ids 1, 2, 5 stop just above with "第 3 至 4" and brokenAt 5; ids 1, 2, 4 name only 3.
            // Past that test, a different hash means that this row's content, its stored hash or
            // its place in the chain has changed.
            if (stored != expected) return broken(id, "第 " + std::to_string(id) + " 条记录被改动或插入");
            previous = stored;
            lastId = id;
        }
        // Rows missing from the end leave no gap between ids, so the last id is compared with the
        // highest one SQLite has handed out. With a sequence of 10 and a last id of 8, brokenAt is
        // 9. A table that has never had a row has no sequence entry and passes.
        Statement seq = db.prepare("SELECT seq FROM sqlite_sequence WHERE name = 'change_log'");
        if (seq.step() && seq.columnInt64(0) > lastId)
            return broken(lastId + 1, "第 " + std::to_string(lastId + 1) + " 条之后的记录缺失");
        return Answer::success({{"ok", true}, {"rows", count}});
    } catch (const Error& e) {
        return Answer::failure(std::string("校验日志失败: ") + e.what());
    }
}

// Fields that are missing or null keep the defaults of LogQuery, while a wrong type throws an
// error naming the field.
LogQuery readLogQuery(const nlohmann::json& value) {
    if (!value.is_object()) throw Error("应为对象");
    LogQuery q;
    const auto text = [&](const char* key, std::string& out) {
        const auto it = value.find(key);
        if (it == value.end() || it->is_null()) return;
        if (!it->is_string()) throw Error(std::string("字段 ") + key + " 应为字符串");
        out = it->get<std::string>();
    };
    const auto number = [&](const char* key, std::int64_t& out) {
        const auto it = value.find(key);
        if (it == value.end() || it->is_null()) return;
        try {
            out = readInt64(*it);
        } catch (const Error& e) {
            throw Error(std::string("字段 ") + key + " " + e.what());
        }
    };
    number("page", q.page);
    number("pageSize", q.pageSize);
    text("from", q.from);
    text("to", q.to);
    text("code", q.code);
    text("action", q.action);
    // Out-of-range numbers are corrected, not refused: page 0 becomes 1 and a pageSize of 5000
    // becomes 1000. getChangeLog relies on this, as page - 1 must not be negative.
    q.page = std::max<std::int64_t>(q.page, 1);
    q.pageSize = std::clamp<std::int64_t>(q.pageSize, 1, 1000);
    return q;
}

namespace {

// values holds the texts for the question marks in where, in the same order. Callers bind them
// from parameter 1 and put parameters of their own after them.
struct LogFilter {
    std::string where;
    std::vector<std::string> values;
};

LogFilter logFilter(Database& db, const LogQuery& q) {
    LogFilter f;
    const auto add = [&](const std::string& value, const char* condition) {
        if (value.empty()) return;
        f.where += f.where.empty() ? " WHERE " : " AND ";
        f.where += condition;
        f.values.push_back(value);
    };
    // The time begins with its date, so a date range is a text range over it.
    add(q.from, "time >= ?");
    // The appended 0x7F sorts after digits, spaces and letters, so an end date takes in its whole
    // day: "2024-05-31 23:59:59" is less than "2024-05-31" followed by 0x7F. The bare date would
    // be less than every time on that day and leave them all out. An empty end date stays empty,
    // and add skips it.
    add(q.to.empty() ? q.to : q.to + "\x7f", "time <= ?");
    add(q.code, "code = ?");
    // The code condition has just been added, so where is not empty and " AND " fits. The extra
    // text must have no question marks of its own, because no value is added for it.
    if (!q.code.empty()) {
        const std::string spans = logCodeSpans(db);
        if (!spans.empty()) f.where += " AND " + spans;
    }
    add(q.action, "action = ?");
    return f;
}

constexpr const char* kSelectLogColumns =
    "SELECT id, time, action, meter_id, code, field, old, new, detail FROM change_log";

} // namespace

Answer getChangeLog(Database& db, const LogQuery& q) {
    try {
        // The count and the page use the same filter, so total is the number of all matching rows,
        // even when the page is past the end and data is empty.
        const LogFilter filter = logFilter(db, q);
        const std::vector<std::string>& values = filter.values;
        std::int64_t total = 0;
        {
            Statement count = db.prepare("SELECT COUNT(*) FROM change_log" + filter.where);
            for (std::size_t i = 0; i < values.size(); ++i)
                count.bindNoCopy(static_cast<int>(i) + 1, values[i]);
            if (count.step()) total = count.columnInt64(0);
        }
        Statement rows = db.prepare(kSelectLogColumns + filter.where + " ORDER BY id DESC LIMIT ? OFFSET ?");
        const int n = static_cast<int>(values.size());
        for (int i = 0; i < n; ++i)
            rows.bindNoCopy(i + 1, values[static_cast<std::size_t>(i)]);
        // The limit and the offset come after the n filter values, as parameters n + 1 and n + 2.
        // Page 3 with 50 rows a page gives offset 100.
        rows.bind(n + 1, q.pageSize);
        std::int64_t offset = 0;
        // A page so far out that its offset does not fit is past every row.
        if (__builtin_mul_overflow(q.page - 1, q.pageSize, &offset)) offset = INT64_MAX;
        rows.bind(n + 2, offset);
        static constexpr const char* kKeys[] = {"time", "action", "meterId", "code", "field", "old", "new", "detail"};
        std::string out = "{\"data\":[";
        std::string scratch;
        bool first = true;
        while (rows.step()) {
            out += first ? "{\"id\":" : ",{\"id\":";
            first = false;
            out += std::to_string(rows.columnInt64(0));
            // Column 0, the id, is already written, so column c takes key c - 1. Column 3 is the
            // meter id, a number or null; the others are text and go through JSON escaping.
            for (int c = 1; c <= 8; ++c) {
                out += ",\"";
                out += kKeys[c - 1];
                out += "\":";
                if (c == 3) {
                    out += rows.isNull(3) ? "null" : std::to_string(rows.columnInt64(3));
                } else {
                    appendJsonString(out, storedText(rows, c, scratch));
                }
            }
            out += '}';
        }
        out += "],\"total\":" + std::to_string(total) + "}";
        return Answer::successText(std::move(out));
    } catch (const Error& e) {
        return Answer::failure(std::string("查询日志失败: ") + e.what());
    }
}

// Prepares the same selection as getChangeLog, newest first, but without a limit, for callers that
// read every match.
MatchingLogRows::MatchingLogRows(Database& db, const LogQuery& query) {
    try {
        LogFilter filter = logFilter(db, query);
        // The values move into the member before they are bound: they are bound without a copy and
        // have to last as long as the statement is stepped.
        m_values = std::move(filter.values);
        m_rows.emplace(db.prepare(kSelectLogColumns + filter.where + " ORDER BY id DESC"));
        for (std::size_t i = 0; i < m_values.size(); ++i)
            m_rows->bindNoCopy(static_cast<int>(i) + 1, m_values[i]);
    } catch (const Error& e) {
        throw Error(std::string("查询日志失败: ") + e.what());
    }
}

// Fills out with the next row and returns true, or returns false at the end and leaves out as it
// was. The caller can pass the same LogRow each time, since every column read here overwrites its
// field.
bool MatchingLogRows::next(LogRow& out) {
    try {
        if (!m_rows->step()) return false;
        std::string scratch;
        out.id = m_rows->columnInt64(0);
        out.time = storedText(*m_rows, 1, scratch);
        out.action = storedText(*m_rows, 2, scratch);
        out.meterId = m_rows->isNull(3) ? std::nullopt : std::optional(m_rows->columnInt64(3));
        out.code = storedText(*m_rows, 4, scratch);
        out.field = storedText(*m_rows, 5, scratch);
        out.oldValue = storedText(*m_rows, 6, scratch);
        out.newValue = storedText(*m_rows, 7, scratch);
        out.detail = storedText(*m_rows, 8, scratch);
        return true;
    } catch (const Error& e) {
        throw Error(std::string("查询日志失败: ") + e.what());
    }
}

} // namespace orvessa
