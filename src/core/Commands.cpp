/*
 * Maps each command name to the thread it belongs on and to a handler, and turns whatever a
 * handler returns or throws into one Answer. A call goes from CommandTable::call through lookup to
 * the handler, which reads its arguments before it takes any lock and then hands over to the
 * ledger, backup, certificate, Excel or report functions. All handlers share one DbState: its
 * connection is used here only under its mutex, while readLedger and readOwn may open a second
 * connection instead. Handlers that write under the lock get the mutex from writable, so the
 * start-up check has passed first.
 */
#include "Commands.h"

#include "CommandArgs.h"
#include "ExcelCommands.h"
#include "Startup.h"
#include "core/backup/Backup.h"
#include "core/calibration/Calibrations.h"
#include "core/calibration/Certificates.h"
#include "core/db/DbState.h"
#include "core/ledger/ChangeLog.h"
#include "core/ledger/DueTracking.h"
#include "core/ledger/ImportUndo.h"
#include "core/ledger/Ledger.h"
#include "core/ledger/LocalTime.h"
#include "core/ledger/MeterStates.h"
#include "core/ledger/QueryParams.h"
#include "core/ledger/Records.h"
#include "core/ledger/UserSettings.h"
#include "core/password/Password.h"
#include "core/platform/Platform.h"
#include "core/report/ReportCommands.h"
#include "update/UpdateCheck.h"

#include <mutex>
#include <optional>

