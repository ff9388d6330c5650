/*
 * Keeps the state of each instrument and builds the SQL condition by which a list narrows on it.
 * An instrument without a state row counts as in use, so the setter deletes the row for that state
 * and the getters either supply the default or leave the id out. A caller obtains anyStates()
 * first and hands it to stateCondition(), which can then skip the subquery. The functions that
 * give an Answer turn a database Error into a prefixed failure, while readStateFilter() throws to
 * its caller.
 */
#include "MeterStates.h"

#include "ChangeLog.h"
#include "Ledger.h"

#include <nlohmann/json.hpp>

namespace orvessa {

// Default is not among the results: it stands for a request without the key, which the caller has
// to handle before calling this.
StateFilter readStateFilter(const nlohmann::json& value) {
    if (!value.is_string()) throw Error("应为字符串");
    const std::string& text = value.get_ref<const std::string&>();
    if (text == kInUse) return StateFilter::InUse;
    if (text == kSealed) return StateFilter::Sealed;
    if (text == kScrapped) return StateFilter::Scrapped;
    if (text == "all") return StateFilter::All;
    throw Error("应为 在用、封存、报废 或 all");
}

bool anyStates(Database& db) noexcept {
    try {
        Statement s = db.prepare("SELECT EXISTS (SELECT 1 FROM meter_states)");
        return s.step() && s.columnInt64(0) != 0;
    } catch (...) {
        // A file without the table ends up here when the statement is prepared. Answering false
        // keeps the Default, InUse and All conditions from naming that table.
        return false;
    }
}

std::string stateCondition(StateFilter filter, bool due, bool any) {
    // Sealed and scrapped instruments are never due.
    if (due && (filter == StateFilter::Sealed || filter == StateFilter::Scrapped)) return "0";
    switch (filter) {
    // Sealed and scrapped ignore `any`: with no state rows the subquery is empty, and so, rightly,
    // is the list.
    case StateFilter::Sealed:
        return "id IN (SELECT meter_id FROM meter_states WHERE state = '封存')";
    case StateFilter::Scrapped:
        return "id IN (SELECT meter_id FROM meter_states WHERE state = '报废')";
    case StateFilter::InUse:
        return any ? "id NOT IN (SELECT meter_id FROM meter_states)" : "";
    case StateFilter::Default:
        if (!any) return "";
        // A due list drops sealed instruments too, while the plain list drops the scrapped ones
        // and keeps the sealed.
        return due ? "id NOT IN (SELECT meter_id FROM meter_states)"
                   : "id NOT IN (SELECT meter_id FROM meter_states WHERE state = '报废')";
    case StateFilter::All:
        // Even All is narrowed to instruments in use when combined with a due filter.
        return due && any ? "id NOT IN (SELECT meter_id FROM meter_states)" : "";
    }
    return "";
}

Answer setMeterState(Database& db, std::int64_t id, const std::string& state, const std::string& reason,
                     std::string_view today) {
    if (state != kInUse && state != kSealed && state != kScrapped)
        return Answer::failure("状态无效: 应为 在用、封存 或 报废");
    try {
        // The reads, the state change and its log entry share one transaction, so a state is not
        // committed without its entry. Both the early return and an Error leave before commit().
        Transaction transaction(db);
        std::string code;
        {
            Statement exists = db.prepare("SELECT code FROM meters WHERE id = ?1");
            exists.bind(1, id);
            if (!exists.step()) return Answer::failure("未找到该记录");
            std::string scratch;
            // Copied at once, because the view may point into the statement, which this scope
            // destroys.
            code = std::string(storedText(exists, 0, scratch));
        }
        // These defaults stand when the instrument has no state row, so the log entry still has a
        // state to change from.
        std::string before = kInUse;
        std::string beforeReason;
        {
            Statement read = db.prepare("SELECT state, reason FROM meter_states WHERE meter_id = ?1");
            read.bind(1, id);
            if (read.step()) {
                before = read.columnText(0);
                beforeReason = read.columnText(1);
            }
        }
        if (state == kInUse) {
            // Deleting where no row exists is no error, so setting 在用 twice succeeds. The reason
            // given is not stored in this case; it can reach the change log alone.
            Statement remove = db.prepare("DELETE FROM meter_states WHERE meter_id = ?1");
            remove.bind(1, id);
            remove.step();
        } else {
            // The date is when the state began: a new reason for the same state keeps it.
            Statement upsert =
                db.prepare("INSERT INTO meter_states (meter_id, state, since, reason) VALUES (?1, ?2, ?3, ?4) "
                           "ON CONFLICT (meter_id) DO UPDATE SET since = CASE WHEN state = excluded.state THEN since "
                           "ELSE excluded.since END, state = excluded.state, reason = excluded.reason");
            // In the CASE above, plain `state` and `since` are the row's old values, although the
            // same SET assigns them. Going from 封存 to 封存 therefore keeps the old date, and from 封存
            // to 报废 takes today's.
            upsert.bind(1, id);
            upsert.bind(2, state);
            upsert.bind(3, today);
            upsert.bind(4, reason);
            upsert.step();
        }
        // Repeating the same state and reason logs nothing. 封存 with a new reason is logged with
        // the same state before and after; 在用 to 在用 is not, whatever the reason.
        if (before != state || (state != kInUse && beforeReason != reason))
            ChangeLog(db).append({"状态变更", id, code, "状态", before, state, reason});
        transaction.commit();
        return Answer::success();
    } catch (const Error& e) {
        return Answer::failure(std::string("保存状态失败: ") + e.what());
    }
}

Answer getMeterState(Database& db, std::int64_t id) {
    try {
        {
            // Checked first, because a missing state row alone cannot tell an unknown id from an
            // instrument in use.
            Statement exists = db.prepare("SELECT 1 FROM meters WHERE id = ?1");
            exists.bind(1, id);
            if (!exists.step()) return Answer::failure("未找到该记录");
        }
        Statement s = db.prepare("SELECT state, since, reason FROM meter_states WHERE meter_id = ?1");
        s.bind(1, id);
        if (!s.step()) return Answer::success({{"state", kInUse}, {"since", ""}, {"reason", ""}});
        std::string scratch;
        // Each text is copied before the next read reuses scratch, which the earlier view may
        // point into.
        nlohmann::json answer = {{"state", std::string(storedText(s, 0, scratch))}};
        answer["since"] = std::string(storedText(s, 1, scratch));
        answer["reason"] = std::string(storedText(s, 2, scratch));
        return Answer::success(std::move(answer));
    } catch (const Error& e) {
        return Answer::failure(std::string("查询失败: ") + e.what());
    }
}

Answer getStateCounts(Database& db) {
    try {
        // Rows of instruments deleted by an outside tool are not counted.
        Statement s = db.prepare("SELECT COALESCE(SUM(state = '封存'), 0), COALESCE(SUM(state = '报废'), 0) "
                                 "FROM meter_states WHERE meter_id IN (SELECT id FROM meters)");
        // An aggregate without GROUP BY gives a row even for an empty table, with COALESCE turning
        // its NULL sums into 0. Each comparison is 1 or 0, so the sums are counts.
        if (!s.step()) throw Error("no result");
        return Answer::success({{"sealed", s.columnInt64(0)}, {"scrapped", s.columnInt64(1)}});
    } catch (const Error& e) {
        return Answer::failure(std::string("查询失败: ") + e.what());
    }
}

Answer getMeterStates(Database& db, const std::vector<std::int64_t>& ids) {
    try {
        // Made an object explicitly, so that an empty list, or one with no matches, answers {} and
        // not null.
        nlohmann::json answer = nlohmann::json::object();
        Statement s = db.prepare("SELECT state FROM meter_states WHERE meter_id = ?1");
        std::string scratch;
        for (std::int64_t id : ids) {
            s.bind(1, id);
            // JSON keys are text, hence the decimal id. An unknown id is left out just like one in
            // use, and a repeated id writes the same key again.
            if (s.step()) answer[std::to_string(id)] = std::string(storedText(s, 0, scratch));
            // The statement is reused for the next id, and SQLite refuses to bind to one that has
            // been stepped and not reset.
            s.reset();
        }
        return Answer::success(std::move(answer));
    } catch (const Error& e) {
        return Answer::failure(std::string("查询失败: ") + e.what());
    }
}

} // namespace orvessa
