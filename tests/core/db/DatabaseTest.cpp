/*
 * Checks the SQLite wrapper: nested transactions, read-only opening, typed binding, copying a
 * database and closing it. The transaction tests share one pattern, in which guards open and leave
 * scope in a chosen order and the rows left in table t show what was kept. Most tests use an
 * in-memory database, while those that reopen a database or read a copy use files in a temporary
 * folder.
 */
#include "core/db/Database.h"
#include "TempDir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>

using namespace orvessa;
namespace fs = std::filesystem;

namespace {

// Column x has no type and so no affinity, which means values stay as they were inserted. An
// in-memory database belongs to its connection and starts empty in each test.
Database memoryWithTable() {
    Database db = Database::open(":memory:");
    db.exec("CREATE TABLE t (x)");
    return db;
}

// The inner SELECT sorts the rows before they are joined, so the result doesn't depend on
// insertion order. For an empty table group_concat gives NULL, which the tests expect to read as
// an empty text.
std::string values(Database& db, const char* sql = "SELECT group_concat(x, ',') FROM (SELECT x FROM t ORDER BY x)") {
    Statement s = db.prepare(sql);
    EXPECT_TRUE(s.step());
    return s.columnText(0);
}

// Returns a text in both cases, so a missing error shows up in the comparison as "no error".
std::string errorOf(Database& db, const char* sql) {
    try {
        db.exec(sql);
    } catch (const Error& e) {
        return e.what();
    }
    return "no error";
}

} // namespace

TEST(Database, transactionRollsBackWhenLeftWithoutCommit) {
    Database db = memoryWithTable();
    {
        Transaction t(db);
        db.exec("INSERT INTO t VALUES (1)");
    }
    EXPECT_FALSE(db.inTransaction());
    EXPECT_EQ(values(db), "");
}

TEST(Database, nestedTransactionUndoesOnlyItsOwnPart) {
    Database db = memoryWithTable();
    Transaction outer(db);
    db.exec("INSERT INTO t VALUES (1)");
    {
        Transaction inner(db);
        db.exec("INSERT INTO t VALUES (2)");
    }
    // The inner guard left without commit and took only row 2 with it; row 1 and the outer
    // transaction are still there.
    EXPECT_TRUE(db.inTransaction());
    db.exec("INSERT INTO t VALUES (3)");
    outer.commit();
    EXPECT_FALSE(db.inTransaction());
    EXPECT_EQ(values(db), "1,3");
}

TEST(Database, nestedCommitGoesWithTheOuterTransaction) {
    Database db = memoryWithTable();
    {
        Transaction outer(db);
        Transaction inner(db);
        db.exec("INSERT INTO t VALUES (1)");
        inner.commit();
        EXPECT_TRUE(db.inTransaction());
        // The same connection sees the row before the outer commit. The inner commit made nothing
        // permanent, as the check after the block shows.
        EXPECT_EQ(values(db), "1");
    }
    EXPECT_EQ(values(db), "");
}

TEST(Database, nestedLevelsEndInnermostFirst) {
    Database db = memoryWithTable();
    Transaction outer(db);
    {
        Transaction middle(db);
        db.exec("INSERT INTO t VALUES (1)");
        {
            Transaction inner(db);
            db.exec("INSERT INTO t VALUES (2)");
        }
        // By now the innermost guard has undone row 2, so this commit passes on row 1 alone.
        middle.commit();
    }
    outer.commit();
    EXPECT_EQ(values(db), "1");
}

// The engine may end the whole transaction itself; the guards must then leave the connection alone.
TEST(Database, guardsAfterTheEngineRolledBackDoNothing) {
    Database db = memoryWithTable();
    // RAISE(ROLLBACK) ends the whole transaction with all its nested levels, while both guards
    // below are still alive and will be destroyed later.
    db.exec("CREATE TRIGGER stop BEFORE INSERT ON t WHEN NEW.x = 9 BEGIN SELECT RAISE(ROLLBACK, 'stopped'); END;");
    {
        Transaction outer(db);
        db.exec("INSERT INTO t VALUES (1)");
        Transaction inner(db);
        EXPECT_EQ(errorOf(db, "INSERT INTO t VALUES (9)"), "stopped");
        EXPECT_FALSE(db.inTransaction());
    }
    EXPECT_EQ(values(db), "");
    // Works without a transaction of its own, which shows that the guards left the connection
    // usable.
    db.exec("INSERT INTO t VALUES (2)");
    EXPECT_EQ(values(db), "2");
}

