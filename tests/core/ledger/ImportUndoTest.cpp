#include "core/ledger/ImportUndo.h"
#include "AnswerResult.h"
#include "SampleMeter.h"
#include "TempDir.h"
#include "core/Startup.h"
#include "core/backup/Backup.h"
#include "core/ledger/Ledger.h"
#include "core/ledger/Schema.h"
#include "core/password/Password.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <random>
#include <sstream>

using nlohmann::json;
using namespace orvessa;
namespace fs = std::filesystem;

namespace {

constexpr const char* kPassword = "246810";

// The shared sample with this suite's own dates.
MeterInput record(const std::string& code, const std::string& name = "压力表") {
    MeterInput m = orvessa::test::record(code, name);
    m.last_calibration_date = "2025-01-05";
    m.next_calibration_date = "2025-07-04";
    return m;
}

// Every row with the storage type of each value: "exactly as before" includes types and NULLs.
std::string dump(Database& db) {
    std::ostringstream out;
    Statement s = db.prepare("SELECT * FROM meters ORDER BY id");
    while (s.step()) {
        for (int i = 0; i < 14; ++i)
            out << s.columnType(i) << ':' << s.columnText(i) << '|';
        out << '\n';
    }
    return out.str();
}

std::int64_t scalar(Database& db, const char* sql) {
    Statement s = db.prepare(sql);
    EXPECT_TRUE(s.step());
    return s.columnInt64(0);
}

std::string undoError(Database& db) {
    try {
        undoLastImport(db);
    } catch (const ImportUndoError& e) {
        return e.what();
    }
    return "no error";
}

void importOrDie(Database& db, const std::vector<MeterInput>& list, const json& counts) {
    const Answer a = importMeters(db, list);
    ASSERT_TRUE(a.ok()) << a.message();
    EXPECT_EQ(resultOf(a), counts);
}

/// A ledger whose rows hold what real ledgers hold: non-standard dates, a shared code, values of other types.
struct SeededLedger {
    TempDir dir;
    fs::path dbPath = dir.path / "meter.db";
    Database db = initDatabase(dbPath, kPassword);

    SeededLedger() {
        MeterInput odd = record("A1", "旧名称");
        odd.last_calibration_date = "2024/3/5";
        odd.next_calibration_date = "明年三月";
        odd.cycle_days = -5;
        odd.conclusion = "待定";
        EXPECT_TRUE(addMeter(db, odd).ok());
        EXPECT_TRUE(addMeter(db, record("D1", "共用编号一")).ok());
        EXPECT_TRUE(addMeter(db, record("", "无编号")).ok());
        EXPECT_TRUE(addMeter(db, record("X", "共用编号二")).ok());
        db.exec("UPDATE meters SET code = 'D1' WHERE code = 'X'");
        db.exec("INSERT INTO meters (name, type, code, cycle_days, last_calibration_date, conclusion) "
                "VALUES ('他人写入', NULL, 'N1', '三十', 45000, NULL)");
    }
};

class ImportUndo : public testing::Test, protected SeededLedger {};

} // namespace

TEST_F(ImportUndo, undoRestoresExactlyWhatTheImportChanged) {
    const std::string before = dump(db);
    const std::int64_t lastId = scalar(db, "SELECT MAX(id) FROM meters");
    EXPECT_FALSE(importUndoAvailable(db));

    // Updates of a known code (A1), of a code two rows share (D1), of a row with odd types (N1); inserts of a new code
    // (Z1, then updated again by the same import) and of a record without a code.
    importOrDie(db,
                {record("A1", "新名称"), record("Z1"), record(""), record("D1", "统一"), record("Z1", "再次"),
                 record("N1"), record("A1", "第二次")},
                json::array({2, 5}));
    EXPECT_NE(dump(db), before);
    EXPECT_TRUE(importUndoAvailable(db));

    const UndoResult result = undoLastImport(db);
    EXPECT_EQ(result.removed, 2);
    EXPECT_EQ(result.restored, 4); // A1, both D1 rows, N1
    EXPECT_EQ(dump(db), before);
    EXPECT_FALSE(db.inTransaction());

    // Done once: a second undo finds nothing to take back, and the ids of the removed rows are not handed out again.
    EXPECT_EQ(undoError(db), kNothingToUndo);
    const Answer added = addMeter(db, record("NEW"));
    EXPECT_EQ(resultOf(added).get<std::int64_t>(), lastId + 3);
}