namespace orvessa {

namespace {

using Lock = std::lock_guard<std::mutex>;

// The short reads (the form, the login, a setting) run on the event loop. While a write holds the lock (an import,
// a restore: seconds at 1,000,000 rows), waiting would freeze the window: they read through a connection of their
// own instead and see the ledger as last committed. The shared connection is used whenever the lock is free.
template <typename Read> Answer readLedger(DbState& state, Read read) {
    // Trying the lock never blocks. If it is free, it stays held until the function returns, so
    // the read on the shared connection below is covered.
    std::unique_lock<std::mutex> lock(state.mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        std::optional<Database> own;
        try {
            own = state.openReader();
        } catch (const Error&) {
            // no second connection: wait for the shared one
        }
        // This read runs without the mutex. When opening failed, own is still empty and the
        // blocking lock below is the last resort, the one path on which the caller waits for a
        // writer.
        if (own) return read(*own);
        lock.lock();
    }
    return read(state.db);
}

// Off the event loop a read never takes the lock: a connection of its own sees the ledger as last committed, so a
// running write does not hold it up and a long filter does not hold up the writers. A ledger in memory has only the
// shared connection.
template <typename Read> Answer readOwn(DbState& state, Read read) {
    std::optional<Database> own;
    try {
        own = state.openReader();
    } catch (const Error&) {
        // no second connection: wait for the shared one
    }
    // Returning here, before the lock is declared, is what keeps the mutex out of the usual path.
    // The lock below covers only the fallback to the shared connection.
    if (own) return read(*own);
    const Lock lock(state.mutex);
    return read(state.db);
}

// Every write waits for the start-up's check of the file, then for the lock; a damaged file refuses it with the
// start-up's message. Writers run off the event loop, so neither wait freezes the window.
std::mutex& writable(const CommandContext& c) {
    // This runs while the caller's Lock is still being constructed, so the wait for the check
    // happens with the mutex free. If it throws, nothing was locked and the handler ends there.
    // Taking the mutex first would hold up the other users of the shared connection for as long as
    // the check lasts.
    c.state.check.requirePassed(c.cancel);
    return c.state.mutex;
}

// Gives list_backups and take_backup the same shape for a snapshot. An unknown record count
// becomes null, so the page can tell it from 0.
nlohmann::json snapshotJson(const SnapshotInfo& s) {
    return {{"name", s.name},
            {"time", s.time},
            {"size", s.size},
            {"records", s.records ? nlohmann::json(*s.records) : nlohmann::json(nullptr)},
            {"problem", s.problem}};
}

// Snapshot commands answer a failure with its whole message, prefix included.
template <typename Body> Answer backupCommand(const char* prefix, Body body) {
    // Only Error is caught; other exceptions go on to CommandTable::call and get its general
    // prefix. The body alone is covered, so a refusal from writable, which callers run beforehand,
    // keeps the start-up's own message.
    try {
        return body();
    } catch (const Error& e) {
        const std::string text = e.what();
        // The test keeps the prefix from appearing twice: with "备份失败: ", the text "磁盘已满" becomes
        // "备份失败: 磁盘已满", and a text that already begins that way is passed on as it is.
        return Answer::failure(text.starts_with(prefix) ? text : prefix + text);
    }
}

// Arguments are read in the order of the table's argument lists; the first failing one decides the message.
constexpr CommandEntry kCommands[] = {
    {"get_meters", CommandThread::Background,
     [](const CommandContext& c, const CommandArgs& in) {
         // The parameters are a local of the handler, and the lambda may capture them by reference
         // because readOwn calls it before returning.
         const QueryParams params = in.read("params", readQueryParams);
         return readOwn(c.state, [&](Database& db) { return getMeters(db, params); });
     }},
    {"add_meter", CommandThread::Background,
     [](const CommandContext& c, const CommandArgs& in) {
         // Reading the argument ahead of the lock means a malformed one is answered at once,
         // without waiting for the check or for another writer.
         const MeterInput data = in.read("data", readMeterInput);
         const Lock lock(writable(c));
         return addMeter(c.state.db, data);
     }},
    {"update_meter", CommandThread::Background,
     [](const CommandContext& c, const CommandArgs& in) {
         const std::int64_t id = in.integer("id");
         const MeterInput data = in.read("data", readMeterInput);
         const Lock lock(writable(c));
         return updateMeter(c.state.db, id, data);
     }},
    {"delete_meter", CommandThread::Background,
     [](const CommandContext& c, const CommandArgs& in) {
         const std::int64_t id = in.integer("id");
         const Lock lock(writable(c));
         return deleteMeter(c.state.db, id);
     }},
    {"import_meters", CommandThread::Background,
     [](const CommandContext& c, const CommandArgs& in) {
         const std::vector<MeterInput> list = in.read("dataList", readMeterInputList);
         const Lock lock(writable(c));
         // Snapshot and import share one lock, so no other command's write under this mutex can
         // fall between them and be missing from the snapshot. An empty list changes nothing worth
         // a snapshot and takes none.
         if (!list.empty()) snapshotBeforeChange(c.state.db);
         return importMeters(c.state.db, list);
     }},
    {"verify_password", CommandThread::EventLoop,
     [](const CommandContext& c, const CommandArgs& in) {
         const std::string pwd = in.text("pwd");
         return readLedger(c.state, [&](Database& db) {
             return Answer::success(verifyPassword(db, pwd, c.settings.initialPassword));
         });
     }},
    {"update_password", CommandThread::Background,
     [](const CommandContext& c, const CommandArgs& in) {
         // Separate statements fix which error the page sees: a call with neither password is
         // answered "命令 update_password 缺少参数 oldPwd", and newPwd is not looked at.
         const std::string oldPwd = in.text("oldPwd");
         const std::string newPwd = in.text("newPwd");
         const Lock lock(writable(c));
         return updatePassword(c.state.db, oldPwd, newPwd, c.settings.initialPassword);
     }},
    {"get_app_version", CommandThread::EventLoop,
     [](const CommandContext& c, const CommandArgs&) { return Answer::success(c.settings.version); }},
    {"check_update", CommandThread::Background,
     [](const CommandContext& c, const CommandArgs&) { return checkUpdate(c.settings.updateHost, c.cancel); }},
    {"get_meter", CommandThread::EventLoop,
     [](const CommandContext& c, const CommandArgs& in) {
         const std::int64_t id = in.integer("id");
         return readLedger(c.state, [&](Database& db) { return getMeter(db, id); });
     }},
    {"get_due_summary", CommandThread::Background,
     [](const CommandContext& c, const CommandArgs& in) {
         DueWindow window;
         window.today = in.read("today", readDueToday);
         window.withinDays = in.read("withinDays", readWithinDays);
         return readOwn(c.state, [&](Database& db) { return getDueSummary(db, window); });
     }},
    {"get_setting", CommandThread::EventLoop,
     [](const CommandContext& c, const CommandArgs& in) {
         const std::string key = in.read("key", readSettingKey);
         return readLedger(c.state, [&](Database& db) { return getSetting(db, key); });
     }},
    {"set_setting", CommandThread::Background,
     [](const CommandContext& c, const CommandArgs& in) {
         const std::string key = in.read("key", readSettingKey);
         // The value's reader needs the key, because what is accepted is decided per setting. The
         // key therefore has to be read first and is captured for the call.
         const std::string value =
             in.read("value", [&key](const nlohmann::json& v) { return readSettingValue(key, v); });
         const Lock lock(writable(c));
         return setSetting(c.state.db, key, value);
     }},
    // Snapshots and the undo of the last import. A snapshot name from the page is only ever compared with the
    // names in the folder; it never becomes a path itself.
    {"list_backups", CommandThread::Background,
     [](const CommandContext& c, const CommandArgs&) {
         // Takes the mutex directly and not through writable, so the list is neither delayed by a
         // running start-up check nor refused after a failed one.
         const Lock lock(c.state.mutex);
         return backupCommand("读取备份列表失败: ", [&] {
             nlohmann::json out = nlohmann::json::array();
             for (const SnapshotInfo& s : backupsOf(c.state.db).list())
                 out.push_back(snapshotJson(s));
             return Answer::success(std::move(out));
         });
     }},
    {"take_backup", CommandThread::Background,
     [](const CommandContext& c, const CommandArgs&) {
         const Lock lock(writable(c));
         return backupCommand("备份失败: ",
                              [&] { return Answer::success(snapshotJson(backupsOf(c.state.db).take(c.state.db))); });
     }},
    {"restore_backup", CommandThread::Background,
     [](const CommandContext& c, const CommandArgs& in) {
         const std::string name = in.text("name");
         // The lock lies outside backupCommand and lasts until the answer is built, so other
         // commands cannot use the shared connection in the middle of the restore.
         const Lock lock(writable(c));
         return backupCommand("恢复失败: ", [&] {
             const RestoreResult r = backupsOf(c.state.db).restore(c.state.db, name);
             return Answer::success({{"records", r.records}, {"safetySnapshot", r.safetySnapshot}});
         });
     }},
    {"delete_backup", CommandThread::Background,
     [](const CommandContext& c, const CommandArgs& in) {
         const std::string name = in.text("name");
         const Lock lock(writable(c));
         return backupCommand("删除备份失败: ", [&] {
             backupsOf(c.state.db).remove(name);
             // Success without a value is sent to the page as JSON null.
             return Answer::success();
         });
     }},
    {"undo_import", CommandThread::Background,
     [](const CommandContext& c, const CommandArgs&) {
         const Lock lock(writable(c));
         const UndoResult r = undoLastImport(c.state.db);
         // The page gets one number, the records touched in either way: 3 removed and 2 restored
         // answer 5.
         return Answer::success(r.removed + r.restored);
     }},
    {"import_undo_available", CommandThread::Background,
     [](const CommandContext& c, const CommandArgs&) {
         const Lock lock(c.state.mutex);
         return Answer::success(importUndoAvailable(c.state.db));
     }},
    {"take_backup_warnings", CommandThread::Background,
     [](const CommandContext& c, const CommandArgs&) {
         // The wait comes before the lock so that the mutex stays free meanwhile. Its status is
         // ignored, since warnings are handed out after a failed check as well.
         c.state.check.wait(c.cancel); // the day's snapshot runs after the window shows: its failure is told too
         const Lock lock(c.state.mutex);
         return Answer::success(takeBackupWarnings(c.state.db));
     }},
    // Answers once the start-up's check of the file has ended: {"ok": true}, or {"ok": false, "message": the
    // start-up's message for a damaged file}, which the page shows in place of everything else.
    {"ledger_check", CommandThread::Background,
     [](const CommandContext& c, const CommandArgs&) {
         // The failure text is read only after wait has reported Failed; every other status
         // answers ok. No lock is needed, as only the check object is consulted and not the
         // connection.
         if (c.state.check.wait(c.cancel) != LedgerCheck::Status::Failed)
             return Answer::success(nlohmann::json{{"ok", true}});
         return Answer::success(nlohmann::json{{"ok", false}, {"message", c.state.check.failure()}});
     }},
    {"export_meters_file", CommandThread::Background,
     [](const CommandContext& c, const CommandArgs& in) {
         const QueryParams params = in.read("params", readQueryParams);
         const std::string path = in.text("path");
         // Absent and null both mean false, yet a wrong type is still an error: the string "true"
         // is answered "命令 export_meters_file 的参数 template 无效: 应为布尔值".
         const bool templateOnly = in.readOptional("template", [](const nlohmann::json& v) {
                                         if (!v.is_boolean()) throw Error("应为布尔值");
                                         return v.get<bool>();
                                     }).value_or(false);
         return exportMetersFile(c.state, params, path, templateOnly, c.cancel, excelJob());
     }},
    {"import_meters_file", CommandThread::Background,
     [](const CommandContext& c, const CommandArgs& in) {
         const std::string path = in.text("path");
         // Requires the check but does not take the mutex: importMetersFile receives the whole
         // state and is called with no lock held here. The job passed along comes from the same
         // excelJob() that excel_progress asks.
         c.state.check.requirePassed(c.cancel);
         return importMetersFile(c.state, path, c.cancel, excelJob());
     }},
    {"excel_progress", CommandThread::EventLoop,
     [](const CommandContext&, const CommandArgs&) { return excelProgress(excelJob()); }},
    {"list_calibrations", CommandThread::EventLoop,
     [](const CommandContext& c, const CommandArgs& in) {
         const std::int64_t meterId = in.integer("meterId");
         return readLedger(c.state, [&](Database& db) { return listCalibrations(db, meterId); });
     }},
    {"add_calibration", CommandThread::Background,
     [](const CommandContext& c, const CommandArgs& in) {
         const std::int64_t meterId = in.integer("meterId");
         const CalibrationInput record = in.read("record", readCalibrationInput);
         const Lock lock(writable(c));
         // The date and timestamp are taken once the lock is held, so a call that waited past
         // midnight behind a long write uses the new day.
         return addCalibration(c.state.db, meterId, record, localDate(), localTimestamp());
     }},
    {"update_calibration", CommandThread::Background,
     [](const CommandContext& c, const CommandArgs& in) {
         const std::int64_t id = in.integer("id");
         const CalibrationInput record = in.read("record", readCalibrationInput);
         const Lock lock(writable(c));
         return updateCalibration(c.state.db, id, record, localDate());
     }},
    {"delete_calibration", CommandThread::Background,
     [](const CommandContext& c, const CommandArgs& in) {
         const std::int64_t id = in.integer("id");
         const Lock lock(writable(c));
         return deleteCalibration(c.state.db, id);
     }},
    {"get_interval_review", CommandThread::EventLoop,
     [](const CommandContext& c, const CommandArgs& in) {
         const std::int64_t meterId = in.integer("meterId");
         return readLedger(c.state, [&](Database& db) { return intervalReview(db, meterId); });
     }},
    {"attach_certificate", CommandThread::Background,
     [](const CommandContext& c, const CommandArgs& in) {
         const std::int64_t calibrationId = in.integer("calibrationId");
         const std::string path = in.text("path");
         // As for import_meters_file, the check is required without locking, and a damaged ledger
         // is refused before attachCertificate is called.
         c.state.check.requirePassed(c.cancel);
         return attachCertificate(c.state, calibrationId, platform::pathFromUtf8(path), c.cancel);
     }},
    {"remove_certificate", CommandThread::Background,
     [](const CommandContext& c, const CommandArgs& in) {
         const std::int64_t fileId = in.integer("fileId");
         const Lock lock(writable(c));
         return removeCertificate(c.state.db, fileId);
     }},
    {"open_certificate", CommandThread::Background,
     [](const CommandContext& c, const CommandArgs& in) { return certificateCopy(c.state, in.integer("fileId")); }},
    {"set_meter_state", CommandThread::Background,
     [](const CommandContext& c, const CommandArgs& in) {
         const std::int64_t id = in.integer("id");
         const std::string state = in.text("state");
         // A missing or null reason is stored as no text at all would be passed: an empty string.
         // A reason of another type is still refused.
         const std::string reason = in.readOptional("reason", CommandArgs::readString).value_or("");
         const Lock lock(writable(c));
         return setMeterState(c.state.db, id, state, reason, localDate());
     }},
    {"get_meter_state", CommandThread::EventLoop,
     [](const CommandContext& c, const CommandArgs& in) {
         const std::int64_t id = in.integer("id");
         return readLedger(c.state, [&](Database& db) { return getMeterState(db, id); });
     }},
    {"get_state_counts", CommandThread::Background,
     [](const CommandContext& c, const CommandArgs&) {
         return readOwn(c.state, [&](Database& db) { return getStateCounts(db); });
     }},
    {"get_meter_states", CommandThread::EventLoop,
     [](const CommandContext& c, const CommandArgs& in) {
         // One bad element refuses the whole list, because the Error from readInt64 leaves this
         // reader and is reworded for the key "ids". Order and duplicates are kept, and an empty
         // array gives an empty list.
         const std::vector<std::int64_t> ids = in.read("ids", [](const nlohmann::json& v) {
             if (!v.is_array()) throw Error("应为数组");
             std::vector<std::int64_t> list;
             for (const nlohmann::json& id : v)
                 list.push_back(readInt64(id));
             return list;
         });
         return readLedger(c.state, [&](Database& db) { return getMeterStates(db, ids); });
     }},
    {"verify_change_log", CommandThread::Background,
     [](const CommandContext& c, const CommandArgs&) {
         return readLedger(c.state, [&](Database& db) { return verifyChangeLog(db); });
     }},
    {"get_change_log", CommandThread::Background, // a filter over a long log reads for a while
     [](const CommandContext& c, const CommandArgs& in) {
         const LogQuery query = in.read("params", readLogQuery);
         return readLedger(c.state, [&](Database& db) { return getChangeLog(db, query); });
     }},
    {"export_change_log", CommandThread::Background,
     [](const CommandContext& c, const CommandArgs& in) {
         const LogQuery query = in.read("params", readLogQuery);
         const std::string path = in.text("path");
         return exportChangeLog(c.state, query, path, c.cancel);
     }},
    {"save_certificate", CommandThread::Background,
     [](const CommandContext& c, const CommandArgs& in) {
         const std::int64_t fileId = in.integer("fileId");
         const std::string path = in.text("path");
         // The target path is compared with the ledger's own file before saveCertificate is
         // called, so a refused path is answered with nothing written.
         if (auto refused = ledgerFileRefusal(c.state.file, path)) return Answer::failure(std::move(*refused));
         return saveCertificate(c.state, fileId, platform::pathFromUtf8(path));
     }},
    // Labels, the 送检计划 and the calendar file: written off the event loop, followed through report_progress.
    {"print_labels", CommandThread::Background,
     [](const CommandContext& c, const CommandArgs& in) {
         const QueryParams params = in.read("params", readQueryParams);
         // The reference is valid for the whole handler either way: CommandArgs::read passes on
         // the reader's exact return type, and a result returned by value has its life extended by
         // this binding.
         const report::LabelLayout& layout = in.read("layout", report::readLabelLayout);
         const std::string path = in.text("path");
         return report::printLabels(c.state, params, layout, path, c.cancel);
     }},
    {"preview_labels", CommandThread::Background,
     [](const CommandContext& c, const CommandArgs& in) {
         const QueryParams params = in.read("params", readQueryParams);
         const report::LabelLayout& layout = in.read("layout", report::readLabelLayout);
         return report::previewLabels(c.state, params, layout);
     }},
    {"print_due_report", CommandThread::Background,
     [](const CommandContext& c, const CommandArgs& in) {
         // Braces evaluate their elements from left to right, so a bad "from" is reported before a
         // bad "to". Parentheses would leave that order open.
         const report::DuePeriod period{in.read("from", readDueToday), in.read("to", readDueToday), localDate()};
         const std::string path = in.text("path");
         return report::printDueReport(c.state, period, path, false, c.cancel);
     }},
    {"export_due_report", CommandThread::Background,
     [](const CommandContext& c, const CommandArgs& in) {
         const report::DuePeriod period{in.read("from", readDueToday), in.read("to", readDueToday), localDate()};
         const std::string path = in.text("path");
         // The flag is the sole difference from print_due_report; both commands read the same
         // period and path, so a change to their arguments belongs in both.
         return report::printDueReport(c.state, period, path, true, c.cancel);
     }},
    {"export_calendar", CommandThread::Background,
     [](const CommandContext& c, const CommandArgs& in) {
         const QueryParams params = in.read("params", readQueryParams);
         const std::string path = in.text("path");
         return report::exportCalendar(c.state, params, path, c.cancel);
     }},
    {"report_progress", CommandThread::EventLoop,
     [](const CommandContext&, const CommandArgs&) { return report::reportProgress(report::reportJob()); }},
};
// Because lookup stops at the first match, a second entry of the same name could never be called.
// The table is constexpr, so such a clash stops the build.
static_assert(firstDuplicateName(kCommands).empty(), "two commands share one name");

// Compares whole names, case included. The pointer leads into the static table and stays valid for
// the life of the program; an unknown name gives null.
const CommandEntry* lookup(std::string_view name) {
    for (const CommandEntry& entry : kCommands)
        if (entry.name == name) return &entry;
    return nullptr;
}

} // namespace

CommandTable::CommandTable(DbState& state, AppSettings settings) : m_state(state), m_settings(std::move(settings)) {}

std::span<const CommandEntry> CommandTable::entries() {
    return kCommands;
}

// An unknown name gives nullopt rather than a default thread. Looking a name up here is no
// precondition of call, which searches the table again itself.
std::optional<CommandThread> CommandTable::find(std::string_view name) const {
    const CommandEntry* entry = lookup(name);
    if (!entry) return std::nullopt;
    return entry->thread;
}

// Being noexcept, this has to turn every exception of a handler into a failure, or the program
// would terminate. Error comes first so that its text, already worded for the page, goes out
// without the general prefix: delete_meter without an id answers "命令 delete_meter 缺少参数 id".
Answer CommandTable::call(std::string_view name, const nlohmann::json& args,
                          const std::atomic<bool>* cancel) const noexcept {
    try {
        const CommandEntry* entry = lookup(name);
        if (!entry) return Answer::failure("未找到命令: " + std::string(name));
        // CommandArgs keeps only a reference to args, which is enough because the handler finishes
        // before this returns. The cancel pointer is handed on unchanged, null included.
        return entry->handler(CommandContext{m_state, m_settings, cancel}, CommandArgs(entry->name, args));
    } catch (const Error& e) {
        return Answer::failure(e.what());
    } catch (const std::exception& e) {
        return Answer::failure(std::string("命令执行失败: ") + e.what());
    } catch (...) {
        return Answer::failure("命令执行失败: unknown error");
    }
}

} // namespace orvessa
