/*
 * Drives the ledger's writes against fresh SQLite databases, in memory or in a temporary folder,
 * and checks the rows they leave in change_log. Writes go through the ledger's functions, and the
 * rows come back by plain SQL as joined strings or through the paged query. The tests that check
 * the hash chain do so with verifyChangeLog, also after rows are tampered with, after undo and
 * restore, and after a schema upgrade. Where log ids or times must be exact, rows are inserted by
 * SQL instead. Expected ids follow from the order of the writes, so an added or moved write shifts
 * the numbers after it.
 */
#include "core/ledger/ChangeLog.h"

#include "../AnswerResult.h"
#include "../SampleMeter.h"
#include "../TempDir.h"
#include "core/Startup.h"
#include "core/backup/Backup.h"
#include "core/calibration/Calibrations.h"
#include "core/ledger/ImportUndo.h"
#include "core/ledger/Ledger.h"
#include "core/ledger/MeterStates.h"
#include "core/ledger/Schema.h"
#include "core/ledger/UserSettings.h"
#include "core/password/Password.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <string>
#include <vector>

using namespace orvessa;
namespace fs = std::filesystem;

namespace {

constexpr const char* kPassword = "246810";

// One row without its time and hash: action|code|field|old|new|detail.
std::vector<std::string> logRows(Database& db, std::int64_t afterId = 0) {
    std::vector<std::string> rows;
    // The lower bound is exclusive: pass the last id seen before a write to get just the rows it
    // added. The order by id makes the result comparable as a list.
    Statement s = db.prepare("SELECT action, code, field, old, new, detail FROM change_log WHERE id > ?1 ORDER BY id");
    s.bind(1, afterId);
    while (s.step()) {
        std::string row;
        // Six columns give five bars, and empty columns still keep theirs: a row with an action
        // alone reads "修改密码|||||".
        for (int c = 0; c < 6; ++c)
            row += (c ? "|" : "") + s.columnText(c);
        rows.push_back(row);
    }
    return rows;
}

std::int64_t lastLogId(Database& db) {
    // MAX over an empty log is NULL; COALESCE turns it into 0, which as a lower bound selects the
    // whole log.
    Statement s = db.prepare("SELECT COALESCE(MAX(id), 0) FROM change_log");
    s.step();
    return s.columnInt64(0);
}

nlohmann::json verify(Database& db) {
    // An intact log gives ok and the number of rows; a broken one gives ok false, brokenAt and a
    // reason.
    return resultOf(verifyChangeLog(db));
}

} // namespace