// Putting back a few rows moves their entries of the date index; putting back most of the ledger makes the index
// anew. Either way the rows are as before and the index is the schema's, holding exactly the table's dates.
TEST_F(ImportUndo, theDateIndexComesBackWhetherMovedOrRebuilt) {
    std::vector<MeterInput> more;
    for (int i = 0; i < 20; ++i) {
        more.push_back(record("M" + std::to_string(i)));
        more.back().next_calibration_date = "2026-01-" + std::to_string(10 + i);
    }
    importOrDie(db, more, json::array({20, 0}));
    const std::string before = dump(db);
    struct Case {
        const char* what;
        int changed; // of the 20 rows above
    };
    for (const Case& c : {Case{"one row of 25", 1}, Case{"every row", 20}}) {
        std::vector<MeterInput> changed(more.begin(), more.begin() + c.changed);
        for (MeterInput& m : changed)
            m.next_calibration_date = "2030-12-31";
        importOrDie(db, changed, json::array({0, c.changed}));
        EXPECT_EQ(undoLastImport(db).restored, c.changed) << c.what;
        EXPECT_EQ(dump(db), before) << c.what;
        EXPECT_TRUE(hasOwnSchema(db)) << c.what;
        Statement check = db.prepare("PRAGMA integrity_check");
        ASSERT_TRUE(check.step());
        EXPECT_EQ(check.columnText(0), "ok") << c.what;
        EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM meters INDEXED BY idx_meters_next_date "
                             "WHERE next_calibration_date BETWEEN '2026-01-10' AND '2026-01-29'"),
                  20)
            << c.what;
    }
}

TEST(ImportUndoEnds, anyChangeAfterTheImportEndsTheUndo) {
    struct Case {
        const char* what;
        std::function<void(SeededLedger&)> change;
        const char* refusal;
    };
    const Case cases[] = {
        {"an add", [](SeededLedger& t) { ASSERT_TRUE(addMeter(t.db, record("Q")).ok()); }, kUndoRefused},
        {"an edit", [](SeededLedger& t) { ASSERT_TRUE(updateMeter(t.db, 1, record("A1", "手改")).ok()); },
         kUndoRefused},
        {"a delete", [](SeededLedger& t) { ASSERT_TRUE(deleteMeter(t.db, 2).ok()); }, kUndoRefused},
        {"a restore",
         [](SeededLedger& t) {
             const Backups backups = Backups::forDatabase(t.dbPath);
             backups.restore(t.db, backups.take(t.db).name);
         },
         kUndoRefused},
        {"a write by another program",
         [](SeededLedger& t) {
             Database other = Database::open(t.dbPath.string());
             other.exec("UPDATE meters SET result = '外部修改' WHERE id = 3");
         },
         kUndoRefused},
        // The new process knows of no import at all: nothing changed, there is simply nothing to undo.
        {"a restart",
         [](SeededLedger& t) {
             t.db = Database(nullptr);
             t.db = initDatabase(t.dbPath, kPassword);
         },
         kNothingToUndo},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SeededLedger ledger;
        importOrDie(ledger.db, {record("A1", "新名称"), record("Z9")}, json::array({1, 1}));
        c.change(ledger);
        EXPECT_FALSE(importUndoAvailable(ledger.db));
        const std::string after = dump(ledger.db);
        EXPECT_EQ(undoError(ledger.db), c.refusal);
        EXPECT_EQ(dump(ledger.db), after);
    }
}

