/*
 * Runs the start-up against real files in temporary folders: new ones, reopened ones, older
 * layouts, damaged files and paths that cannot be opened. Most tests shape a file with raw SQL,
 * start on it, and then read back rows, schema text or raw bytes. A failure is turned into its
 * message, so a refusal is compared as plain text. Blocks inside a test end one connection's life
 * before the next start on the same path. The last test checks the data folder instead and needs
 * no database.
 */
#include "core/Startup.h"
#include "TempDir.h"
#include "core/password/Password.h"

#include <orvessa/TestConfig.h>

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <unistd.h>

using namespace orvessa;
namespace fs = std::filesystem;

namespace {

constexpr const char* kPassword = "246810";

// Reads the first column of the first row. A missing row becomes "(no row)", which a comparison
// can tell from an empty value.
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

// Returns the refusal as text. A start that succeeds gives "(started)", so a case that should have
// been refused shows up in the comparison.
std::string startupFailure(const fs::path& path) {
    try {
        // The returned Database is a temporary and is destroyed at the end of this statement,
        // before the caller looks at the file.
        initDatabase(path, kPassword);
    } catch (const Error& e) {
        return e.what();
    }
    return "(started)";
}

// Uses Database::open and not initDatabase, so the file holds what the SQL makes and neither the
// ledger's schema nor a password row.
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
    EXPECT_EQ(text(db, "SELECT sql FROM sqlite_master WHERE name='idx_meters_next_date'"),
              "CREATE INDEX idx_meters_next_date ON meters(next_calibration_date)");
    // WAL mode is stored in the file and outlasts this connection, while foreign_keys below is a
    // setting of the one connection that reads it.
    EXPECT_EQ(text(db, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(number(db, "PRAGMA foreign_keys"), 0);

    EXPECT_EQ(number(db, "SELECT COUNT(*) FROM settings"), 1);
    // The password must not be stored as typed. The stored text is printed if its form is not
    // recognised.
    const std::string stored = text(db, "SELECT value FROM settings WHERE key='password'");
    EXPECT_NE(stored, kPassword);
    EXPECT_TRUE(isStoredForm(stored)) << stored;
    // The third argument differs from kPassword, so a match with it cannot explain the acceptance.
    EXPECT_TRUE(verifyPassword(db, kPassword, "000000"));
    // A trailing space makes another password: the input is not trimmed before the comparison.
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
        // Started with a different password on purpose: if the start-up replaced a present row,
        // the stored text would no longer equal first.
        Database db = initDatabase(path, "111111");
        EXPECT_EQ(text(db, "SELECT value FROM settings WHERE key='password'"), first);
        EXPECT_EQ(number(db, "SELECT COUNT(*) FROM meters WHERE code='A'"), 1);
        db.exec("UPDATE settings SET value='123456' WHERE key='password'"); // an older plain value
    }
    {
        Database db = initDatabase(path, kPassword);
        EXPECT_EQ(text(db, "SELECT value FROM settings WHERE key='password'"), "123456");
        // x'2a' is a one-byte blob. The column's TEXT affinity does not convert blobs, so the
        // value keeps its type until the next start.
        db.exec("UPDATE settings SET value=x'2a' WHERE key='password'"); // not text, put there by another tool
    }
    {
        Database db = initDatabase(path, kPassword);
        EXPECT_EQ(number(db, "SELECT typeof(value)='blob' FROM settings WHERE key='password'"), 1);
        // An absent row, unlike an odd value, does lead to a write: the next start must put the
        // password back while the meter row stays.
        db.exec("DELETE FROM settings");
    }
    Database db = initDatabase(path, kPassword);
    EXPECT_EQ(number(db, "SELECT COUNT(*) FROM settings"), 1);
    EXPECT_TRUE(verifyPassword(db, kPassword, "000000"));
    EXPECT_EQ(number(db, "SELECT COUNT(*) FROM meters"), 1);
}

// The file as the version before calibration records wrote it (user_version 0), with two records.
constexpr const char* kVersion0 = R"(PRAGMA journal_mode=WAL;
CREATE TABLE meters (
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
        );
CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE INDEX idx_meters_code ON meters(code);
CREATE INDEX idx_meters_next_date ON meters(next_calibration_date);
INSERT INTO settings VALUES ('password', 'kept');
INSERT INTO meters (name, code, cycle_days, next_calibration_date) VALUES ('压力表', 'P-1', 365, '2027-01-01');
INSERT INTO meters (name, code, conclusion) VALUES ('温度计', 'T-2', '停用');)";

