/*
 * Tests how a ledger starts while its integrity check is still pending. openLedger returns the
 * database and says whether a check is left; the database moves into a DbState, and a CommandTable
 * runs commands by name against it. After check.start(), writes wait while reads and the login go
 * on, until finishStartup, pass or fail ends the check. A passed check lets the waiting writes
 * through; a failed one refuses them with its message. finishStartup also takes the day's
 * snapshot, whose failure becomes a warning and not a failed start.
 */
#include "SampleMeter.h"
#include "TempDir.h"
#include "core/Commands.h"
#include "core/Startup.h"
#include "core/db/DbState.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <future>
#include <iterator>

using nlohmann::json;
using namespace orvessa;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr const char* kPassword = "246810";

using orvessa::test::meter;

std::string bytesOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::int64_t count(Database& db, const char* sql) {
    Statement s = db.prepare(sql);
    return s.step() ? s.columnInt64(0) : -1;
}

json calibration() {
    return {{"date", "2025-01-05"}, {"kind", "检定"},       {"body", ""},     {"certificateNo", ""},
            {"result", ""},         {"conclusion", "合格"}, {"nextDate", ""}, {"note", ""}};
}

// Every command that writes the ledger, its settings or its snapshots, with arguments it accepts.
std::vector<std::pair<const char*, json>> writes(const fs::path& dir) {
    // The CSV is a real file because both the import and the certificate command are given its
    // path. The ids and the snapshot name need not exist: a refused write answers before it looks
    // them up.
    const fs::path csv = dir / "in.csv";
    std::ofstream(csv) << "名称,编号\n天平,N-1\n";
    return {
        {"add_meter", {{"data", meter("A")}}},
        {"update_meter", {{"id", 1}, {"data", meter("A")}}},
        {"delete_meter", {{"id", 1}}},
        {"import_meters", {{"dataList", {meter("B")}}}},
        {"import_meters_file", {{"path", csv.string()}}},
        {"update_password", {{"oldPwd", kPassword}, {"newPwd", "135790"}}},
        {"set_setting", {{"key", "due_window_days"}, {"value", 60}}},
        {"take_backup", json::object()},
        {"restore_backup", {{"name", "meter-20250101-000000.db"}}},
        {"delete_backup", {{"name", "meter-20250101-000000.db"}}},
        {"undo_import", json::object()},
        {"add_calibration", {{"meterId", 1}, {"record", calibration()}}},
        {"update_calibration", {{"id", 1}, {"record", calibration()}}},
        {"delete_calibration", {{"id", 1}}},
        {"attach_certificate", {{"calibrationId", 1}, {"path", csv.string()}}},
        {"remove_certificate", {{"fileId", 1}}},
        {"set_meter_state", {{"id", 1}, {"state", "封存"}}},
    };
}

// A ledger in WAL at this version whose meters table points at a page beyond the file: only a read of that table
// (the quick check) sees it.
void damage(const fs::path& path) {
    std::int64_t root = 0;
    std::int64_t pageSize = 0;
    {
        Database db = initDatabase(path, kPassword);
        // 3000 rows of over 100 characters cannot fit on one page, so the root of the table
        // becomes an interior page that points to others.
        db.exec("INSERT INTO meters (name, code) WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n "
                "WHERE i < 3000) SELECT printf('器具 %d %.100c', i, 'x'), 'C-' || i FROM n");
        // Moves the pages from the journal into the main file and empties the journal. Otherwise
        // SQLite could read a page's copy there and never see the bytes changed below.
        db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
        root = count(db, "SELECT rootpage FROM sqlite_master WHERE name='meters'");
        pageSize = count(db, "PRAGMA page_size");
    }
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    // SQLite counts pages from one, so page 2 with a page size of 4096 starts at byte 4096. The
    // database is closed by now, as the block above has ended.
    file.seekg((root - 1) * pageSize);
    ASSERT_EQ(file.get(), 0x05) << "the table's root must be an interior page";
    // Bytes 8 to 11 of an interior page hold its right-most child as a big-endian page number. The
    // new value, 2147483647, lies far beyond the end of the file. The seek is also needed because
    // a file stream must be repositioned between reading and writing.
    file.seekp((root - 1) * pageSize + 8);
    file.write("\x7f\xff\xff\xff", 4);
}

} // namespace