TEST(ChangeLog, eachWriteLeavesItsRows) {
    Database db = initDatabase(":memory:", kPassword);
    MeterInput a = test::record("A-1", "压力表");
    const std::int64_t id = resultOf(addMeter(db, a)).get<std::int64_t>();
    // Long enough that a log which shortened its values would fail the exact comparison.
    const std::string longText(5000, 'x');
    struct Case {
        const char* what;
        std::function<void()> write;
        std::vector<std::string> rows;
    };
    MeterInput edited = a;
    edited.name = "压力表\n第二行";
    edited.result = longText;
    edited.cycle_days = 365;
    // The cases share one meter and run in order, each building on the last. The second finds
    // nothing to change because the first already stored the same values, and the calibration case
    // sees the 365-day cycle set there: 2026-03-01 plus 365 days is 2027-03-01.
    const Case cases[] = {
        {"an edit: one row per changed field, old and new exact",
         [&] { ASSERT_TRUE(updateMeter(db, id, edited).ok()); },
         {"修改|A-1|名称|压力表|压力表\n第二行|", "修改|A-1|校准周期|180|365|",
          "修改|A-1|结果|正常|" + longText + "|"}},
        {"an edit that changes nothing", [&] { ASSERT_TRUE(updateMeter(db, id, edited).ok()); }, {}},
        {"a state",
         [&] { ASSERT_TRUE(setMeterState(db, id, "封存", "送修", "2026-12-17").ok()); },
         {"状态变更|A-1|状态|在用|封存|送修"}},
        {"a setting",
         [&] { ASSERT_TRUE(setSetting(db, "due_window_days", "15").ok()); },
         {"设置变更||due_window_days||15|"}},
        {"the password, never a value",
         [&] { ASSERT_EQ(resultOf(updatePassword(db, kPassword, "135790", kPassword)), true); },
         {"修改密码|||||"}},
        {"a calibration record and the fields it changed",
         [&] {
             // The organisation and the result are left unset. They show as blanks in the detail,
             // and the blank result replaces the long text on the meter, which is logged as a
             // change too.
             CalibrationInput in;
             in.date = "2026-03-01";
             in.kind = "检定";
             in.conclusion = "不合格";
             in.certificateNo = "JD-1";
             ASSERT_TRUE(addCalibration(db, id, in, "2026-12-17", "2026-12-17 08:00:00+08:00").ok());
         },
         {"新增校准记录|A-1||||日期 2026-03-01，类型 检定，机构 ，证书编号 JD-1，结果 ，结论 不合格，下次校准 "
          "2027-03-01",
          "修改|A-1|上次校准|2024-01-05|2026-03-01|新增校准记录", "修改|A-1|待校准|2024-07-03|2027-03-01|新增校准记录",
          "修改|A-1|结果|" + longText + "||新增校准记录", "修改|A-1|结论|合格|不合格|新增校准记录"}},
    };
    for (const Case& c : cases) {
        const std::int64_t before = lastLogId(db);
        // A failed ASSERT inside the lambda returns from the lambda alone, so the comparison below
        // still runs and names the case.
        c.write();
        EXPECT_EQ(logRows(db, before), c.rows) << c.what;
    }
    // Deleting keeps every field as it was.
    const std::int64_t before = lastLogId(db);
    ASSERT_TRUE(deleteMeter(db, id).ok());
    const std::vector<std::string> removed = logRows(db, before);
    ASSERT_EQ(removed.size(), 1U);
    // A deletion puts its list of fields, one per line, in the old column. The name itself holds a
    // line break, so the first line ends after its first half.
    EXPECT_EQ(removed[0].substr(0, removed[0].find('\n')), "删除|A-1||名称: 压力表");
    // The bar right after the value shows that the conclusion is the last field listed, since it
    // closes the old column.
    EXPECT_NE(removed[0].find("结论: 不合格|"), std::string::npos) << removed[0];
    EXPECT_EQ(verify(db)["ok"], true);
}

TEST(ChangeLog, aBrokenChainIsReportedAtTheRowWhereItBreaks) {
    struct Case {
        const char* what;
        const char* sql;
        std::int64_t brokenAt;
        // Differs from brokenAt only when the last row is deleted: at first the missing row 5 is
        // named, then row 6, the next one written, which does not follow on from row 4.
        std::int64_t afterNextWrite; // a gap at the end is named by the row written after it
    };
    // Rows 1..5: five added instruments.
    const Case cases[] = {
        {"a value changed", "UPDATE change_log SET new = replace(new, 'B-', 'X-') WHERE id = 2", 2, 2},
        {"a row deleted", "DELETE FROM change_log WHERE id = 3", 4, 4},
        {"a row inserted", "INSERT INTO change_log (id, time, action, hash) VALUES (10, 't', '新增', 'x')", 10, 10},
        {"the last row deleted", "DELETE FROM change_log WHERE id = 5", 5, 6},
        {"a hash recomputed badly", "UPDATE change_log SET hash = lower(hex(randomblob(32))) WHERE id = 1", 1, 1},
    };
    for (const Case& c : cases) {
        // Each case needs its own database, because a break stays in the log for good.
        Database db = initDatabase(":memory:", kPassword);
        for (const char* code : {"A-1", "B-2", "C-3", "D-4", "E-5"})
            ASSERT_TRUE(addMeter(db, test::record(code)).ok());
        ASSERT_EQ(verify(db), (nlohmann::json{{"ok", true}, {"rows", 5}})) << c.what;
        db.exec(c.sql);
        const nlohmann::json result = verify(db);
        EXPECT_EQ(result["ok"], false) << c.what;
        EXPECT_EQ(result["brokenAt"], c.brokenAt) << c.what << result.dump();
        // Only the presence of a reason is checked, so its wording may change freely.
        EXPECT_FALSE(result["reason"].get<std::string>().empty()) << c.what;
        // Nothing repairs it: later writes chain on, and the break stays where it was.
        ASSERT_TRUE(addMeter(db, test::record("F-6")).ok());
        EXPECT_EQ(verify(db)["brokenAt"], c.afterNextWrite) << c.what;
    }
}