TEST(ImportUndoEnds, withoutAnImportToTakeBackNothingIsBlamedOnAChange) {
    struct Case {
        const char* what;
        std::function<void(SeededLedger&)> before;
    };
    const Case cases[] = {
        {"no import yet", [](SeededLedger&) {}},
        {"an undo already done",
         [](SeededLedger& t) {
             importOrDie(t.db, {record("A1", "新名称")}, json::array({0, 1}));
             undoLastImport(t.db);
         }},
        {"an undo already done, then an edit",
         [](SeededLedger& t) {
             importOrDie(t.db, {record("Z9")}, json::array({1, 0}));
             undoLastImport(t.db);
             ASSERT_TRUE(updateMeter(t.db, 1, record("A1", "手改")).ok());
         }},
        {"an import, a change, then a restart",
         [](SeededLedger& t) {
             importOrDie(t.db, {record("Z9")}, json::array({1, 0}));
             ASSERT_TRUE(deleteMeter(t.db, 1).ok());
             t.db = Database(nullptr);
             t.db = initDatabase(t.dbPath, kPassword);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SeededLedger ledger;
        c.before(ledger);
        const std::string now = dump(ledger.db);
        EXPECT_FALSE(importUndoAvailable(ledger.db));
        EXPECT_EQ(undoError(ledger.db), kNothingToUndo);
        EXPECT_EQ(undoError(ledger.db), kNothingToUndo) << "asking again changes nothing";
        EXPECT_EQ(dump(ledger.db), now);
    }
}

TEST_F(ImportUndo, readingAndUnrelatedWritesKeepTheUndo) {
    const std::string before = dump(db);
    importOrDie(db, {record("A1", "新名称"), record("Z9")}, json::array({1, 1}));
    QueryParams byCode;
    byCode.code = "A1";
    ASSERT_TRUE(getMeters(db, byCode).ok());
    ASSERT_TRUE(resultOf(updatePassword(db, kPassword, "135790", kPassword)).get<bool>());
    ASSERT_TRUE(updateMeter(db, 999, record("none")).ok()); // no such row: nothing changed
    ASSERT_TRUE(deleteMeter(db, 999).ok());
    Backups::forDatabase(dbPath).take(db);
    EXPECT_TRUE(importUndoAvailable(db));
    undoLastImport(db);
    EXPECT_EQ(dump(db), before);
    EXPECT_TRUE(verifyPassword(db, "135790", kPassword)) << "the undo touches the ledger only";
}

TEST_F(ImportUndo, anotherImportReplacesTheUndo) {
    importOrDie(db, {record("A1", "第一次"), record("Z1")}, json::array({1, 1}));
    const std::string afterFirst = dump(db);
    importOrDie(db, {record("A1", "第二次"), record("Z1", "第二次"), record("Z2")}, json::array({1, 2}));
    const UndoResult result = undoLastImport(db);
    EXPECT_EQ(result.removed, 1);
    EXPECT_EQ(result.restored, 2);
    EXPECT_EQ(dump(db), afterFirst);
    EXPECT_EQ(undoError(db), kNothingToUndo);
}

TEST_F(ImportUndo, importStoppedByAFailingRecordUndoesWhatItCommitted) {
    const std::string before = dump(db);
    db.exec("CREATE TRIGGER refuse BEFORE INSERT ON meters WHEN NEW.name = 'bad' "
            "BEGIN SELECT RAISE(ABORT, 'refused by trigger'); END;");
    const Answer a = importMeters(db, {record("A1", "新名称"), record("Z1"), record("Z2", "bad"), record("Z3")});
    EXPECT_EQ(a.message(), "导入失败: refused by trigger");
    const UndoResult result = undoLastImport(db);
    EXPECT_EQ(result.removed, 1);
    EXPECT_EQ(result.restored, 1);
    EXPECT_EQ(dump(db), before);
}

TEST_F(ImportUndo, importThatTheEngineRolledBackKeepsTheEarlierUndo) {
    const std::string before = dump(db);
    importOrDie(db, {record("A1", "新名称"), record("Z1")}, json::array({1, 1}));
    const std::string afterFirst = dump(db);
    // RAISE(ROLLBACK) ends the whole transaction, as a full disk does: the ledger is as after the first import.
    db.exec("CREATE TEMP TRIGGER undone BEFORE INSERT ON main.meters WHEN NEW.name = 'bad' "
            "BEGIN SELECT RAISE(ROLLBACK, 'rolled back'); END;");
    const Answer a = importMeters(db, {record("A1", "又改"), record("Z5", "bad")});
    EXPECT_EQ(a.message(), "导入失败: rolled back（本次导入的记录均已撤销）");
    EXPECT_EQ(dump(db), afterFirst);
    db.exec("DROP TRIGGER temp.undone");
    EXPECT_TRUE(importUndoAvailable(db));
    undoLastImport(db);
    EXPECT_EQ(dump(db), before);
}

TEST_F(ImportUndo, failingUndoChangesNothingAndCanBeRetried) {
    const std::string before = dump(db);
    importOrDie(db, {record("A1", "新名称"), record("Z1")}, json::array({1, 1}));
    const std::string imported = dump(db);
    Database other = Database::open(dbPath.string());
    other.exec("BEGIN IMMEDIATE");
    sqlite3_busy_timeout(db.handle(), 20);
    EXPECT_EQ(undoError(db), "撤销失败: database is locked");
    other.exec("ROLLBACK");
    sqlite3_busy_timeout(db.handle(), 5000);
    EXPECT_EQ(dump(db), imported);
    undoLastImport(db);
    EXPECT_EQ(dump(db), before);
}

TEST_F(ImportUndo, importWhoseRecordCannotBeKeptRunsWithoutUndo) {
    importOrDie(db, {record("A1", "第一次")}, json::array({0, 1}));
    // Keeping the previous values fails from now on (as a full temporary store would).
    db.exec("CREATE TEMP TRIGGER no_room BEFORE INSERT ON orvessa_undo_rows BEGIN SELECT RAISE(ABORT, 'full'); END;");
    importOrDie(db, {record("Z1"), record("A1", "第二次")}, json::array({1, 1}));
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM meters WHERE name = '第二次'"), 1);
    EXPECT_FALSE(importUndoAvailable(db));
    const std::string after = dump(db);
    EXPECT_EQ(undoError(db), kNothingToUndo);
    EXPECT_EQ(dump(db), after);
}

// When the undo cannot be offered at the end of an import, none of its set-up stays behind either: no trigger keeps
// firing on later edits, and the import itself is kept.
TEST_F(ImportUndo, importWhoseUndoCannotBeOfferedLeavesNoTriggers) {
    importOrDie(db, {record("Z1")}, json::array({1, 0}));
    db.exec("CREATE TEMP TRIGGER no_state BEFORE INSERT ON orvessa_undo_state BEGIN SELECT RAISE(ABORT, 'full'); END;");
    importOrDie(db, {record("Z2")}, json::array({1, 0}));
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM meters WHERE code = 'Z2'"), 1);
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM sqlite_temp_master WHERE name LIKE 'orvessa_undo_end_%'"), 0);
    EXPECT_FALSE(importUndoAvailable(db));
    EXPECT_EQ(undoError(db), kNothingToUndo);
}

// ---- an import that adds calibration records ----

namespace {

// The calibration records with the storage type of each value.
std::string dumpRecords(Database& db) {
    std::ostringstream out;
    Statement s = db.prepare("SELECT * FROM calibrations ORDER BY id");
    while (s.step()) {
        for (int i = 0; i < 12; ++i)
            out << s.columnType(i) << ':' << s.columnText(i) << '|';
        out << '\n';
    }
    return out.str();
}

// What a workbook's records do to the ledger (calibration/ lies above this folder): a record for the newest
// instrument of a code, which then follows it.
void addRecord(Database& db, ImportUndoRecorder& undo, const std::string& code, const std::string& date) {
    Statement meter = db.prepare("SELECT id FROM meters WHERE code = ?1 ORDER BY id DESC LIMIT 1");
    meter.bind(1, code);
    ASSERT_TRUE(meter.step()) << code;
    const std::int64_t id = meter.columnInt64(0);
    undo.beforeChange(id);
    Statement insert = db.prepare("INSERT INTO calibrations (meter_id, date, kind, conclusion, next_date, entered_at) "
                                  "VALUES (?1, ?2, '检定', '不合格', '2030-01-01', 't')");
    insert.bind(1, id);
    insert.bind(2, date);
    insert.step();
    Statement follow = db.prepare("UPDATE meters SET last_calibration_date = ?2, conclusion = '不合格' WHERE id = ?1");
    follow.bind(1, id);
    follow.bind(2, date);
    follow.step();
}

void importWithRecords(Database& db) {
    const Answer a = importMeters(db, {record("A1", "新名称"), record("Z1")}, {}, [&](ImportUndoRecorder& undo) {
        addRecord(db, undo, "A1", "2025-03-01");
        addRecord(db, undo, "Z1", "2025-03-02"); // an instrument of this import
        addRecord(db, undo, "D1", "2025-03-03"); // the newer of two rows of one code
        addRecord(db, undo, "D1", "2025-03-04");
        return true;
    });
    ASSERT_TRUE(a.ok()) << a.message();
}

} // namespace

TEST_F(ImportUndo, undoTakesBackTheCalibrationRecordsOfTheImport) {
    db.exec("INSERT INTO calibrations (meter_id, date, kind, conclusion) VALUES (1, '2024-01-01', '检定', '合格')");
    const std::string before = dump(db);
    const std::string recordsBefore = dumpRecords(db);
    importWithRecords(db);
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM calibrations"), 5);
    EXPECT_TRUE(importUndoAvailable(db));

    const UndoResult result = undoLastImport(db);
    EXPECT_EQ(result.calibrationsRemoved, 4);
    EXPECT_EQ(result.removed, 1);  // Z1
    EXPECT_EQ(result.restored, 2); // A1 (by the import and by its record), the newer D1 (by its records)
    EXPECT_EQ(dump(db), before);
    EXPECT_EQ(dumpRecords(db), recordsBefore);
}

// Taking the import's records back after the records changed would lose that change: a certificate attached to one
// of them, a record added, edited or removed since.
TEST(ImportUndoEnds, aChangeOfTheRecordsAfterTheImportEndsTheUndo) {
    const char* changes[] = {
        "INSERT INTO calibrations (meter_id, date, kind, conclusion) VALUES (2, '2025-04-01', '检定', '合格')",
        "UPDATE calibrations SET note = '改' WHERE id = (SELECT MAX(id) FROM calibrations)",
        "DELETE FROM calibrations WHERE id = (SELECT MAX(id) FROM calibrations)",
        "INSERT INTO certificate_files (calibration_id, name, size, sha256) "
        "SELECT MAX(id), 'a.pdf', 1, 'x' FROM calibrations",
    };
    for (const char* change : changes) {
        SCOPED_TRACE(change);
        SeededLedger ledger;
        importWithRecords(ledger.db);
        ledger.db.exec(change);
        EXPECT_FALSE(importUndoAvailable(ledger.db));
        EXPECT_EQ(undoError(ledger.db), kUndoRefused);
    }
}