TEST(Database, readOnlyOpenRefusesWritesAndMissingFiles) {
    TempDir dir;
    const std::string path = (dir.path / "ledger.db").string();
    EXPECT_THROW(Database::open(path, OpenMode::ReadOnly), Error);
    EXPECT_FALSE(fs::exists(path));

    // The temporary connection closes at the end of this statement, before the reader opens the
    // file.
    Database::open(path).exec("CREATE TABLE t (x); INSERT INTO t VALUES (1)");
    Database reader = Database::open(path, OpenMode::ReadOnly);
    EXPECT_EQ(values(reader), "1");
    try {
        reader.exec("INSERT INTO t VALUES (2)");
        FAIL() << "a read-only connection wrote";
    } catch (const Error& e) {
        // SQLite keeps the primary result code in the low 8 bits. The mask drops the extended
        // part, so any read-only variant matches.
        EXPECT_EQ(e.sqliteCode() & 0xff, SQLITE_READONLY);
        EXPECT_STREQ(e.what(), "attempt to write a readonly database");
    }
}

TEST(Database, bindColumnKeepsEachValueAsStored) {
    Database db = Database::open(":memory:");
    // Both columns are untyped, so '7' stays text; with an INTEGER column SQLite would convert it
    // to a number.
    db.exec("CREATE TABLE src (v); CREATE TABLE dst (v);"
            "INSERT INTO src VALUES (42), (2.5), ('7'), (x'00ff'), (NULL), ('')");
    Statement select = db.prepare("SELECT v FROM src ORDER BY rowid");
    Statement insert = db.prepare("INSERT INTO dst VALUES (?1)");
    while (select.step()) {
        insert.bindColumn(1, select, 0);
        // The insert must be reset after each step, because SQLite refuses new bindings on a
        // statement that is still running.
        insert.step();
        insert.reset();
    }
    EXPECT_EQ(values(db, "SELECT group_concat(typeof(v) || ':' || quote(v), ' ') FROM dst"),
              "integer:42 real:2.5 text:'7' blob:X'00FF' null:NULL text:''");
}

TEST(Database, clearBindingsLeavesNullAndResetKeepsBindings) {
    Database db = Database::open(":memory:");
    Statement s = db.prepare("SELECT ?1 IS NULL, ?2");
    s.bind(1, std::int64_t{5});
    s.bind(2, std::string_view("kept"));
    ASSERT_TRUE(s.step());
    EXPECT_EQ(s.columnInt64(0), 0);
    // A reset makes the statement ready to run again but leaves its bindings, so "kept" is read
    // once more in the second run.
    s.reset();
    ASSERT_TRUE(s.step());
    EXPECT_EQ(s.columnText(1), "kept");
    s.reset();
    s.clearBindings();
    ASSERT_TRUE(s.step());
    EXPECT_EQ(s.columnInt64(0), 1);
    EXPECT_EQ(s.columnType(1), SQLITE_NULL);
}

TEST(Database, copyIntoWritesAWholeCopyThatOutlivesTheSource) {
    TempDir dir;
    const fs::path copy = dir.path / "copy.db";
    {
        Database source = Database::open((dir.path / "live.db").string());
        // In WAL mode new rows may still be in the log beside live.db, so copying that one file
        // could miss them. The copy has to hold both rows by itself.
        source.exec("PRAGMA journal_mode=WAL; CREATE TABLE t (x); INSERT INTO t VALUES (1), (2)");
        Database target = source.openOnSameVfs(copy.string());
        source.copyInto(target);
        target.close();
    }
    fs::remove(dir.path / "live.db");
    Database reader = Database::open(copy.string(), OpenMode::ReadOnly);
    EXPECT_EQ(values(reader), "1,2");
}

TEST(Database, closeReportsAStatementStillOpen) {
    Database db = memoryWithTable();
    Statement open = db.prepare("SELECT x FROM t");
    // SQLite refuses to close a connection that has unfinalized statements. Being declared later,
    // the statement is destroyed before db.
    EXPECT_THROW(db.close(), Error);
    // The statement is finalized after the failed close: the engine then frees the connection.
}