TEST(ChangeLog, theLogOutlivesUndoAndRestore) {
    TempDir dir;
    Database db = initDatabase(dir.path / "meter.db", kPassword);
    ASSERT_TRUE(addMeter(db, test::record("A-1")).ok());
    const Backups backups(dir.path / "backups");
    const SnapshotInfo snapshot = backups.take(db);

    MeterInput changed = test::record("A-1", "改名");
    ASSERT_TRUE(importMeters(db, {changed, test::record("N-2")}, {}, {}, "台账.xlsx").ok());
    // Row 1 is the first addMeter, so reading after id 1 starts with the import: a summary row,
    // then one row for the changed name and one for the new meter, whose fields stand in the new
    // column.
    const std::vector<std::string> imported = logRows(db, 1);
    ASSERT_EQ(imported.size(), 3U);
    EXPECT_EQ(imported[0], "导入|||||文件 台账.xlsx：新增 1 条，更新 1 条");
    EXPECT_EQ(imported[1], "修改|A-1|名称|压力表|改名|导入");
    EXPECT_EQ(imported[2].substr(0, imported[2].find('\n')), "新增|N-2|||名称: 压力表");

    undoLastImport(db);
    std::vector<std::string> rows = logRows(db, 1);
    ASSERT_EQ(rows.size(), 4U); // the import's rows stay
    EXPECT_EQ(rows[3], "撤销导入|||||删除新增的 1 条，恢复更新前的 1 条");

    ASSERT_TRUE(addMeter(db, test::record("B-3")).ok());
    // The snapshot was taken when the ledger held one meter and the log one row. The meters go
    // back to that point while the log keeps growing.
    const RestoreResult restored = backups.restore(db, snapshot.name);
    rows = logRows(db, 1);
    ASSERT_EQ(rows.size(), 6U); // every row written after the snapshot is still there
    EXPECT_EQ(rows[4].rfind("新增|B-3|", 0), 0U) << rows[4];
    EXPECT_EQ(rows[5],
              "恢复备份|||||" + snapshot.name + "（1 条记录，恢复前的台账已备份为 " + restored.safetySnapshot + "）");
    // Seven rows: the first add, three from the import, then the undo, the second add and the
    // restore. The chain holds across all of them.
    EXPECT_EQ(verify(db), (nlohmann::json{{"ok", true}, {"rows", 7}}));
}

TEST(ChangeLog, anImportLogsWhatItChangedAsStoredValuesReadAcrossItsBatches) {
    Database db = initDatabase(":memory:", kPassword);
    std::vector<MeterInput> list;
    for (int i = 0; i < 150; ++i)
        list.push_back(test::record("K-" + std::to_string(i)));
    ASSERT_TRUE(importMeters(db, list).ok());
    // Stored by another tool in another type or form: the same value as the log reads it is no change.
    db.exec("UPDATE meters SET cycle_days = '180', model = CAST('Y-100' AS BLOB) WHERE code = 'K-0'");
    db.exec("UPDATE meters SET location = CAST(X'31FF' AS TEXT) WHERE code = 'K-1'"); // not UTF-8
    for (int i = 0; i < 150; ++i) {
        // The first 100 meters get a new cycle and the even ones a new conclusion. Odd ones from
        // 101 on stay as they are: they add no row of their own, yet the summary still counts them
        // among the 150 updated.
        list[static_cast<std::size_t>(i)].cycle_days = i < 100 ? 365 : 180;
        list[static_cast<std::size_t>(i)].conclusion = i % 2 ? "合格" : "停用";
    }
    list[1].location = "2号库";
    const std::int64_t before = lastLogId(db);
    ASSERT_TRUE(importMeters(db, list).ok());
    const std::vector<std::string> rows = logRows(db, before);
    std::vector<std::string> expected = {"导入|||||新增 0 条，更新 150 条"};
    for (int i = 0; i < 150; ++i) {
        const std::string code = "K-" + std::to_string(i);
        // The byte FF cannot occur in UTF-8, so the log shows it as U+FFFD, written here as its
        // three bytes EF BF BD.
        if (i == 1) expected.push_back("修改|K-1|位置|1\xef\xbf\xbd|2号库|导入"); // fields in their order
        // K-0 is expected to have this row as well, with 180 as its old value although it is
        // stored as text, and no row for its model stored as a blob.
        if (i < 100) expected.push_back("修改|" + code + "|校准周期|180|365|导入");
        if (i % 2 == 0) expected.push_back("修改|" + code + "|结论|合格|停用|导入");
    }
    EXPECT_EQ(rows.size(), expected.size());
    EXPECT_EQ(rows, expected);
    // Ids run from 1 without gaps, so the last id equals the number of rows.
    EXPECT_EQ(verify(db), (nlohmann::json{{"ok", true}, {"rows", lastLogId(db)}}));
}

