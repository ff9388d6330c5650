/*
 * Checks the two settings a user can change, due_window_days and remind_on_login, which are kept
 * as text rows in the settings table next to the password row. The tests go through the command
 * table as the application would, or call getSetting and setSetting directly on a damaged table.
 * They cover defaults, reopening the file, the exact refusal messages, and that the password row
 * stays untouched.
 */
#include "core/ledger/UserSettings.h"
#include "TempDir.h"
#include "core/Commands.h"
#include "core/Startup.h"
#include "core/db/DbState.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <random>

using nlohmann::json;
using namespace orvessa;
namespace fs = std::filesystem;

namespace {

constexpr const char* kPassword = "246810";

// An application on one database. state is declared before table because members are initialised
// in declaration order and table is built from state.
struct App {
    DbState state;
    CommandTable table{state, AppSettings{kPassword, "1.0.0", "127.0.0.1:1"}};
    explicit App(const fs::path& db) : state(initDatabase(db, kPassword)) {}
    Answer call(std::string_view name, const json& args) { return table.call(name, args); }
};

std::string text(Database& db, const char* sql) {
    Statement s = db.prepare(sql);
    // The marker keeps a missing row apart from a row that holds an empty text.
    if (!s.step()) return "(no row)";
    return s.columnText(0);
}

const json kWindow = {{"key", "due_window_days"}};

} // namespace

TEST(UserSettings, dueWindowDefaultsTo30AndSurvivesARestart) {
    TempDir dir;
    const fs::path db = dir.path / "meter.db";
    std::string passwordRow;
    {
        // This App is destroyed at the end of the inner block, before a second one opens the same
        // file. That plays the part of a restart.
        App app(db);
        EXPECT_EQ(app.call("get_setting", kWindow).resultText(), "30");
        passwordRow = text(app.state.db, "SELECT value FROM settings WHERE key='password'");
        // 60 comes last on purpose of the later check: it is the value expected after reopening.
        for (int days : {7, 15, 90, 60}) {
            const Answer set = app.call("set_setting", {{"key", "due_window_days"}, {"value", days}});
            ASSERT_TRUE(set.ok()) << set.message();
            EXPECT_EQ(set.resultText(), "null");
            EXPECT_EQ(app.call("get_setting", kWindow).resultText(), std::to_string(days));
        }
    }
    App again(db);
    EXPECT_EQ(again.call("get_setting", kWindow).resultText(), "60");
    EXPECT_EQ(text(again.state.db, "SELECT value FROM settings WHERE key='password'"), passwordRow);
    // One row for the password and one for the window: four writes of the same key have replaced
    // each other instead of piling up.
    EXPECT_EQ(text(again.state.db, "SELECT COUNT(*) FROM settings"), "2");
    EXPECT_EQ(again.call("verify_password", {{"pwd", kPassword}}).resultText(), "true");
}

TEST(UserSettings, remindOnLoginIsOffUntilChosenAndOnlyTheStoredOneCounts) {
    TempDir dir;
    const fs::path db = dir.path / "meter.db";
    const json key = {{"key", "remind_on_login"}};
    {
        App app(db);
        EXPECT_EQ(app.call("get_setting", key).resultText(), "false");
        ASSERT_TRUE(app.call("set_setting", {{"key", "remind_on_login"}, {"value", true}}).ok());
        EXPECT_EQ(app.call("get_setting", key).resultText(), "true");
    }
    App again(db);
    EXPECT_TRUE(remindOnLogin(again.state.db));
    // A stored false has to replace the stored true, not merely fall back on the default.
    ASSERT_TRUE(again.call("set_setting", {{"key", "remind_on_login"}, {"value", false}}).ok());
    EXPECT_EQ(again.call("get_setting", key).resultText(), "false");
    // A row another tool wrote with some other text is not a choice.
    again.state.db.exec("UPDATE settings SET value = 'yes' WHERE key = 'remind_on_login'");
    EXPECT_EQ(again.call("get_setting", key).resultText(), "false");
}

