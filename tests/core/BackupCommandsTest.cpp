// The snapshot and undo commands as the page calls them: arguments, the name check, the automatic snapshot before
// an import and the warnings it leaves when it fails.
#include "SampleMeter.h"
#include "TempDir.h"
#include "core/Commands.h"
#include "core/Startup.h"
#include "core/backup/Backup.h"
#include "core/db/DbState.h"
#include "core/ledger/ImportUndo.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

using nlohmann::json;
using namespace orvessa;
namespace fs = std::filesystem;

namespace {

// Seeds the database and the settings alike, and serves as the old password when a test changes
// it.
constexpr const char* kPassword = "246810";

using orvessa::test::meter;

// The stream is a temporary, so the file is flushed and closed when the statement ends, and the
// command under test sees all of it. The parent folder must exist already.
void writeText(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

class BackupCommands : public testing::Test {
protected:
    // Declaration order matters: `dir` supplies the paths below, the table is built on `state`,
    // and destruction runs backwards, so the database goes before its folder object.
    TempDir dir;
    // Only a path; the fixture does not create the folder. That lets a test put a plain file there
    // first.
    fs::path backupsDir = dir.path / "backups";
    DbState state{initDatabase(dir.path / "meter.db", kPassword)};
    CommandTable table{state, AppSettings{kPassword, "1.0.0", "127.0.0.1:1"}};

    // Uses EXPECT because ASSERT cannot return from a function with a result. After a failure it
    // yields JSON null, so the test runs on with the error already recorded.
    json ok(std::string_view name, const json& args = json::object()) {
        const Answer a = table.call(name, args);
        EXPECT_TRUE(a.ok()) << name << ": " << a.message();
        return a.ok() ? json::parse(a.resultText()) : json();
    }
    // The counterpart of ok(): an unexpected success is recorded as a test failure, and the
    // message is left for the caller to compare.
    std::string failure(std::string_view name, const json& args = json::object()) {
        const Answer a = table.call(name, args);
        EXPECT_FALSE(a.ok()) << name << " " << args.dump();
        return a.message();
    }
    // Drops the ids, so two ledgers are equal when their rows match in content and order, even if
    // a record came back under another id. The page size is far above the few rows the tests add,
    // so one page holds them all.
    json ledger() {
        json rows = ok("get_meters", {{"params", {{"pageSize", 1000}}}})["data"];
        for (json& r : rows)
            r.erase("id");
        return rows;
    }
    std::vector<std::string> names() {
        std::vector<std::string> out;
        for (const json& s : ok("list_backups"))
            out.push_back(s["name"].get<std::string>());
        return out;
    }
};

} // namespace

TEST_F(BackupCommands, argumentErrorsNameTheKeyAndTouchNothing) {
    ok("add_meter", {{"data", meter("A")}});
    // The table of cases reads `before[0]`, so one snapshot has to exist.
    ok("take_backup");
    const std::vector<std::string> before = names();
    // The array cases carry the name of a real snapshot, so only the shape of the arguments can
    // cause the refusal. A null name counts as a wrong type, not as a missing key.
    const struct {
        const char* command;
        json args;
        const char* message;
    } cases[] = {
        {"restore_backup", json::object(), "命令 restore_backup 缺少参数 name"},
        {"restore_backup", {{"name", 5}}, "命令 restore_backup 的参数 name 无效: 应为字符串"},
        {"restore_backup", {{"name", nullptr}}, "命令 restore_backup 的参数 name 无效: 应为字符串"},
        {"restore_backup", json::array({before[0]}), "命令 restore_backup 的参数应为对象"},
        {"delete_backup", json::object(), "命令 delete_backup 缺少参数 name"},
        {"delete_backup", {{"name", json::array({before[0]})}}, "命令 delete_backup 的参数 name 无效: 应为字符串"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(failure(c.command, c.args), c.message) << c.command << " " << c.args.dump();
    EXPECT_EQ(names(), before);
    // Commands without arguments ignore whatever keys come along.
    EXPECT_EQ(ok("import_undo_available", {{"x", 1}}), false);
    EXPECT_EQ(ok("take_backup_warnings", {{"name", "x"}}), json::array());
}

TEST_F(BackupCommands, onlyNamesInTheListReachTheFileSystem) {
    ok("add_meter", {{"data", meter("A")}});
    const std::string good = ok("take_backup")["name"];
    // Decoys: with these two files in place, some of the names below lead to something that
    // exists, and a check for mere existence would let them through.
    writeText(dir.path / good, "beside the ledger, not a snapshot");
    writeText(backupsDir / "other.db", "in the folder, not a snapshot name");
    const json rowsBefore = ledger();
    // Several entries are other spellings of the real snapshot's path, such as "./" before it or
    // "/" after it. They must fail too, since a name has to equal a listed one exactly.
    for (const std::string& name : {std::string("../meter.db"), "../" + good, dir.path.string() + "/meter.db",
                                    "./" + good, good + "/", good + " ", "backups/" + good, std::string("other.db"),
                                    std::string("meter-20991231-235959.db"), std::string("")}) {
        EXPECT_EQ(failure("restore_backup", {{"name", name}}), "恢复失败: 备份不存在") << name;
        EXPECT_EQ(failure("delete_backup", {{"name", name}}), "删除备份失败: 备份不存在") << name;
    }
    EXPECT_EQ(ledger(), rowsBefore);
    // Also shows that the refused restores left no safety snapshot behind.
    EXPECT_EQ(names(), std::vector<std::string>{good});
    EXPECT_TRUE(fs::exists(dir.path / "meter.db") && fs::exists(dir.path / good) &&
                fs::exists(backupsDir / "other.db"));
}

TEST_F(BackupCommands, takeListRestoreAndDelete) {
    ok("add_meter", {{"data", meter("A", "甲")}});
    ok("add_meter", {{"data", meter("B", "乙")}});
    const json taken = ok("take_backup");
    EXPECT_EQ(taken["records"], 2);
    EXPECT_GT(taken["size"].get<std::int64_t>(), 0);
    EXPECT_EQ(taken["problem"], "");
    const json saved = ledger();

    // Id 1 is 甲, the first record of a new database. With 丙 added the count is 2 again, so only
    // the comparison of rows can tell the restored ledger from this one.
    ok("delete_meter", {{"id", 1}});
    ok("add_meter", {{"data", meter("C", "丙")}});
    // Changed after the snapshot was taken, so a restore that brought back the old password would
    // fail the check below.
    ok("update_password", {{"oldPwd", kPassword}, {"newPwd", "135790"}});
    const json restored = ok("restore_backup", {{"name", taken["name"]}});
    EXPECT_EQ(restored["records"], 2);
    EXPECT_EQ(ledger(), saved);
    EXPECT_EQ(ok("verify_password", {{"pwd", "135790"}}), true) << "a restore keeps today's password";

    // The state before the restore was kept first, and the list is newest first.
    const json list = ok("list_backups");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["name"], restored["safetySnapshot"]);
    EXPECT_EQ(list[0]["records"], 2); // 乙 and 丙
    EXPECT_EQ(list[1]["name"], taken["name"]);
    EXPECT_EQ(list[1]["time"].get<std::string>().size(), 19u);

    // Success answers null, which ok() also returns after a failure; the expectation inside ok()
    // tells the two apart.
    EXPECT_EQ(ok("delete_backup", {{"name", taken["name"]}}), nullptr);
    EXPECT_EQ(names(), std::vector<std::string>{restored["safetySnapshot"].get<std::string>()});
    EXPECT_EQ(failure("delete_backup", {{"name", taken["name"]}}), "删除备份失败: 备份不存在");
}

TEST_F(BackupCommands, importTakesASnapshotFirstAndKeepsItsAnswer) {
    ok("add_meter", {{"data", meter("A", "旧")}});
    EXPECT_EQ(ok("import_meters", {{"dataList", json::array()}}), json::array({0, 0}));
    EXPECT_TRUE(names().empty()) << "an empty import changes nothing and needs no snapshot";
    // The answer is the pair inserted, updated: B is new and A exists already, hence 1 and 1.
    EXPECT_EQ(ok("import_meters", {{"dataList", {meter("A", "新"), meter("B")}}}), json::array({1, 1}));
    const json list = ok("list_backups");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["records"], 1) << "the snapshot holds the ledger before the import";
    EXPECT_EQ(ok("take_backup_warnings"), json::array());
}

TEST_F(BackupCommands, aFailedAutomaticSnapshotNeverStopsTheImportAndIsToldOnce) {
    // A file on the folder's path makes creating the folder fail whatever rights the test runs
    // with. It must be written before the first snapshot.
    writeText(backupsDir, "a file where the folder should be");
    EXPECT_EQ(ok("import_meters", {{"dataList", {meter("A")}}}), json::array({1, 0}));
    // A second import shows that warnings queue up, one for each failure, until they are taken.
    EXPECT_EQ(ok("import_meters", {{"dataList", {meter("B")}}}), json::array({1, 0}));
    const json warnings = ok("take_backup_warnings");
    ASSERT_EQ(warnings.size(), 2u);
    for (const json& w : warnings)
        EXPECT_TRUE(w.get<std::string>().starts_with("自动备份失败: 无法创建备份文件夹: ")) << w;
    EXPECT_EQ(ok("take_backup_warnings"), json::array());
    EXPECT_EQ(ledger().size(), 2u);
    // Undoes the second import alone, so the count is 1 although two records came in.
    EXPECT_EQ(ok("undo_import"), 1) << "the undo does not depend on the snapshot";

    // Asked for by hand, the same failure is the command's own answer, not a warning.
    EXPECT_TRUE(failure("take_backup").starts_with("备份失败: 无法创建备份文件夹: "));
    EXPECT_TRUE(failure("list_backups").starts_with("读取备份列表失败: "));
    EXPECT_EQ(ok("take_backup_warnings"), json::array());
}

TEST_F(BackupCommands, startUpSnapshotIsTakenOncePerDayAndItsFailureWaitsForThePage) {
    std::time_t now = std::time(nullptr);
    // The clock is passed in and reads `now` by reference, so the test moves time by changing the
    // variable.
    snapshotIfDue(state.db, [&] { return now; });
    EXPECT_EQ(names().size(), 1u);
    now += 3600;
    snapshotIfDue(state.db, [&] { return now; });
    EXPECT_EQ(names().size(), 1u);
    // Now 25 hours after the first snapshot: 3600 + 86400 = 90000 seconds.
    now += 24 * 3600;
    snapshotIfDue(state.db, [&] { return now; });
    EXPECT_EQ(names().size(), 2u);
    EXPECT_EQ(ok("take_backup_warnings"), json::array());

    // The folder has to go before a file can take its path. The warnings were empty just before,
    // so the one found below comes from the next call.
    fs::remove_all(backupsDir);
    writeText(backupsDir, "not a folder");
    snapshotIfDue(state.db);
    const json warnings = ok("take_backup_warnings");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].get<std::string>().starts_with("自动备份失败: ")) << warnings;
}