TEST(ChangeLog, pagesAreNewestFirstAndFiltered) {
    Database db = initDatabase(":memory:", kPassword);
    for (int i = 0; i < 7; ++i)
        ASSERT_TRUE(addMeter(db, test::record("C-" + std::to_string(i))).ok());
    // Meter 1 is C-0, the first one added. This write becomes log row 8, so a search for C-0 finds
    // rows 8 and 1.
    ASSERT_TRUE(setMeterState(db, 1, "报废", "", "2026-12-17").ok());
    const auto page = [&](nlohmann::json params) { return resultOf(getChangeLog(db, readLogQuery(params))); };
    const auto ids = [](const nlohmann::json& p) {
        std::vector<std::int64_t> out;
        for (const auto& row : p["data"])
            out.push_back(row["id"].get<std::int64_t>());
        return out;
    };
    EXPECT_EQ(ids(page({{"pageSize", 3}})), (std::vector<std::int64_t>{8, 7, 6}));
    // Eight rows in pages of three are 8 7 6, 5 4 3 and 2 1, so the third page is short.
    EXPECT_EQ(ids(page({{"pageSize", 3}, {"page", 3}})), (std::vector<std::int64_t>{2, 1}));
    EXPECT_EQ(page({{"pageSize", 3}})["total"], 8);
    EXPECT_EQ(ids(page({{"code", "C-0"}})), (std::vector<std::int64_t>{8, 1}));
    EXPECT_EQ(ids(page({{"action", "状态变更"}})), (std::vector<std::int64_t>{8}));
    EXPECT_EQ(page({{"action", "状态变更"}})["data"][0]["meterId"], 1);
    EXPECT_EQ(page({{"from", "2999-01-01"}})["total"], 0);
    EXPECT_EQ(page({{"to", "2000-01-01"}})["total"], 0);
    // The largest 64-bit page number must give an empty page; an offset that overflowed while
    // being computed could land on real rows.
    EXPECT_EQ(page({{"page", 9223372036854775807LL}})["data"].size(), 0U);
    // A code that is not a string is refused while the query is read, before the database is
    // asked.
    EXPECT_THROW(readLogQuery({{"code", 1}}), Error);
}

// The index by code is kept per span of 65,536 ids: a code is found in every span, and through the index.
TEST(ChangeLog, aCodeIsFoundInEverySpanOfTheLog) {
    Database db = initDatabase(":memory:", kPassword);
    // 65535 and 65536 lie on either side of a span boundary, and the later ids leave many spans
    // empty between them.
    const std::int64_t placed[] = {1, 65535, 65536, 200000, 1 << 20, 4000000000};
    for (const std::int64_t id : placed)
        for (const char* code : {"X-1", "Y-2"}) {
            Statement insert = db.prepare("INSERT INTO change_log (id, time, action, code, hash) VALUES "
                                          "(?1, '2026-12-18 09:00:00+08:00', '修改', ?2, '')");
            // Y-2 sits two ids above X-1, not one: 65535 + 1 would collide with the X-1 row at
            // 65536.
            insert.bind(1, code[0] == 'X' ? id : id + 2);
            insert.bindNoCopy(2, code);
            insert.step();
        }
    const auto found = [&](nlohmann::json params) {
        const nlohmann::json page = resultOf(getChangeLog(db, readLogQuery(params)));
        std::vector<std::int64_t> out;
        for (const auto& row : page["data"])
            out.push_back(row["id"].get<std::int64_t>());
        // The total goes last in the list, so one comparison covers both the page's ids and the
        // count over all pages.
        out.push_back(page["total"].get<std::int64_t>());
        return out;
    };
    EXPECT_EQ(found({{"code", "X-1"}, {"pageSize", 4}}),
              (std::vector<std::int64_t>{4000000000, 1 << 20, 200000, 65536, 6}));
    EXPECT_EQ(found({{"code", "X-1"}, {"pageSize", 4}, {"page", 2}}), (std::vector<std::int64_t>{65535, 1, 6}));
    // The rows are stamped 09:00 on the 18th, so the end date has to include that whole day.
    EXPECT_EQ(found({{"code", "Y-2"}, {"to", "2026-12-18"}, {"pageSize", 2}}),
              (std::vector<std::int64_t>{4000000002, (1 << 20) + 2, 6}));
    EXPECT_EQ(found({{"code", "Z-3"}}), (std::vector<std::int64_t>{0}));
    MatchingLogRows rows(db, readLogQuery({{"code", "X-1"}}));
    LogRow row;
    std::int64_t exported = 0;
    while (rows.next(row))
        exported += row.code == "X-1";
    EXPECT_EQ(exported, 6);

    // logCodeSpans returns a condition to be joined with AND. Counting needs no column outside the
    // index, which is what lets SQLite use it as a covering one. Column 3 of the plan is its
    // readable text.
    Statement plan =
        db.prepare("EXPLAIN QUERY PLAN SELECT COUNT(*) FROM change_log WHERE code = 'X-1' AND " + logCodeSpans(db));
    std::string steps;
    while (plan.step())
        steps += plan.columnText(3) + "\n";
    EXPECT_NE(steps.find("USING COVERING INDEX idx_change_log_span_code"), std::string::npos) << steps;

    // An id that another tool put at the end of the range: too many spans to look into, so the log is read whole.
    db.exec(
        "INSERT INTO change_log (id, time, action, code, hash) VALUES (9223372036854775807, 't', '修改', 'X-1', '')");
    EXPECT_EQ(logCodeSpans(db), "");
    EXPECT_EQ(found({{"code", "X-1"}, {"pageSize", 2}}),
              (std::vector<std::int64_t>{9223372036854775807, 4000000000, 7}));
}