TEST(UserSettings, unknownKeysAndBadValuesAreRefused) {
    App app(":memory:");
    struct Case {
        const char* command;
        json args;
        const char* message;
    };
    // The password row shares the table but is not a setting, so reading and writing it by key are
    // both refused. Keys are matched with their case, and values with their JSON type: the text
    // "30" is not the number 30, and 1 is not true.
    const Case cases[] = {
        {"get_setting", json::object(), "命令 get_setting 缺少参数 key"},
        {"get_setting", {{"key", "password"}}, "命令 get_setting 的参数 key 无效: 未知的设置项 \"password\""},
        {"get_setting",
         {{"key", "Due_window_days"}},
         "命令 get_setting 的参数 key 无效: 未知的设置项 \"Due_window_days\""},
        {"get_setting", {{"key", 1}}, "命令 get_setting 的参数 key 无效: 应为字符串"},
        {"set_setting",
         {{"key", "password"}, {"value", "x"}},
         "命令 set_setting 的参数 key 无效: 未知的设置项 \"password\""},
        {"set_setting", {{"key", "due_window_days"}}, "命令 set_setting 缺少参数 value"},
        {"set_setting",
         {{"key", "due_window_days"}, {"value", 45}},
         "命令 set_setting 的参数 value 无效: 应为 7、15、30、60 或 90"},
        {"set_setting",
         {{"key", "due_window_days"}, {"value", "30"}},
         "命令 set_setting 的参数 value 无效: 应为 7、15、30、60 或 90"},
        {"set_setting",
         {{"key", "due_window_days"}, {"value", 30.5}},
         "命令 set_setting 的参数 value 无效: 应为 7、15、30、60 或 90"},
        {"set_setting",
         {{"key", "due_window_days"}, {"value", -30}},
         "命令 set_setting 的参数 value 无效: 应为 7、15、30、60 或 90"},
        {"set_setting",
         {{"key", "due_window_days"}, {"value", nullptr}},
         "命令 set_setting 的参数 value 无效: 应为 7、15、30、60 或 90"},
        {"set_setting", {{"key", "remind_on_login"}, {"value", 1}}, "命令 set_setting 的参数 value 无效: 应为布尔值"},
        {"set_setting",
         {{"key", "remind_on_login"}, {"value", "true"}},
         "命令 set_setting 的参数 value 无效: 应为布尔值"},
    };
    const std::string passwordRow = text(app.state.db, "SELECT value FROM settings WHERE key='password'");
    for (const Case& c : cases) {
        const Answer a = app.call(c.command, c.args);
        EXPECT_FALSE(a.ok()) << c.args.dump();
        EXPECT_EQ(a.message(), c.message) << c.args.dump();
    }
    // The password row is the sole one, so no refused write has left anything behind.
    EXPECT_EQ(text(app.state.db, "SELECT COUNT(*) FROM settings"), "1");
    EXPECT_EQ(text(app.state.db, "SELECT value FROM settings WHERE key='password'"), passwordRow);
}

TEST(UserSettings, olderAndDamagedFilesStillAnswer) {
    // A settings table made by another tool without a unique key, holding a value that is not allowed.
    Database db = Database::open(":memory:");
    // Without a unique key on this table, SQLite can't detect a conflict on key. A write that
    // relied on one would fail or add a second row, which the count further down would show.
    db.exec("CREATE TABLE settings (key TEXT, value TEXT NOT NULL);"
            "INSERT INTO settings VALUES ('due_window_days', '45');");
    // 45 is not among the allowed windows, so the stored text is passed over and the default of 30
    // is answered.
    EXPECT_EQ(getSetting(db, "due_window_days").resultText(), "30");
    ASSERT_TRUE(setSetting(db, "due_window_days", "7").ok());
    ASSERT_TRUE(setSetting(db, "due_window_days", "15").ok());
    EXPECT_EQ(getSetting(db, "due_window_days").resultText(), "15");
    EXPECT_EQ(text(db, "SELECT COUNT(*) FROM settings"), "1");

    db.exec("DROP TABLE settings");
    // rfind with position 0 tests for a prefix; comparing the result with 0 leaves the database's
    // own error text after it free to vary.
    EXPECT_EQ(getSetting(db, "due_window_days").message().rfind("读取设置失败: ", 0), 0u);
    EXPECT_EQ(setSetting(db, "due_window_days", "7").message().rfind("保存设置失败: ", 0), 0u);
}
