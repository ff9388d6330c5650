#include "Calibrations.h"

#include "core/ledger/ChangeLog.h"
#include "core/ledger/DueTracking.h"
#include "core/ledger/ImportUndo.h"
#include "core/ledger/Ledger.h"
#include "core/ledger/LocalTime.h"
#include "core/ledger/Records.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <optional>
#include <unordered_set>
#include <vector>

namespace orvessa {

namespace {

constexpr const char* kKinds[] = {"检定", "校准"};
constexpr const char* kConclusions[] = {"合格", "不合格", "准用", "停用"};

// Newest first: the latest date, then the latest entered (the id breaks ties of one second).
constexpr const char* kNewestFirst = " ORDER BY date DESC, entered_at DESC, id DESC";

// The instrument takes its newest record's dates, result and conclusion; with no record left it keeps its own.
constexpr const char* kFollowNewest =
    "UPDATE meters SET last_calibration_date = c.date, next_calibration_date = c.next_date, result = c.result, "
    "conclusion = c.conclusion FROM (SELECT date, next_date, result, conclusion FROM calibrations "
    "WHERE meter_id = ?1 ORDER BY date DESC, entered_at DESC, id DESC LIMIT 1) AS c WHERE meters.id = ?1";

// date + N days, or empty when the engine cannot represent the result.
constexpr const char* kAddDays = "SELECT COALESCE(date(?1, '+' || ?2 || ' days'), '')";

bool oneOf(std::span<const char* const> list, const std::string& text) {
    return std::any_of(list.begin(), list.end(), [&](const char* item) { return text == item; });
}

// The instrument's cycle, or nullopt when no instrument has the id.
std::optional<std::int64_t> meterCycle(Database& db, std::int64_t meterId) {
    Statement s = db.prepare("SELECT cycle_days FROM meters WHERE id = ?1");
    s.bind(1, meterId);
    if (!s.step()) return std::nullopt;
    return storedInteger(s, 0);
}

// Why the entered fields cannot be a record, or nothing when they can. @throw Error when the engine cannot check
const char* refusalOf(const CalibrationInput& input, std::string_view today) {
    // Text comparison orders YYYY-MM-DD dates correctly once both are real dates.
    if (!isCalendarDate(input.date) || input.date > today) return kBadCalibrationDate;
    if (!oneOf(kKinds, input.kind)) return "校准类型无效: 应为 检定 或 校准";
    if (!oneOf(kConclusions, input.conclusion)) return "校准结论无效: 应为 合格、不合格、准用 或 停用";
    if (input.nextDate.empty()) return nullptr;
    if (!isCalendarDate(input.nextDate)) return "下次校准日期无效";
    if (input.nextDate <= input.date) return "下次校准日期应晚于校准日期";
    return nullptr;
}

// Fields that refusalOf accepted, with an empty next date filled from the cycle.
CalibrationInput withNextDate(Database& db, CalibrationInput input, std::int64_t cycleDays) {
    if (input.nextDate.empty() && cycleDays > 0) {
        Statement add = db.prepare(kAddDays);
        add.bind(1, input.date);
        add.bind(2, cycleDays);
        if (add.step()) input.nextDate = add.columnText(0);
    }
    return input;
}

// Checks the entered fields and fills an empty next date from the cycle. @throw Error with the refusal
CalibrationInput checked(Database& db, const CalibrationInput& input, std::string_view today, std::int64_t cycleDays) {
    if (const char* refusal = refusalOf(input, today)) throw Error(refusal);
    return withNextDate(db, input, cycleDays);
}

void bindInput(Statement& s, const CalibrationInput& in, int first) {
    s.bind(first, in.date);
    s.bind(first + 1, in.kind);
    s.bind(first + 2, in.body);
    s.bind(first + 3, in.certificateNo);
    s.bind(first + 4, in.result);
    s.bind(first + 5, in.conclusion);
    s.bind(first + 6, in.nextDate);
    s.bind(first + 7, in.note);
}

void followNewest(Database& db, std::int64_t meterId) {
    Statement follow = db.prepare(kFollowNewest);
    follow.bind(1, meterId);
    follow.step();
}

std::string describeEntry(const CalibrationInput& in) {
    return "日期 " + in.date + "，类型 " + in.kind + "，机构 " + in.body + "，证书编号 " + in.certificateNo +
           "，结果 " + in.result + "，结论 " + in.conclusion + "，下次校准 " + in.nextDate +
           (in.note.empty() ? "" : "，备注 " + in.note);
}

// A record's change in the log, then each field of the instrument that following its newest record changed.
void logRecord(Database& db, ChangeLog& log, const char* action, std::int64_t meterId,
               const std::optional<MeterInput>& before, const std::string& detail) {
    const std::optional<MeterInput> after = storedRecord(db, meterId);
    log.append({action, meterId, after ? std::string_view(after->code) : std::string_view(), "", "", "", detail});
    if (before && after) log.changed(meterId, *before, *after, action);
}

// Stores a record that checked() gave, taken with the instrument's current cycle; the instrument then follows its
// newest record, and `log` tells of both (an import tells of the instrument's fields itself). Returns the record's
// id.
std::int64_t insertChecked(Database& db, std::int64_t meterId, const CalibrationInput& in, std::int64_t cycleDays,
                           std::string_view enteredAt, ChangeLog& log, bool logFields = true) {
    {
        Statement insert = db.prepare("INSERT INTO calibrations (meter_id, date, kind, body, certificate_no, result, "
                                      "conclusion, next_date, note, cycle_days, entered_at) "
                                      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
        insert.bind(1, meterId);
        bindInput(insert, in, 2);
        insert.bind(10, cycleDays);
        insert.bind(11, enteredAt);
        insert.step();
    }
    const std::int64_t id = db.lastInsertRowId();
    const std::optional<MeterInput> before = logFields ? storedRecord(db, meterId) : std::nullopt;
    followNewest(db, meterId);
    logRecord(db, log, "新增校准记录", meterId, before, describeEntry(in));
    return id;
}

// The instrument a record belongs to, or nullopt when no record has the id.
std::optional<std::int64_t> meterOf(Database& db, std::int64_t calibrationId) {
    Statement s = db.prepare("SELECT meter_id FROM calibrations WHERE id = ?1");
    s.bind(1, calibrationId);
    if (!s.step()) return std::nullopt;
    return s.columnInt64(0);
}

// Runs a change of the records in one transaction; a refusal or failure leaves nothing written. Refusals are
// Errors without a library code and are answered as they are; the library's failures get the prefix.
template <typename Body> Answer change(Database& db, const char* prefix, Body body) {
    try {
        Transaction transaction(db);
        Answer answer = body();
        if (answer.ok()) transaction.commit();
        return answer;
    } catch (const Error& e) {
        if (e.sqliteCode() == 0) return Answer::failure(e.what());
        return Answer::failure(prefix + std::string(e.what()));
    }
}

struct HistoryRecord {
    std::string date;
    std::string conclusion;
    std::int64_t cycleDays = 0;
};

} // namespace

CalibrationInput readCalibrationInput(const nlohmann::json& value) {
    if (!value.is_object()) throw Error("应为对象");
    CalibrationInput in;
    in.date = readText(value, "date");
    in.kind = readText(value, "kind");
    in.body = readText(value, "body");
    in.certificateNo = readText(value, "certificateNo");
    in.result = readText(value, "result");
    in.conclusion = readText(value, "conclusion");
    in.nextDate = readText(value, "nextDate");
    in.note = readText(value, "note");
    return in;
}

Answer listCalibrations(Database& db, std::int64_t meterId) {
    try {
        Statement rows = db.prepare(std::string("SELECT id, date, kind, body, certificate_no, result, conclusion, "
                                                "next_date, note FROM calibrations WHERE meter_id = ?1") +
                                    kNewestFirst);
        rows.bind(1, meterId);
        Statement files =
            db.prepare("SELECT id, name, size FROM certificate_files WHERE calibration_id = ?1 ORDER BY id");
        // Written straight from the statements, as the list of instruments is: no tree of values in between.
        static constexpr const char* kKeys[] = {"date",   "kind",       "body",     "certificateNo",
                                                "result", "conclusion", "nextDate", "note"};
        const std::string meter = std::to_string(meterId);
        std::string out = "[";
        std::string scratch;
        while (rows.step()) {
            const std::int64_t id = rows.columnInt64(0);
            if (out.size() > 1) out += ',';
            out += "{\"id\":" + std::to_string(id) + ",\"meterId\":" + meter;
            for (int c = 0; c < 8; ++c) {
                out += ",\"";
                out += kKeys[c];
                out += "\":";
                appendJsonString(out, storedText(rows, c + 1, scratch)); // storedText is valid UTF-8
            }
            out += ",\"files\":[";
            files.bind(1, id);
            for (bool first = true; files.step(); first = false) {
                out += first ? "{\"id\":" : ",{\"id\":";
                out += std::to_string(files.columnInt64(0)) + ",\"name\":";
                appendJsonString(out, storedText(files, 1, scratch));
                out += ",\"size\":" + std::to_string(storedInteger(files, 2)) + "}";
            }
            files.reset();
            out += "]}";
        }
        // Only an empty history costs the look-up of the instrument.
        if (out.size() == 1 && !meterCycle(db, meterId)) return Answer::failure(kRecordNotFound);
        out += ']';
        return Answer::successText(std::move(out));
    } catch (const Error& e) {
        return Answer::failure(std::string("查询失败: ") + e.what());
    }
}

Answer addCalibration(Database& db, std::int64_t meterId, const CalibrationInput& input, std::string_view today,
                      std::string_view enteredAt) {
    return change(db, "保存失败: ", [&] {
        const std::optional<std::int64_t> cycle = meterCycle(db, meterId);
        if (!cycle) return Answer::failure(kRecordNotFound);
        const CalibrationInput in = checked(db, input, today, *cycle);
        ChangeLog log(db);
        return Answer::success(insertChecked(db, meterId, in, *cycle, enteredAt, log));
    });
}

Answer updateCalibration(Database& db, std::int64_t id, const CalibrationInput& input, std::string_view today) {
    return change(db, "保存失败: ", [&] {
        const std::optional<std::int64_t> meterId = meterOf(db, id);
        if (!meterId) return Answer::failure(kRecordNotFound);
        const std::int64_t cycle = meterCycle(db, *meterId).value_or(0);
        const CalibrationInput in = checked(db, input, today, cycle);
        {
            Statement update =
                db.prepare("UPDATE calibrations SET date = ?1, kind = ?2, body = ?3, certificate_no = ?4, "
                           "result = ?5, conclusion = ?6, next_date = ?7, note = ?8 WHERE id = ?9");
            bindInput(update, in, 1);
            update.bind(9, id);
            update.step();
        }
        const std::optional<MeterInput> before = storedRecord(db, *meterId);
        followNewest(db, *meterId);
        ChangeLog log(db);
        logRecord(db, log, "修改校准记录", *meterId, before, describeEntry(in));
        return Answer::success();
    });
}

Answer deleteCalibration(Database& db, std::int64_t id) {
    return change(db, "删除失败: ", [&] {
        const std::optional<std::int64_t> meterId = meterOf(db, id);
        if (!meterId) return Answer::failure(kRecordNotFound);
        std::string detail;
        {
            Statement read = db.prepare("SELECT date, kind, body, certificate_no, result, conclusion, next_date, note "
                                        "FROM calibrations WHERE id = ?1");
            read.bind(1, id);
            if (read.step()) {
                std::string scratch;
                const auto text = [&](int c) { return std::string(storedText(read, c, scratch)); };
                detail = describeEntry({text(0), text(1), text(2), text(3), text(4), text(5), text(6), text(7)});
            }
        }
        const std::optional<MeterInput> before = storedRecord(db, *meterId);
        for (const char* sql :
             {"DELETE FROM certificate_files WHERE calibration_id = ?1", "DELETE FROM calibrations WHERE id = ?1"}) {
            Statement remove = db.prepare(sql);
            remove.bind(1, id);
            remove.step();
        }
        followNewest(db, *meterId);
        ChangeLog log(db);
        logRecord(db, log, "删除校准记录", *meterId, before, detail);
        return Answer::success();
    });
}

Answer intervalReview(Database& db, std::int64_t meterId) {
    try {
        const std::optional<std::int64_t> cycle = meterCycle(db, meterId);
        if (!cycle) return Answer::failure(kRecordNotFound);
        std::vector<HistoryRecord> history; // newest first
        Statement rows = db.prepare(
            std::string("SELECT date, conclusion, cycle_days FROM calibrations WHERE meter_id = ?1") + kNewestFirst);
        rows.bind(1, meterId);
        std::string scratch;
        while (rows.step())
            history.push_back({std::string(storedText(rows, 0, scratch)), std::string(storedText(rows, 1, scratch)),
                               storedInteger(rows, 2)});

        nlohmann::json answer = {{"cycleDays", *cycle}, {"suggestedDays", nullptr}, {"reason", ""}};
        const std::int64_t current = *cycle;
        if (current <= 0 || history.empty()) return Answer::success(std::move(answer));

        const HistoryRecord& newest = history.front();
        if (newest.conclusion == "不合格" || newest.conclusion == "停用") {
            // A failure shortens the interval once: half the cycle, never below a month. A cycle already shortened
            // since that record was entered waits for the next record.
            if (newest.cycleDays > 0 && current < newest.cycleDays) return Answer::success(std::move(answer));
            const std::int64_t suggested = std::max<std::int64_t>(30, (current + 1) / 2);
            if (suggested < current) {
                answer["suggestedDays"] = suggested;
                answer["reason"] = "最近一次校准（" + newest.date + "）结论为" + newest.conclusion + "，建议缩短周期";
            }
            return Answer::success(std::move(answer));
        }

        // Three 合格 records in a row at the current cycle lengthen it by a quarter, up to twice the cycle the
        // unbroken series of passes started with.
        if (history.size() < 3) return Answer::success(std::move(answer));
        for (std::size_t i = 0; i < 3; ++i)
            if (history[i].conclusion != "合格" || history[i].cycleDays != current)
                return Answer::success(std::move(answer));
        std::int64_t started = current;
        for (const HistoryRecord& record : history) {
            if (record.conclusion == "不合格" || record.conclusion == "停用") break;
            if (record.cycleDays > 0) started = record.cycleDays;
        }
        const auto lengthened = static_cast<std::int64_t>(std::llround(static_cast<double>(current) * 1.25));
        const std::int64_t suggested = std::min(lengthened, 2 * started);
        if (suggested <= current) return Answer::success(std::move(answer));
        answer["suggestedDays"] = suggested;
        answer["reason"] = "最近 3 次校准（" + history[2].date + "、" + history[1].date + "、" + history[0].date +
                           "）在 " + std::to_string(current) + " 天周期下均为合格，建议延长周期";
        return Answer::success(std::move(answer));
    } catch (const Error& e) {
        return Answer::failure(std::string("查询失败: ") + e.what());
    }
}

bool importCalibrations(Database& db, const std::vector<CalibrationRow>& rows, std::string_view today,
                        std::string_view enteredAt, ImportUndoRecorder& undo, CalibrationImportCounts& counts,
                        const std::function<bool()>& goOn) {
    constexpr std::size_t kProgressStep = 1000;
    const auto name = [](std::vector<std::uint64_t>& numbers, std::uint64_t row) {
        if (numbers.size() < kNamedImportRows) numbers.push_back(row);
    };
    struct Accepted {
        std::size_t row;
        std::int64_t meterId;
        std::int64_t cycleDays;
    };
    // First the rows in the sheet's order, so that the rows named are its first ones and the first of two equal
    // rows is the one kept; only then the writes.
    std::vector<Accepted> accepted;
    std::unordered_set<std::string> seen; // code, date and certificate number of the rows kept
    {
        Statement newest = db.prepare("SELECT id, cycle_days FROM meters WHERE code = ?1 ORDER BY id DESC LIMIT 1");
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (goOn && i % kProgressStep == kProgressStep - 1 && !goOn()) return false;
            const CalibrationRow& row = rows[i];
            if (refusalOf(row.fields, today)) {
                ++counts.badRows;
                name(counts.badRowNumbers, row.sheetRow);
                continue;
            }
            newest.bindNoCopy(1, row.code);
            const bool known = !row.code.empty() && newest.step();
            if (!known) {
                newest.reset();
                ++counts.unknownCodes;
                name(counts.unknownCodeRowNumbers, row.sheetRow);
                continue;
            }
            const std::int64_t meterId = newest.columnInt64(0);
            const std::int64_t cycleDays = storedInteger(newest, 1);
            newest.reset();
            if (!seen.insert(row.code + '\x1f' + row.fields.date + '\x1f' + row.fields.certificateNo).second) {
                ++counts.duplicates;
                continue;
            }
            accepted.push_back({i, meterId, cycleDays});
        }
    }
    Statement exists =
        db.prepare("SELECT EXISTS (SELECT 1 FROM calibrations AS c JOIN meters AS m ON m.id = c.meter_id "
                   "WHERE m.code = ?1 AND c.date = ?2 AND c.certificate_no = ?3)");
    ChangeLog log(db); // one for the whole sheet: its rows chain on one another
    std::size_t done = 0;
    for (auto it = accepted.rbegin(); it != accepted.rend(); ++it) {
        if (goOn && ++done % kProgressStep == 0 && !goOn()) return false;
        const CalibrationRow& row = rows[it->row];
        exists.bindNoCopy(1, row.code);
        exists.bindNoCopy(2, row.fields.date);
        exists.bindNoCopy(3, row.fields.certificateNo);
        const bool duplicate = exists.step() && exists.columnInt64(0) != 0;
        exists.reset();
        if (duplicate) {
            ++counts.duplicates;
            continue;
        }
        undo.beforeChange(it->meterId);
        insertChecked(db, it->meterId, withNextDate(db, row.fields, it->cycleDays), it->cycleDays, enteredAt, log,
                      false);
        ++counts.added;
    }
    return true;
}

} // namespace orvessa