// A file whose log was indexed by code alone gets the index by spans, after a snapshot, with its log as it was.
TEST(ChangeLog, aVersion3LedgerIsUpgradedWithItsLogIntact) {
    TempDir dir;
    const fs::path path = dir.path / "meter.db";
    {
        // The inner scope closes this database before the file is opened again. The SQL below puts
        // the old index and version number back, so that the second initDatabase has an upgrade to
        // do.
        Database db = initDatabase(path, kPassword);
        ASSERT_TRUE(addMeter(db, test::record("A-1")).ok());
        ASSERT_TRUE(updateMeter(db, 1, test::record("A-1", "改名")).ok());
        db.exec("DROP INDEX idx_change_log_span_code; CREATE INDEX idx_change_log_code ON change_log(code); "
                "PRAGMA user_version = 3");
    }
    Database db = initDatabase(path, kPassword);
    EXPECT_EQ(schemaVersion(db), kSchemaVersion);
    EXPECT_TRUE(hasOwnSchema(db));
    // All index names are joined into one text, so an old index left behind would show up in the
    // comparison.
    Statement indexes = db.prepare("SELECT group_concat(name) FROM sqlite_master WHERE tbl_name = 'change_log' AND "
                                   "type = 'index'");
    ASSERT_TRUE(indexes.step());
    EXPECT_EQ(indexes.columnText(0), "idx_change_log_span_code");
    EXPECT_EQ(verify(db), (nlohmann::json{{"ok", true}, {"rows", 2}}));
    EXPECT_EQ(resultOf(getChangeLog(db, readLogQuery({{"code", "A-1"}})))["total"], 2);
    // The single entry is the snapshot made by the upgrade; creating the new file above left none.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path / "backups"), fs::directory_iterator()), 1);
}

// A search by code steps through its own rows, not through the whole log: counted in the engine's steps.
TEST(ChangeLog, aSearchByCodeDoesNotReadTheWholeLog) {
    Database db = initDatabase(":memory:", kPassword);
    // One statement fills the log. The codes repeat every 1000 ids, so C42 has 300 rows, the
    // newest with id 299042.
    db.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300000) "
        "INSERT INTO change_log (id, time, action, code, hash) SELECT i, 't', '修改', 'C' || (i % 1000), '' FROM n");
    std::int64_t steps = 0;
    // SQLite calls this about once per 1000 virtual machine instructions, so steps counts
    // thousands. Returning 0 lets the query go on; any other value would interrupt it.
    sqlite3_progress_handler(
        db.handle(), 1000,
        [](void* count) {
            ++*static_cast<std::int64_t*>(count);
            return 0;
        },
        &steps);
    const nlohmann::json page = resultOf(getChangeLog(db, readLogQuery({{"code", "C42"}})));
    // Taken off right after the search, so that nothing else is counted and SQLite keeps no
    // pointer to the local counter.
    sqlite3_progress_handler(db.handle(), 0, nullptr, nullptr);
    EXPECT_EQ(page["total"], 300);
    EXPECT_EQ(page["data"][0]["id"], 299042);
    // Reading the 300,000 rows takes thousands of these; the 300 rows of one code and their spans a few dozen.
    EXPECT_LT(steps, 100) << steps;
}