TEST(LedgerCheck, writesWaitForTheCheckWhileReadsGoOn) {
    TempDir dir;
    // Creates the ledger and closes it again, so that openLedger meets an existing file and leaves
    // the check for later.
    initDatabase(dir.path / "meter.db", kPassword);
    OpenedLedger opened = openLedger(dir.path / "meter.db", kPassword);
    ASSERT_TRUE(opened.checkLeft);
    DbState state(std::move(opened.db));
    const CommandTable table(state, AppSettings{kPassword, "1.0.0", "127.0.0.1:1"});
    state.check.start();

    auto add = std::async(std::launch::async, [&] { return table.call("add_meter", {{"data", meter("W-1")}}); });
    // The timeout shows that the command is still blocked; nothing has ended the check yet.
    EXPECT_EQ(add.wait_for(200ms), std::future_status::timeout) << "the write went ahead of the check";
    EXPECT_TRUE(state.check.writerWaiting()) << "a waiting write tells the check not to hold back";
    // Reads and the login do not wait, nor do they hurry the check.
    DbState idle(initDatabase(dir.path / "other.db", kPassword));
    const CommandTable idleTable(idle, AppSettings{kPassword, "1.0.0", "127.0.0.1:1"});
    idle.check.start();
    EXPECT_TRUE(table.call("verify_password", {{"pwd", kPassword}}).ok());
    EXPECT_TRUE(idleTable.call("verify_password", {{"pwd", kPassword}}).ok());
    const Answer page = table.call("get_meters", {{"params", json::object()}});
    ASSERT_TRUE(page.ok()) << page.message();
    // The total is zero because the waiting add has not stored its meter yet.
    EXPECT_EQ(json::parse(page.resultText())["total"], 0);
    EXPECT_TRUE(idleTable.call("get_meters", {{"params", json::object()}}).ok());
    EXPECT_FALSE(idle.check.writerWaiting());
    // Ends this check by hand, without reading the file.
    idle.check.pass();

    // A waiting write that is cancelled (the window closed) writes nothing.
    std::atomic<bool> cancel{false};
    auto cancelled = std::async(std::launch::async, [&] {
        return table.call("add_meter", {{"data", meter("W-2")}}, &cancel);
    });
    cancel = true;
    // The answer arrives while the check is still pending, so cancelling must end the wait by
    // itself.
    EXPECT_EQ(cancelled.get().message(), "操作已取消");

    // An empty result means that the startup found no failure. From here the waiting add can go
    // through.
    EXPECT_EQ(finishStartup(state, true), std::nullopt);
    EXPECT_EQ(state.check.status(), LedgerCheck::Status::Passed);
    const Answer added = add.get();
    EXPECT_TRUE(added.ok()) << added.message();
    // The test now reads the database directly instead of through a command, so it takes the lock
    // itself.
    const std::lock_guard<std::mutex> lock(state.mutex);
    EXPECT_EQ(count(state.db, "SELECT COUNT(*) FROM meters"), 1);
    EXPECT_EQ(count(state.db, "SELECT COUNT(*) FROM meters WHERE code = 'W-2'"), 0);
}

TEST(LedgerCheck, theCheckAnswersThePageWhenItEnds) {
    TempDir dir;
    DbState state(initDatabase(dir.path / "meter.db", kPassword));
    const CommandTable table(state, AppSettings{kPassword, "1.0.0", "127.0.0.1:1"});
    EXPECT_EQ(table.call("ledger_check", json::object()).resultText(), R"({"ok":true})") << "never started: passed";
    state.check.start();
    // The command blocks until the check ends, so it runs on a thread of its own while this one
    // ends the check.
    auto answer = std::async(std::launch::async, [&] { return table.call("ledger_check", json::object()); });
    EXPECT_EQ(answer.wait_for(100ms), std::future_status::timeout);
    state.check.fail("数据库初始化失败: 数据库文件已损坏: x");
    // The JSON library sorts object keys, which puts "message" before "ok".
    EXPECT_EQ(answer.get().resultText(), R"({"message":"数据库初始化失败: 数据库文件已损坏: x","ok":false})");
}