TEST_F(BackupCommands, undoOfTheLastImport) {
    ok("add_meter", {{"data", meter("A", "甲")}});
    const json before = ledger();
    EXPECT_EQ(ok("import_undo_available"), false);
    EXPECT_EQ(failure("undo_import"), kNothingToUndo);

    ok("import_meters", {{"dataList", {meter("A", "改"), meter("N1"), meter("N2")}}});
    EXPECT_EQ(ok("import_undo_available"), true);
    // N1 and N2 are removed and A goes back from 改 to 甲: 2 + 1 = 3.
    EXPECT_EQ(ok("undo_import"), 3) << "two inserted records removed, one updated record put back";
    EXPECT_EQ(ledger(), before);
    EXPECT_EQ(ok("import_undo_available"), false);
    EXPECT_EQ(failure("undo_import"), kNothingToUndo);

    // Any other change ends the undo: an edit, a delete, an add, a restore.
    const std::string snapshot = ok("take_backup")["name"];
    // The changes are stored as functions because each must run after a fresh import. They share
    // one ledger, so order counts: the edit and the delete need id 1 to exist, and the delete
    // comes after the edit.
    const struct {
        const char* what;
        std::function<void()> change;
    } changes[] = {
        {"edit",
         [&] {
             ok("update_meter", {{"id", 1}, {"data", meter("A", "手改")}});
         }},
        {"add",
         [&] {
             ok("add_meter", {{"data", meter("X")}});
         }},
        {"delete",
         [&] {
             ok("delete_meter", {{"id", 1}});
         }},
        {"restore",
         [&] {
             ok("restore_backup", {{"name", snapshot}});
         }},
    };
    for (const auto& c : changes) {
        // Makes the undo available again after the previous round's refusal. In the delete round A
        // already reads 再改, so even an import that alters no value must offer an undo; in the
        // restore round A was deleted and is inserted anew.
        ok("import_meters", {{"dataList", {meter("A", "再改")}}});
        // Stops here if there is no undo to end, as the change would then prove nothing.
        ASSERT_EQ(ok("import_undo_available"), true) << c.what;
        c.change();
        EXPECT_EQ(ok("import_undo_available"), false) << c.what;
        // A different message from the one after a used undo: here an import was made, but the
        // ledger has changed since.
        EXPECT_EQ(failure("undo_import"), kUndoRefused) << c.what;
    }
}

// Builds its own state, because the fixture's database is a file.
TEST(BackupCommandsInMemory, aLedgerInMemoryHasNoSnapshotsAndImportsAsBefore) {
    DbState state{initDatabase(":memory:", kPassword)};
    CommandTable table{state, AppSettings{kPassword, "1.0.0", "127.0.0.1:1"}};
    EXPECT_EQ(table.call("list_backups", json::object()).message(), "读取备份列表失败: 台账数据库不在文件中");
    EXPECT_EQ(table.call("take_backup", json::object()).message(), "备份失败: 台账数据库不在文件中");
    // The name has the form of a snapshot's, yet the answer is about the database and not about a
    // missing backup.
    EXPECT_EQ(table.call("restore_backup", {{"name", "meter-20240101-000000.db"}}).message(),
              "恢复失败: 台账数据库不在文件中");
    EXPECT_EQ(table.call("import_meters", {{"dataList", {meter("A")}}}).resultText(), "[1,0]");
    // Having no file to copy is not a failed snapshot, so the import leaves no warning.
    EXPECT_EQ(table.call("take_backup_warnings", json::object()).resultText(), "[]");
}
