#include "core/Startup.h"
#include "core/Password.h"

#include <orvessa/TestConfig.h>

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <unistd.h>

using namespace orvessa;
namespace fs = std::filesystem;

namespace {

constexpr const char* kPassword = "246810";

struct TempDir {
    fs::path path;
    TempDir() {
        std::random_device rd;
        path = fs::temp_directory_path() / ("orvessa-startup-" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(path);
    }
    ~TempDir() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

std::string text(Database& db, const char* sql) {
    Statement s = db.prepare(sql);
    if (!s.step()) return "(no row)";
    return s.columnText(0);
}

std::int64_t number(Database& db, const char* sql) {
    Statement s = db.prepare(sql);
    EXPECT_TRUE(s.step());
    return s.columnInt64(0);
}

std::string startupFailure(const fs::path& path) {
    try {
        initDatabase(path, kPassword);
    } catch (const Error& e) {
        return e.what();
    }
    return "(started)";
}

void prepareDatabase(const fs::path& path, const char* sql) {
    Database db = Database::open(path.string());
    db.exec(sql);
}

} // namespace

TEST(Startup, firstStartCreatesTheSchemaAndThePasswordRow) {
    TempDir dir;
    const fs::path path = dir.path / "meter.db";
    Database db = initDatabase(path, kPassword);
    EXPECT_TRUE(fs::is_regular_file(path));

    // The engine keeps the statement text, minus "IF NOT EXISTS".
    EXPECT_EQ(text(db, "SELECT sql FROM sqlite_master WHERE name='meters'"), R"(CREATE TABLE meters (
            id INTEGER PRIMARY KEY AUTOINCREMENT,
            name TEXT NOT NULL,
            type TEXT DEFAULT '',
            model TEXT DEFAULT '',
            code TEXT DEFAULT '',
            precision_val TEXT DEFAULT '',
            specification TEXT DEFAULT '',
            department TEXT DEFAULT '',
            location TEXT DEFAULT '',
            cycle_days INTEGER DEFAULT 0,
            last_calibration_date TEXT DEFAULT '',
            next_calibration_date TEXT DEFAULT '',
            result TEXT DEFAULT '',
            conclusion TEXT DEFAULT '合格'
        ))");
    EXPECT_EQ(text(db, "SELECT sql FROM sqlite_master WHERE name='settings'"), R"(CREATE TABLE settings (
            key TEXT PRIMARY KEY,
            value TEXT NOT NULL
        ))");
    EXPECT_EQ(text(db, "SELECT sql FROM sqlite_master WHERE name='idx_meters_code'"),
              "CREATE INDEX idx_meters_code ON meters(code)");
    EXPECT_EQ(text(db, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(number(db, "PRAGMA foreign_keys"), 0);

    EXPECT_EQ(number(db, "SELECT COUNT(*) FROM settings"), 1);
    const std::string stored = text(db, "SELECT value FROM settings WHERE key='password'");
    EXPECT_NE(stored, kPassword);
    EXPECT_TRUE(isStoredForm(stored)) << stored;
    EXPECT_TRUE(verifyPassword(db, kPassword, "000000"));
    EXPECT_FALSE(verifyPassword(db, "246810 ", "000000"));
}

TEST(Startup, laterStartsKeepRowsAndAnyPresentPassword) {
    TempDir dir;
    const fs::path path = dir.path / "meter.db";
    std::string first;
    {
        Database db = initDatabase(path, kPassword);
        db.exec("INSERT INTO meters (name, code) VALUES ('压力表', 'A')");
        first = text(db, "SELECT value FROM settings WHERE key='password'");
    }
    {
        Database db = initDatabase(path, "111111");
        EXPECT_EQ(text(db, "SELECT value FROM settings WHERE key='password'"), first);
        EXPECT_EQ(number(db, "SELECT COUNT(*) FROM meters WHERE code='A'"), 1);
        db.exec("UPDATE settings SET value='123456' WHERE key='password'"); // an older plain value
    }
    {
        Database db = initDatabase(path, kPassword);
        EXPECT_EQ(text(db, "SELECT value FROM settings WHERE key='password'"), "123456");
        db.exec("UPDATE settings SET value=x'2a' WHERE key='password'"); // not text, put there by another tool
    }
    {
        Database db = initDatabase(path, kPassword);
        EXPECT_EQ(number(db, "SELECT typeof(value)='blob' FROM settings WHERE key='password'"), 1);
        db.exec("DELETE FROM settings");
    }
    Database db = initDatabase(path, kPassword);
    EXPECT_EQ(number(db, "SELECT COUNT(*) FROM settings"), 1);
    EXPECT_TRUE(verifyPassword(db, kPassword, "000000"));
    EXPECT_EQ(number(db, "SELECT COUNT(*) FROM meters"), 1);
}

TEST(Startup, eachFailingStepNamesItself) {
    TempDir dir;
    struct Case {
        const char* file;
        const char* setup; // run on a fresh database at that name first, or nullptr
        std::string expected;
    };
    const Case cases[] = {
        {"index-named-meters.db", "CREATE TABLE t (x); CREATE INDEX meters ON t(x);",
         "建表失败: there is already an index named meters"},
        {"old-meters.db", "CREATE TABLE meters (id INTEGER PRIMARY KEY, name TEXT);", "建表失败: no such column: code"},
        {"table-named-index.db", "CREATE TABLE idx_meters_code (x);",
         "建表失败: there is already a table named idx_meters_code"},
        {"index-named-settings.db", "CREATE TABLE t (x); CREATE INDEX settings ON t(x);",
         "密码表创建失败: there is already an index named settings"},
        {"settings-without-key.db", "CREATE TABLE settings (name TEXT, value TEXT);",
         "查询密码失败: no such column: key"},
        {"settings-with-more.db", "CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT, extra TEXT NOT NULL);",
         "默认密码写入失败: NOT NULL constraint failed: settings.extra"},
    };
    for (const Case& c : cases) {
        const fs::path path = dir.path / c.file;
        prepareDatabase(path, c.setup);
        EXPECT_EQ(startupFailure(path), c.expected) << c.file;
    }

    std::ofstream(dir.path / "garbage.db") << std::string(4096, 'G');
    EXPECT_EQ(startupFailure(dir.path / "garbage.db"), "PRAGMA 设置失败: file is not a database");
}

TEST(Startup, pathsThatCannotBeOpenedFailAtOpen) {
    TempDir dir;
    std::ofstream(dir.path / "data") << "a file, not a folder";
    const std::string cannotOpen = "数据库打开失败: unable to open database file";
    EXPECT_EQ(startupFailure(dir.path / "data" / "meter.db"), cannotOpen);
    EXPECT_EQ(startupFailure(dir.path / "missing" / "meter.db"), cannotOpen);
    EXPECT_EQ(startupFailure(dir.path / "meter\xff.db"), "数据库打开失败: path is not valid UTF-8");
    EXPECT_EQ(startupFailure(fs::path(std::string("meter\0.db", 9))), "数据库打开失败: path contains a NUL character");
    EXPECT_FALSE(fs::exists(dir.path / "meter\xff.db"));

#ifndef _WIN32 // a read-only folder on Windows is only a flag: files can still be created in it
    if (geteuid() != 0) { // permissions do not bind root
        fs::create_directories(dir.path / "locked");
        fs::permissions(dir.path / "locked", fs::perms::owner_read | fs::perms::owner_exec);
        EXPECT_EQ(startupFailure(dir.path / "locked" / "meter.db"), cannotOpen);
        fs::permissions(dir.path / "locked", fs::perms::owner_all);
    }
#endif
}

TEST(Startup, dataFolderIsBesideTheExecutableWhateverTheWorkingDirectory) {
    // The test program lives in the tests folder of the build tree.
    const fs::path expected = fs::canonical(fs::path(test::kBinaryDir) / "tests") / "data";
    EXPECT_EQ(dataFolder(), expected);

    TempDir elsewhere;
    const fs::path before = fs::current_path();
    fs::current_path(elsewhere.path);
    const fs::path fromElsewhere = dataFolder();
    fs::current_path(before);
    EXPECT_EQ(fromElsewhere, expected);
}