// The first start has to copy the file and then upgrade it, and the second has to do neither. The
// version 0 file is built from literal SQL, so it does not follow later changes to the schema
// code.
TEST(Startup, anOlderFileIsUpgradedAfterASnapshot) {
    TempDir dir;
    const fs::path path = dir.path / "meter.db";
    prepareDatabase(path, kVersion0);
    {
        Database db = initDatabase(path, kPassword);
        EXPECT_EQ(number(db, "PRAGMA user_version"), kSchemaVersion);
        EXPECT_EQ(number(db, "SELECT COUNT(*) FROM calibrations"), 0);
        EXPECT_EQ(number(db, "SELECT COUNT(*) FROM certificate_files"), 0);
        // The first record was inserted without a conclusion, so it shows the column default 合格;
        // the second keeps its own 停用.
        EXPECT_EQ(text(db, "SELECT group_concat(name || '/' || code || '/' || conclusion, ';') FROM meters"),
                  "压力表/P-1/合格;温度计/T-2/停用");
        // The text 'kept' cannot come from kPassword, so finding it shows that the upgrade left
        // the password row alone.
        EXPECT_EQ(text(db, "SELECT value FROM settings WHERE key='password'"), "kept");
    }
    // The snapshot holds the file as it was before the upgrade.
    std::vector<fs::path> snapshots;
    for (const auto& entry : fs::directory_iterator(dir.path / "backups"))
        snapshots.push_back(entry.path());
    // Stops the test here if the folder is empty, because front() below needs an element. A stray
    // journal or temporary file would raise the count as well.
    ASSERT_EQ(snapshots.size(), 1U);
    // Opened directly, because initDatabase would upgrade the snapshot and destroy the evidence.
    Database before = Database::open(snapshots.front().string());
    EXPECT_EQ(number(before, "PRAGMA user_version"), 0);
    EXPECT_EQ(number(before, "SELECT COUNT(*) FROM meters"), 2);
    EXPECT_EQ(number(before, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'calibrations'"), 0);

    // A second start finds nothing to upgrade and takes no further snapshot.
    initDatabase(path, kPassword);
    // A default-constructed directory_iterator is the end position, so the distance is the number
    // of entries in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path / "backups"), fs::directory_iterator()), 1);
}

// An empty SQLite file also reads user_version 0, like the old layout, so the version number alone
// does not separate creating from upgrading. The absent folder shows that creating was not taken
// for an upgrade.
TEST(Startup, aNewFileStartsAtTheCurrentVersionWithoutASnapshot) {
    TempDir dir;
    Database db = initDatabase(dir.path / "meter.db", kPassword);
    EXPECT_EQ(number(db, "PRAGMA user_version"), kSchemaVersion);
    EXPECT_FALSE(fs::exists(dir.path / "backups"));
}

TEST(Startup, anUpgradeThatCannotSnapshotFirstLeavesTheFileAsItWas) {
    TempDir dir;
    const fs::path path = dir.path / "meter.db";
    prepareDatabase(path, kVersion0);
    // A regular file already holds the name, so the folder for the snapshot cannot be created.
    std::ofstream(dir.path / "backups") << "a file where the folder should be";
    // rfind with position 0 tests for a prefix. The text after it is not compared.
    EXPECT_EQ(startupFailure(path).rfind("数据库升级失败: 无法先备份: ", 0), 0U) << startupFailure(path);
    Database db = Database::open(path.string());
    EXPECT_EQ(number(db, "PRAGMA user_version"), 0);
    EXPECT_EQ(number(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'calibrations'"), 0);
}

TEST(Startup, eachFailingStepNamesItself) {
    TempDir dir;
    struct Case {
        const char* file;
        const char* setup; // run on a fresh database at that name first, or nullptr
        std::string expected;
    };
    // The additional column in settings passes the layout check, so the start-up gets as far as
    // inserting the password row. That insert gives extra no value, and the constraint refuses it.
    const Case cases[] = {
        {"settings-with-more.db", "CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT, extra TEXT NOT NULL);",
         "默认密码写入失败: NOT NULL constraint failed: settings.extra"},
    };
    for (const Case& c : cases) {
        const fs::path path = dir.path / c.file;
        prepareDatabase(path, c.setup);
        EXPECT_EQ(startupFailure(path), c.expected) << c.file;
    }
}

// Binary mode matters on Windows, where text mode would alter line-ending bytes and blur the
// comparison.
std::string bytesOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Files the start-up refuses, each left exactly as it was: no journal switch, no table, no index, no password row.
TEST(Startup, foreignOrDamagedFilesAreRefusedUnchanged) {
    TempDir dir;
    const std::string unchanged = "（文件未做任何修改）";
    const std::string restore = "。请用备份恢复（备份在 " + (dir.path / "backups").string() + " 文件夹中）";
    struct Case {
        const char* file;
        const char* setup; // run on a fresh database at that name first, or nullptr for raw bytes
        std::string expected;
    };
    // The messages fix how the layout is checked. old-meters.db has id and name, so the other
    // twelve columns are listed in schema order. In no-conclusion.db the names METERS, ID and Name
    // differ in case, yet conclusion alone is reported missing, so case does not count.
    const Case cases[] = {
        {"view.db", "CREATE TABLE t (x); CREATE VIEW meters AS SELECT * FROM t;",
         "数据库结构不符: meters 是视图，不是表" + unchanged},
        {"index-named-meters.db", "CREATE TABLE t (x); CREATE INDEX meters ON t(x);",
         "数据库结构不符: meters 是索引，不是表" + unchanged},
        {"old-meters.db", "CREATE TABLE meters (id INTEGER PRIMARY KEY, name TEXT);",
         "数据库结构不符: 表 meters 缺少列 type、model、code、precision_val、specification、department、location、"
         "cycle_days、last_calibration_date、next_calibration_date、result、conclusion" +
             unchanged},
        {"no-conclusion.db",
         "CREATE TABLE METERS (ID INTEGER PRIMARY KEY, Name, type, model, code, precision_val, specification, "
         "department, location, cycle_days, last_calibration_date, next_calibration_date, result);",
         "数据库结构不符: 表 meters 缺少列 conclusion" + unchanged},
        {"table-named-index.db", "CREATE TABLE idx_meters_code (x);",
         "数据库结构不符: idx_meters_code 不是索引" + unchanged},
        {"index-named-settings.db", "CREATE TABLE t (x); CREATE INDEX settings ON t(x);",
         "数据库结构不符: settings 是索引，不是表" + unchanged},
        {"settings-without-key.db", "CREATE TABLE settings (name TEXT, value TEXT);",
         "数据库结构不符: 表 settings 缺少列 key" + unchanged},
        {"newer.db", "PRAGMA user_version = 2; CREATE TABLE meters (id INTEGER PRIMARY KEY, name TEXT);",
         "数据库版本较新，请升级 Orvessa 后再打开"},
    };
    for (const Case& c : cases) {
        const fs::path path = dir.path / c.file;
        prepareDatabase(path, c.setup);
        // Read after the setup and before the start, so a difference later can come only from the
        // start-up.
        const std::string before = bytesOf(path);
        EXPECT_EQ(startupFailure(path), c.expected) << c.file;
        EXPECT_EQ(bytesOf(path), before) << c.file;
        // The byte comparison does not cover files beside the database, so the WAL file is looked
        // for separately.
        EXPECT_FALSE(fs::exists(path.string() + "-wal")) << c.file;
    }

    // Not a database at all, and a ledger whose table tree points at a page that does not exist.
    std::ofstream(dir.path / "garbage.db") << std::string(4096, 'G');
    const fs::path flipped = dir.path / "flipped.db";
    initDatabase(flipped, kPassword);
    std::int64_t root = 0;
    std::int64_t pageSize = 0;
    {
        Database db = Database::open(flipped.string());
        // Leaves WAL mode so that the pages are in the main file itself, where the raw edit below
        // has to find them.
        db.exec("PRAGMA journal_mode=DELETE");
        // Each name carries 100 x characters, so 3000 rows make over 300,000 bytes. That is far
        // more than one page holds, which makes the root an interior page with child pointers.
        db.exec("INSERT INTO meters (name, code) WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n "
                "WHERE i < 3000) SELECT printf('器具 %d %.100c', i, 'x'), 'C-' || i FROM n");
        // Pages are numbered from 1, so page n begins at (n - 1) * pageSize: page 2 of 4096-byte
        // pages begins at byte 4096.
        root = number(db, "SELECT rootpage FROM sqlite_master WHERE name='meters'");
        pageSize = number(db, "PRAGMA page_size");
    }
    {
        // Opening for both reading and writing keeps the existing content; output alone would
        // truncate the file.
        std::fstream file(flipped, std::ios::in | std::ios::out | std::ios::binary);
        file.seekg((root - 1) * pageSize);
        // 0x05 is the type byte of an interior table page in SQLite's format. On a leaf page,
        // bytes 8 to 11 would not be a child pointer, so the test stops.
        ASSERT_EQ(file.get(), 0x05) << "the table's root must be an interior page";
        // Its right-child pointer (bytes 8..11 of the page header) now names a page far beyond the file.
        file.seekp((root - 1) * pageSize + 8);
        // Read big-endian, the four bytes are page number 2147483647.
        file.write("\x7f\xff\xff\xff", 4);
    }
    for (const char* file : {"garbage.db", "flipped.db"}) {
        const fs::path path = dir.path / file;
        const std::string before = bytesOf(path);
        const std::string failure = startupFailure(path);
        EXPECT_EQ(failure.rfind("数据库文件已损坏: ", 0), 0u) << failure;
        // The engine's own wording stands between the prefix and this ending. The ending must name
        // the backup folder of this very database.
        EXPECT_NE(failure.find(unchanged + restore), std::string::npos) << failure;
        EXPECT_EQ(bytesOf(path), before) << file;
    }
    EXPECT_NE(startupFailure(dir.path / "garbage.db").find("file is not a database"), std::string::npos);
}

// One parent is a regular file and the other does not exist. The same message for both shows that
// the start-up does not create missing parent folders.
TEST(Startup, pathsThatCannotBeOpenedFailAtOpen) {
    TempDir dir;
    std::ofstream(dir.path / "data") << "a file, not a folder";
    const std::string cannotOpen = "数据库打开失败: unable to open database file";
    EXPECT_EQ(startupFailure(dir.path / "data" / "meter.db"), cannotOpen);
    EXPECT_EQ(startupFailure(dir.path / "missing" / "meter.db"), cannotOpen);
#ifndef _WIN32 // Windows paths are UTF-16: a name that is not UTF-8 cannot be made there
    // The byte 0xff cannot occur in valid UTF-8.
    EXPECT_EQ(startupFailure(dir.path / "meter\xff.db"), "数据库打开失败: path is not valid UTF-8");
    EXPECT_FALSE(fs::exists(dir.path / "meter\xff.db"));
#endif
    // The length 9 is passed explicitly, because a string built from the literal alone would end
    // at the NUL and become "meter".
    EXPECT_EQ(startupFailure(fs::path(std::string("meter\0.db", 9))), "数据库打开失败: path contains a NUL character");

#ifndef _WIN32            // a read-only folder on Windows is only a flag: files can still be created in it
    if (geteuid() != 0) { // permissions do not bind root
        fs::create_directories(dir.path / "locked");
        fs::permissions(dir.path / "locked", fs::perms::owner_read | fs::perms::owner_exec);
        EXPECT_EQ(startupFailure(dir.path / "locked" / "meter.db"), cannotOpen);
        // TempDir adds permissions back on its own folder, not on this subfolder.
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
    // The working directory belongs to the whole process, so it is put back before the expectation
    // and before the temporary folder is removed.
    fs::current_path(elsewhere.path);
    const fs::path fromElsewhere = dataFolder();
    fs::current_path(before);
    EXPECT_EQ(fromElsewhere, expected);
}