TEST(LedgerCheck, aDamagedFileFoundAfterTheWindowRefusesEveryWriteAndStaysUnchanged) {
    TempDir dir;
    const fs::path path = dir.path / "meter.db";
    damage(path);
    // Opening succeeds because it does not read the damaged meters table.
    OpenedLedger opened = openLedger(path, kPassword);
    ASSERT_TRUE(opened.checkLeft) << "the file needs nothing written: its check waits for the window";
    DbState state(std::move(opened.db));
    const CommandTable table(state, AppSettings{kPassword, "1.0.0", "127.0.0.1:1"});
    state.check.start();
    // Taken before the check runs, so the comparison at the end covers the check as well as the
    // refused writes.
    const std::string before = bytesOf(path);

    const std::optional<std::string> failure = finishStartup(state, true);
    ASSERT_TRUE(failure.has_value());
    // rfind with position 0 matches only at the start, so a result of 0 means that the message
    // begins with this text.
    EXPECT_EQ(failure->rfind(std::string(kStartupFailed) + "数据库文件已损坏: ", 0), 0u) << *failure;
    EXPECT_NE(failure->find("（文件未做任何修改）。请用备份恢复（备份在 " + (dir.path / "backups").string()),
              std::string::npos)
        << *failure;
    EXPECT_EQ(state.check.status(), LedgerCheck::Status::Failed);

    for (const auto& [name, args] : writes(dir.path)) {
        const Answer a = table.call(name, args);
        EXPECT_FALSE(a.ok()) << name;
        // Each write repeats the exact text that finishStartup returned, whatever its own
        // arguments were.
        EXPECT_EQ(a.message(), *failure) << name;
    }
    EXPECT_EQ(table.call("ledger_check", json::object()).resultText(),
              json({{"ok", false}, {"message", *failure}}).dump());
    EXPECT_EQ(bytesOf(path), before);
    // In WAL mode a change goes to the journal first, so an unchanged main file alone would not
    // prove that nothing was written.
    EXPECT_EQ(fs::file_size(path.string() + "-wal"), 0u) << "nothing went to the journal either";
    EXPECT_FALSE(fs::exists(dir.path / "backups")) << "no snapshot of a damaged file";
}

TEST(LedgerCheck, theDaysSnapshotRunsAfterTheWindowAndItsFailureWaitsForThePage) {
    TempDir dir;
    OpenedLedger opened = openLedger(dir.path / "meter.db", kPassword);
    DbState state(std::move(opened.db));
    const CommandTable table(state, AppSettings{kPassword, "1.0.0", "127.0.0.1:1"});
    state.check.start();
    EXPECT_EQ(finishStartup(state, opened.checkLeft), std::nullopt);
    // Counts the entries of the folder: a single start leaves exactly one snapshot.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path / "backups"), fs::directory_iterator()), 1);
    EXPECT_EQ(table.call("take_backup_warnings", json::object()).resultText(), "[]");

    // The next start finds the day's snapshot; one whose folder cannot be written tells the page once.
    fs::remove_all(dir.path / "backups");
    // A plain file now has the folder's name, so the folder can be neither created nor written to.
    std::ofstream(dir.path / "backups") << "not a folder";
    state.check.start();
    // False means that no check is left to run. The snapshot is still tried, and the check still
    // ends as passed so that writes are not held up.
    EXPECT_EQ(finishStartup(state, false), std::nullopt) << "a failed snapshot never stops the start";
    EXPECT_EQ(state.check.status(), LedgerCheck::Status::Passed);
    const json warnings = json::parse(table.call("take_backup_warnings", json::object()).resultText());
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].get<std::string>().starts_with("自动备份失败: ")) << warnings;
}
