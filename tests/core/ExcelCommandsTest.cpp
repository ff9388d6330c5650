/*
 * Drives the Excel and CSV commands of the ledger end to end: most tests call a command by name
 * with JSON arguments, then check the answer, the file written and the ledger left behind. The
 * fixture gives each test a fresh database file in a temporary folder and a command table built on
 * it; seeding goes straight to the shared connection, and results are read back through the
 * workbook readers or the list queries. The slot for the running job, excelJob(), outlives a
 * single test, so a test that sets it must leave it at None or rely on the teardown. The tests go
 * from meter rows through failures, cancelling, locking and calibration records to the change
 * log's export. Several expectations rest on a new database numbering its records 1, 2, 3 in the
 * order they were seeded.
 */
#include "core/ExcelCommands.h"
#include "core/Commands.h"
#include "core/Startup.h"
#include "core/calibration/Calibrations.h"
#include "core/db/DbState.h"
#include "core/excel/CalibrationRows.h"
#include "core/excel/ChangeLogWorkbook.h"
#include "core/excel/MeterRows.h"
#include "core/excel/Workbook.h"
#include "core/ledger/ChangeLog.h"
#include "core/ledger/ImportUndo.h"
#include "core/ledger/Ledger.h"
#include "orvessa/TestConfig.h"

#include "AnswerResult.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

using nlohmann::json;
using namespace orvessa;
namespace fs = std::filesystem;

namespace {

// Used both to initialise the database and in the settings handed to the command table, so the two
// agree. The second ledgers that some tests open use it too.
constexpr const char* kPassword = "246810";

// The fixed values matter to later checks: next_calibration_date is compared after an export, and
// it puts a record 4 days ahead of the 2025-01-01 that the due summary is asked about. Change it
// here and those tests must change as well.
MeterInput record(const std::string& code, const std::string& name, std::int64_t cycle = 30) {
    MeterInput m;
    m.name = name;
    m.code = code;
    m.department = "计量室";
    m.cycle_days = cycle;
    m.next_calibration_date = "2025-01-05";
    m.conclusion = "合格";
    return m;
}

// A ledger in a file (the export reads it through a connection of its own) in a folder removed afterwards.
class ExcelCommands : public testing::Test {
protected:
    // The process id keeps test programs running at the same time out of each other's folder.
    // Tests within one process share the path one after another, so SetUp starts by emptying it.
    fs::path dir = fs::temp_directory_path() / ("orvessa-excel-commands-" + std::to_string(::getpid()));
    // Both are optional so that they can be destroyed and built again at a chosen moment: one test
    // calls TearDown and SetUp in its middle to get a second empty ledger.
    std::optional<DbState> state;
    std::optional<CommandTable> table;

    void SetUp() override {
        // A run that was killed may have left a folder under a process id that has come round
        // again; its old meter.db would otherwise be opened as this test's ledger.
        fs::remove_all(dir);
        fs::create_directories(dir);
        state.emplace(initDatabase((dir / "meter.db").string(), kPassword));
        table.emplace(*state, AppSettings{kPassword, "1.0.0", "127.0.0.1:1"});
    }
    void TearDown() override {
        // A test that fails an ASSERT while it has set the job by hand returns early. Without this
        // reset the next test's import or export would be answered as busy.
        excelJob().kind = ExcelJob::None;
        // The table was built on *state, so it goes first. The database is closed before the
        // folder is removed, since Windows does not delete a file that is open in the usual way.
        table.reset();
        state.reset();
        fs::remove_all(dir);
    }
    // With the default null pointer the call has no cancel flag. A test that passes one keeps the
    // atomic alive until the call returns.
    Answer call(std::string_view name, const json& args, const std::atomic<bool>* cancel = nullptr) {
        return table->call(name, args, cancel);
    }
    // A failed ASSERT in here returns from seed alone; the test itself goes on and fails at its
    // later checks. Seeding is an import like any other, so it leaves an undo record and rows in
    // the change log, which some tests count on.
    void seed(const std::vector<MeterInput>& list) { ASSERT_TRUE(importMeters(state->db, list).ok()); }
    // The reader hands over its records in batches, so each batch is appended; assigning would
    // keep the last batch alone.
    std::vector<MeterInput> readBack(const fs::path& path) {
        std::vector<MeterInput> out;
        excel::readMeterInputs(
            path, [&](std::vector<MeterInput>& batch) { out.insert(out.end(), batch.begin(), batch.end()); });
        return out;
    }
    // Binary mode keeps the bytes as given, with no line-end translation on Windows, which matters
    // for the byte order mark and the broken encodings used below. The stream is a temporary, so
    // the file is flushed and closed before the path is returned.
    fs::path writeText(const std::string& name, const std::string& text) {
        const fs::path path = dir / name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    // Takes the total the list reports, not the length of its page, so the answer is right for
    // thousands of records too.
    std::int64_t stored() {
        const Answer a = getMeters(state->db, QueryParams{});
        return json::parse(a.resultText())["total"].get<std::int64_t>();
    }
};

} // namespace

TEST_F(ExcelCommands, exportWritesTheMatchingRecordsNewestFirst) {
    // The filter 压力 matches the names of A-1 and A-2 and leaves out B-1. A-2 was entered last and
    // so comes first in the file; its cycle of -3 checks that a negative number survives the round
    // trip.
    seed({record("A-1", "压力表甲"), record("B-1", "温度计"), record("A-2", "压力表乙", -3)});
    const fs::path target = dir / "out.xlsx";
    const Answer a = call("export_meters_file",
                          {{"params", {{"name", "压力"}, {"page", 2}, {"pageSize", 1}}}, {"path", target.string()}});
    ASSERT_TRUE(a.ok()) << a.message();
    EXPECT_EQ(a.resultText(), "2"); // page and page size do not limit an export
    const std::vector<MeterInput> back = readBack(target);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].code, "A-2");
    EXPECT_EQ(back[0].cycle_days, -3);
    EXPECT_EQ(back[1].code, "A-1");
    EXPECT_EQ(back[1].next_calibration_date, "2025-01-05");
    EXPECT_EQ(excelJob().kind.load(), ExcelJob::None); // released for the next job
}

TEST_F(ExcelCommands, theTemplateFlagWritesTheHeaderRowAlone) {
    // With a record in the ledger, the answer of 0 can come from the template flag alone and not
    // from an empty ledger.
    seed({record("A-1", "压力表")});
    const fs::path target = dir / "template.xlsx";
    const Answer a =
        call("export_meters_file", {{"params", json::object()}, {"path", target.string()}, {"template", true}});
    ASSERT_TRUE(a.ok()) << a.message();
    EXPECT_EQ(a.resultText(), "0");
    EXPECT_TRUE(readBack(target).empty());
    // The flag must be a JSON boolean: the string "yes" is refused with the parameter's name and
    // is not taken as true.
    EXPECT_NE(call("export_meters_file", {{"params", json::object()}, {"path", "x"}, {"template", "yes"}})
                  .message()
                  .find("命令 export_meters_file 的参数 template 无效"),
              std::string::npos);
}

// The second sheet holds the exported instruments' calibration records, under the same filter, in the first sheet's
// order and each instrument's newest first; a template has its header row alone.
TEST_F(ExcelCommands, exportWritesTheCalibrationRecordsOfTheMatchingInstruments) {
    seed({record("A-1", "压力表甲"), record("B-1", "温度计"), record("A-2", "压力表乙")});
    const auto recordOf = [](const char* date, const char* certificate) {
        CalibrationInput in;
        in.date = date;
        in.kind = "检定";
        in.certificateNo = certificate;
        in.conclusion = "合格";
        return in;
    };
    // The numbers 1, 2 and 3 are the ids of A-1, B-1 and A-2 from the seed. A-1's two records are
    // entered with B-1's between them, so a sheet written in order of entry would not pass.
    ASSERT_TRUE(addCalibration(state->db, 1, recordOf("2024-01-05", "a1-old"), "2025-01-01", "t").ok());
    ASSERT_TRUE(addCalibration(state->db, 2, recordOf("2024-02-05", "b1"), "2025-01-01", "t").ok());
    ASSERT_TRUE(addCalibration(state->db, 1, recordOf("2024-06-05", "a1-new"), "2025-01-01", "t").ok());
    ASSERT_TRUE(addCalibration(state->db, 3, recordOf("2024-03-05", "a2"), "2025-01-01", "t").ok());
    // Gives each row as code/certificate from columns 0 and 4, the header row included, which is
    // why the first expected string is made of two headers. A row with fewer than five cells makes
    // at() throw.
    const auto certificates = [](const fs::path& path) {
        std::vector<std::string> out;
        EXPECT_TRUE(excel::readWorkbookSheet(path, "校准记录", [&](const excel::Row& row) {
            out.push_back(row.cells.at(0).text + "/" + row.cells.at(4).text);
            return true;
        }));
        return out;
    };

    const fs::path target = dir / "out.xlsx";
    ASSERT_TRUE(call("export_meters_file", {{"params", {{"name", "压力"}}}, {"path", target.string()}}).ok());
    // A-2 leads as the newest instrument, then A-1 with its June record before its January one; b1
    // is missing because the name filter leaves out its instrument.
    EXPECT_EQ(certificates(target), (std::vector<std::string>{"编号/证书编号", "A-2/a2", "A-1/a1-new", "A-1/a1-old"}));

    const fs::path empty = dir / "template.xlsx";
    ASSERT_TRUE(
        call("export_meters_file", {{"params", json::object()}, {"path", empty.string()}, {"template", true}}).ok());
    EXPECT_EQ(certificates(empty), std::vector<std::string>{"编号/证书编号"});
}

TEST_F(ExcelCommands, aFailedOrCancelledExportLeavesNoFile) {
    seed({record("A-1", "压力表")});
    // On Linux no program can create a file in /proc, not even as root, so the failure does not
    // depend on who runs the tests.
    const Answer bad = call("export_meters_file", {{"params", json::object()}, {"path", "/proc/orvessa.xlsx"}});
    EXPECT_FALSE(bad.ok());
    EXPECT_FALSE(bad.message().empty());

    const fs::path target = dir / "cancelled.xlsx";
    // The flag is already set when the command starts, so the result does not hang on timing.
    const std::atomic<bool> cancel{true};
    const Answer a = call("export_meters_file", {{"params", json::object()}, {"path", target.string()}}, &cancel);
    EXPECT_EQ(a.message(), "导出已取消");
    for (const fs::directory_entry& entry : fs::directory_iterator(dir)) // no target, no temporary file
        EXPECT_EQ(entry.path().filename().string().rfind("meter.db", 0), 0u) << entry.path();
}

TEST_F(ExcelCommands, theLedgersOwnFilesAreNeverWritten) {
    seed({record("A-1", "压力表")});
    fs::create_directories(dir / "backups" / "old");
    // The link lies beside the test folder and not in it, so TearDown would not remove it; the
    // test does that itself further down.
    const fs::path linkedDir = dir.parent_path() / (dir.filename().string() + "-link");
    // The list mixes files that exist, files that may not exist yet, a folder itself, a nested
    // folder and paths that become the database only once their dots are resolved. A plain
    // comparison of path texts would miss the last kind.
    std::vector<fs::path> targets = {
        dir / "meter.db",
        dir / "meter.db-wal",
        dir / "meter.db-shm",
        dir / "orvessa.lock",
        dir / "backups" / "ledger.xlsx",
        dir / "backups" / "old" / "ledger.xlsx",
        dir / "backups",
        dir / "sub" / ".." / "meter.db", // "sub" does not exist
        dir / "." / "meter.db",
    };
    // Other names of the same files, where the file system can make them (not every Windows file system can).
    std::error_code ec;
    // The overload with an error code reports a failure without throwing, and a successful call
    // clears the code, so one variable serves the three attempts.
    fs::create_directory_symlink(dir, linkedDir, ec);
    if (!ec) targets.insert(targets.end(), {linkedDir / "meter.db", linkedDir / "backups" / "x.xlsx"});
    fs::create_symlink(dir / "meter.db", dir / "db-link.xlsx", ec);
    if (!ec) targets.push_back(dir / "db-link.xlsx");
    fs::create_hard_link(dir / "meter.db", dir / "db-hard.xlsx", ec);
    if (!ec) targets.push_back(dir / "db-hard.xlsx");
#ifndef _WIN32
    // Nine fixed targets, two through the linked folder, one symbolic link and one hard link make
    // 13. The count keeps a link that silently failed from shrinking the test.
    EXPECT_EQ(targets.size(), 13u) << "every kind of link can be made here";
#endif
    const auto before = fs::file_size(dir / "meter.db");
    for (const fs::path& target : targets) {
        const Answer a = call("export_meters_file", {{"params", json::object()}, {"path", target.string()}});
        // The message ends with the path as the caller gave it, not as it was resolved, so a link
        // is named by its own name.
        EXPECT_EQ(a.message(), "写入文件被拒绝: 不能覆盖台账的数据库、锁文件或备份: " + target.string()) << target;
    }
    // Removes the link and not the folder behind it, as fs::remove does not follow symbolic links.
    // The error code covers the case that the link was never made.
    fs::remove(linkedDir, ec);
    EXPECT_EQ(fs::file_size(dir / "meter.db"), before);
    EXPECT_EQ(stored(), 1);
    // Resolving "sub/.." must not bring the folder into being, and the refused nested target must
    // leave nothing in backups/old.
    EXPECT_FALSE(fs::exists(dir / "sub"));
    EXPECT_TRUE(fs::is_empty(dir / "backups" / "old"));
    // A neighbour of the ledger that is none of its files is written as usual.
    EXPECT_TRUE(call("export_meters_file", {{"params", json::object()}, {"path", (dir / "meter.xlsx").string()}}).ok());
}

TEST_F(ExcelCommands, anExportCreatesNoFolder) {
    const fs::path target = dir / "made" / "up" / "out.xlsx";
    const Answer a = call("export_meters_file", {{"params", json::object()}, {"path", target.string()}});
    // The folder is missing, so creating the file fails; only the start of the message is
    // compared, as what follows it may differ from system to system.
    EXPECT_EQ(a.message().rfind("创建文件失败: ", 0), 0u) << a.message();
    EXPECT_FALSE(fs::exists(dir / "made"));
}

TEST_F(ExcelCommands, importReadsTheFileAndAnswersTheCounts) {
    seed({record("K-1", "旧名称")});
    // The header is found below a title line that begins with a byte order mark. K-1 is already in
    // the ledger and is updated, N-1 is added, and the cycle 7天 is accepted with its unit. The
    // last row has nothing but empty cells and is not counted as skipped, hence [1,1,0].
    const fs::path csv =
        writeText("ledger.csv", "\xEF\xBB\xBF计量器具台账\n名称,编号,周期\n新名称,K-1,7天\n天平,N-1,30\n,,\n");
    const Answer a = call("import_meters_file", {{"path", csv.string()}});
    ASSERT_TRUE(a.ok()) << a.message();
    EXPECT_EQ(a.resultText(), "[1,1,0]");
    EXPECT_EQ(stored(), 2);
    EXPECT_TRUE(importUndoAvailable(state->db)); // written through the shared connection, with its undo record
}

TEST_F(ExcelCommands, blankRowsAreSkippedAndCounted) {
    // Rows 1, 3 and 4 have a serial number but no name or code beyond spaces, one of them the
    // full-width space U+3000, and count as skipped; row 2 is added. So the counts read added 1,
    // updated 0, skipped 3.
    const fs::path csv = writeText("blank.csv", "序号,名称,编号\n1,   ,\n2,天平,N-1\n3,\u3000, \n4,,\n");
    const Answer a = call("import_meters_file", {{"path", csv.string()}});
    ASSERT_TRUE(a.ok()) << a.message();
    EXPECT_EQ(a.resultText(), "[1,0,3]");
    EXPECT_EQ(stored(), 1);

    // A single space is enough to make a row count as skipped, unlike the row of wholly empty
    // cells in the test before.
    const Answer none = call("import_meters_file", {{"path", writeText("none.csv", "名称\n \n").string()}});
    EXPECT_EQ(none.resultText(), "[0,0,1]");
    EXPECT_EQ(stored(), 1);
}

TEST_F(ExcelCommands, importFailuresAreToldInPlainWords) {
    struct Case {
        const char* file;
        std::string content;
        std::string message; // exact, or a part of it when partial
        bool partial;
    };
    // The cycle has 20 digits, more than a 64-bit integer holds. The random bytes are given with
    // their length of 16, because the string would otherwise end at the first NUL, after 8. The
    // long text is 4 MB plus one byte, just over the limit. An unclosed quote is reported at row
    // 2, where it opens, although the file runs on to row 3.
    const Case cases[] = {
        {"title.csv", "台账\n说明\n", excel::kNoHeaderMessage, false},
        {"cycle.csv", "名称,周期\n甲,99999999999999999999\n", "命令 import_meters_file 的参数 path 无效: 第 2 行的周期",
         true},
        {"random.csv", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), "", true},
        {"quote.csv", "名称\n\"甲\n乙\n", "第 2 行的引号没有闭合，无法导入", false},
        {"mixed.csv", "名称\n甲\n\xD2\xD2\n", "第 3 行不是 UTF-8 编码，与文件的其余部分不一致，无法导入", false},
        {"long.csv", "名称\n" + std::string((4u << 20) + 1, 'x') + "\n", "第 2 行的文字超过 4 MB，无法导入", false},
        {"empty.csv", "", "", true},
    };
    for (const Case& c : cases) {
        const Answer a = call("import_meters_file", {{"path", writeText(c.file, c.content).string()}});
        if (c.content.empty()) {
            EXPECT_EQ(a.resultText(), "[0,0,0]") << c.file; // nothing to import is no failure: the page says so
            continue;
        }
        ASSERT_FALSE(a.ok()) << c.file;
        // An empty partial message is found in any text, so for the random bytes this asks for
        // nothing beyond the failure itself.
        if (c.partial)
            EXPECT_NE(a.message().find(c.message), std::string::npos) << c.file << ": " << a.message();
        else
            EXPECT_EQ(a.message(), c.message) << c.file;
    }
    // Some of the refused files have a good row before the bad one; a total of 0 shows that these
    // were not kept either.
    EXPECT_EQ(stored(), 0);
    EXPECT_FALSE(call("import_meters_file", {{"path", (dir / "missing.xlsx").string()}}).ok());
}

TEST_F(ExcelCommands, aCancelledImportKeepsNothing) {
    std::string csv = "名称,编号\n";
    for (int i = 0; i < 2500; ++i)
        csv += "表" + std::to_string(i) + ",C-" + std::to_string(i) + "\n";
    const std::atomic<bool> cancel{true};
    // Cancelled from the start, the command must answer with the cancel message and add none of
    // the 2500 rows; the total of 0 at the end of the test covers this file as well as the list
    // that follows.
    EXPECT_EQ(call("import_meters_file", {{"path", writeText("big.csv", csv).string()}}, &cancel).message(),
              kImportCancelled);

    // Cancelled in the middle of the write: the transaction is rolled back, records before included.
    std::vector<MeterInput> list;
    for (int i = 0; i < 2500; ++i)
        list.push_back(record("C-" + std::to_string(i), "表"));
    std::size_t asked = 0;
    // The callback is given the number of records done and stops the import by returning false.
    // The last value it saw must be exactly 2000: it is asked at that count and not again after it
    // has refused.
    const Answer a = importMeters(state->db, list, [&](std::size_t done) {
        asked = done;
        return done < 2000;
    });
    EXPECT_EQ(a.message(), kImportCancelled);
    EXPECT_EQ(asked, 2000u);
    EXPECT_EQ(stored(), 0);
    // A transaction left open on the shared connection would take in whatever is written next, so
    // the rollback must really have ended it.
    EXPECT_FALSE(state->db.inTransaction());
}

// The records are written as the file is read: a fault found after thousands of them are in keeps none of them, and
// leaves the ledger writable.
TEST_F(ExcelCommands, aFaultFoundDeepInTheFileKeepsNothingOfIt) {
    // The last good row of each file updates this record, so the rollback is tested on a changed
    // record as well as on added ones.
    seed({record("K-1", "旧名称")});
    std::string rows = "名称,编号,周期\n";
    // The header is row 1, these records are rows 2 to 2601 and K-1 is row 2602, so the faulty
    // tail stands in row 2603, the number in each message. A change of the count moves that
    // number.
    for (int i = 0; i < 2600; ++i)
        rows += "表" + std::to_string(i) + ",C-" + std::to_string(i) + ",30\n";
    rows += "新名称,K-1,30\n";
    struct Case {
        const char* file;
        std::string tail;
        std::string message;
    };
    const Case cases[] = {
        {"cycle.csv", "甲,X,99999999999999999999\n", "命令 import_meters_file 的参数 path 无效: 第 2603 行的周期"},
        {"quote.csv", "\"甲,X,30\n", "第 2603 行的引号没有闭合，无法导入"},
        {"mixed.csv", "\xD2\xD2,X,30\n", "第 2603 行不是 UTF-8 编码，与文件的其余部分不一致，无法导入"},
    };
    for (const Case& c : cases) {
        const Answer a = call("import_meters_file", {{"path", writeText(c.file, rows + c.tail).string()}});
        ASSERT_FALSE(a.ok()) << c.file;
        EXPECT_EQ(a.message().rfind(c.message, 0), 0u) << c.file << ": " << a.message();
        EXPECT_EQ(stored(), 1) << c.file;
        EXPECT_FALSE(state->db.inTransaction());
        EXPECT_TRUE(importUndoAvailable(state->db)) << c.file; // the seed's: nothing of this one happened
    }
    EXPECT_EQ(json::parse(getMeter(state->db, 1).resultText())["name"], "旧名称");
    // The same rows without a faulty tail go in whole: 2600 added and K-1 updated. That shows the
    // earlier refusals came from the tail, and that the ledger still takes an import after three
    // of them.
    EXPECT_EQ(call("import_meters_file", {{"path", writeText("ok.csv", rows).string()}}).resultText(), "[2600,1,0]");
}

// A record the database refuses ends the import there: those before it are kept, as import_meters keeps them, and
// the rest of the file is not read on.
TEST_F(ExcelCommands, aRecordTheDatabaseRefusesEndsTheImportKeepingTheOnesBefore) {
    // A rule of another tool's that refuses one statement, not the transaction.
    state->db.exec("CREATE TRIGGER refuse BEFORE INSERT ON meters WHEN NEW.code = 'C-2000' "
                   "BEGIN SELECT RAISE(ABORT, '不接受此编号'); END");
    std::string rows = "名称,编号\n";
    // C-2000 is the 2001st record, as the codes start at 0, so exactly the 2000 before it, C-0 to
    // C-1999, stay in the ledger.
    for (int i = 0; i < 6000; ++i)
        rows += "表" + std::to_string(i) + ",C-" + std::to_string(i) + "\n";
    const Answer a = call("import_meters_file", {{"path", writeText("refused.csv", rows).string()}});
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.message(), "导入失败: 不接受此编号");
    EXPECT_EQ(stored(), 2000);
    // A job that had gone through the whole file would show 6000 here.
    EXPECT_LT(excelJob().done.load(), 6000u);
    EXPECT_FALSE(state->db.inTransaction());
    // The part that was kept has its own undo record, so a half-finished import can still be taken
    // back in one step.
    ASSERT_TRUE(call("undo_import", json::object()).ok());
    EXPECT_EQ(stored(), 0);
}

TEST_F(ExcelCommands, oneJobAtATime) {
    const fs::path csv = writeText("one.csv", "名称\n甲\n");
    const fs::path target = dir / "x.xlsx";
    // Sets the slot by hand to stand for a running job, which avoids a second thread and its
    // timing. The message follows the job that is running, not the command that was refused.
    excelJob().kind = ExcelJob::Import;
    EXPECT_EQ(call("export_meters_file", {{"params", json::object()}, {"path", target.string()}}).message(),
              kImportBusy);
    EXPECT_EQ(call("import_meters_file", {{"path", csv.string()}}).message(), kImportBusy);
    excelJob().done = 42;
    EXPECT_EQ(json::parse(call("excel_progress", nullptr).resultText()),
              (json{{"kind", "import"}, {"done", 42}, {"total", 0}}));
    excelJob().kind = ExcelJob::Export;
    EXPECT_EQ(call("import_meters_file", {{"path", csv.string()}}).message(), kExportBusy);
    excelJob().kind = ExcelJob::None;
    // With no job running, the kind is a JSON null and not a missing key or an empty string.
    EXPECT_EQ(json::parse(call("excel_progress", nullptr).resultText())["kind"], nullptr);
    EXPECT_TRUE(call("import_meters_file", {{"path", csv.string()}}).ok());
    // The export refused as busy must not have created its target first.
    EXPECT_FALSE(fs::exists(target));
}

// While an import holds the lock for its write, the list, the form and the due bar read through a connection of
// their own instead of freezing the event loop: they answer at once with the ledger as last committed.
TEST_F(ExcelCommands, readsDuringAWriteUnderTheLockSeeTheCommittedLedger) {
    seed({record("A-1", "压力表"), record("A-2", "温度计")});
    // The list is newest first, so index 1 is A-1, the record seeded first.
    const std::int64_t first =
        json::parse(call("get_meters", {{"params", json::object()}}).resultText())["data"][1]["id"];
    std::future<std::vector<Answer>> reads; // declared first: on a failure the lock is released before it is waited for
    // The lock is held by this thread while the commands run on another. A command that tried to
    // take it would wait until the test lets go.
    std::unique_lock<std::mutex> lock(state->mutex);
    state->db.exec("BEGIN IMMEDIATE; INSERT INTO meters (name, code, cycle_days, next_calibration_date, conclusion) "
                   "VALUES ('流量计', 'A-3', 30, '2025-01-05', '合格');");
    reads = std::async(std::launch::async, [&] {
        return std::vector<Answer>{call("get_meters", {{"params", json::object()}}), call("get_meter", {{"id", first}}),
                                   call("get_due_summary", {{"today", "2025-01-01"}, {"withinDays", 30}})};
    });
    // The limit turns a blocked read into a failed test instead of a program that hangs.
    ASSERT_EQ(reads.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "a read waited for the lock";
    const std::vector<Answer> answers = reads.get();
    for (const Answer& a : answers)
        ASSERT_TRUE(a.ok()) << a.message();
    // The open transaction's 流量计 must not show: the total is 2, not 3, and the due count is 2 as
    // well, both seeded records being due on 2025-01-05, within 30 days of 2025-01-01.
    EXPECT_EQ(json::parse(answers[0].resultText())["total"], 2);
    EXPECT_EQ(json::parse(answers[1].resultText())["code"], "A-1");
    EXPECT_EQ(json::parse(answers[2].resultText())["dueSoon"], 2);
    state->db.exec("COMMIT");
    lock.unlock();
    EXPECT_EQ(json::parse(call("get_meters", {{"params", json::object()}}).resultText())["total"], 3);
}

// ---- calibration records in the workbook ----

namespace {

// The result text is built from the certificate number, so two records with different certificates
// differ in a second field, and one swapped for the other is noticed. The next date is left empty
// unless the caller sets it.
CalibrationInput calibration(const std::string& date, const std::string& certificate,
                             const std::string& conclusion = "合格") {
    CalibrationInput in;
    in.date = date;
    in.kind = "检定";
    in.body = "市计量院";
    in.certificateNo = certificate;
    in.result = "示值误差 " + certificate;
    in.conclusion = conclusion;
    return in;
}

// Every instrument by code, without its id; every record of each, newest first, without ids.
json ledgerByCode(Database& db) {
    json out = json::object();
    QueryParams all;
    // A page this large brings the whole of these small ledgers in one answer, so no paging loop
    // is needed.
    all.pageSize = 1000000;
    const json page = json::parse(getMeters(db, all).resultText());
    for (json m : page.at("data")) {
        json records = json::parse(listCalibrations(db, m["id"].get<std::int64_t>()).resultText());
        for (json& r : records) {
            r.erase("id");
            r.erase("meterId");
        }
        const std::string code = m["code"];
        m.erase("id");
        out[code] = {{"meter", m}, {"records", records}};
    }
    return out;
}

// Builds the fourth element of an import's answer, the one for calibration records. The two lists
// hold row numbers of the sheet, with the header's row counted, and are shorter than the counts
// when more than five rows are at fault.
json recordCounts(std::uint64_t added, std::uint64_t duplicates, std::uint64_t unknown, std::uint64_t bad,
                  std::vector<std::uint64_t> badRows = {}, std::vector<std::uint64_t> unknownRows = {}) {
    return {{"added", added}, {"duplicates", duplicates}, {"unknownCodes", unknown},
            {"badRows", bad}, {"badRowNumbers", badRows}, {"unknownCodeRowNumbers", unknownRows}};
}

} // namespace

// Exported and imported into an empty ledger, the instruments and their records come back as they were; imported
// once more, every record is a duplicate and nothing changes.
TEST_F(ExcelCommands, exportedRecordsComeBackIntoAnEmptyLedger) {
    seed({record("A-1", "压力表", 180), record("B-1", "天平", 365), record("C-1", "温度计", 0)});
    const auto add = [&](std::int64_t meter, CalibrationInput in, const char* enteredAt) {
        // A failed ASSERT leaves this lambda and not the test; the sizes checked further down
        // catch a record that did not get in.
        const Answer a = addCalibration(state->db, meter, in, "2025-01-01", enteredAt);
        ASSERT_TRUE(a.ok()) << a.message();
    };
    add(1, calibration("2024-01-05", "JD-1"), "2024-01-05 09:00:00+08:00"); // next date from the cycle
    // Markup characters and a line break in the note must be escaped in the sheet's XML and come
    // back unchanged.
    CalibrationInput noted = calibration("2024-06-01", "JD-2");
    noted.nextDate = "2025-01-01";
    noted.note = "<b>&注</b>\n第二行";
    add(1, noted, "2024-06-01 09:00:00+08:00");
    add(1, calibration("2024-08-01", "X-早"), "2024-08-01 09:00:00+08:00"); // two of one date: entry time decides
    add(1, calibration("2024-08-01", "X-晚", "不合格"), "2024-08-01 10:00:00+08:00");
    CalibrationInput other = calibration("2024-03-05", "JZ-1", "准用");
    other.kind = "校准";
    other.body = "";
    other.nextDate = "2024-09-05";
    add(3, other, "2024-03-05 09:00:00+08:00");
    const json before = ledgerByCode(state->db);
    ASSERT_EQ(before.size(), 3u);
    // Guards the comparison that follows: without it, two ledgers that both lack the records would
    // count as equal. B-1 is left without a record on purpose of the comparison, so an empty list
    // is compared too.
    ASSERT_EQ(before.at("A-1").at("records").size(), 4u);

    const fs::path target = dir / "ledger.xlsx";
    ASSERT_TRUE(call("export_meters_file", {{"params", json::object()}, {"path", target.string()}}).ok());

    // The second ledger gets a folder of its own, as a ledger keeps other files, such as its
    // backups, beside its database.
    const fs::path otherDir = dir / "other";
    fs::create_directories(otherDir);
    DbState empty(initDatabase((otherDir / "meter.db").string(), kPassword));
    // The function is called directly because the fixture's command table is bound to the first
    // ledger.
    const Answer first = importMetersFile(empty, target.string(), nullptr, excelJob());
    ASSERT_TRUE(first.ok()) << first.message();
    // Three instruments added, none updated or skipped, then the records: four of A-1 and one of
    // C-1. The second import turns the same numbers into 3 updated and 5 duplicates.
    EXPECT_EQ(resultOf(first), json::array({3, 0, 0, recordCounts(5, 0, 0, 0)}));
    EXPECT_EQ(ledgerByCode(empty.db), before);

    const Answer again = importMetersFile(empty, target.string(), nullptr, excelJob());
    ASSERT_TRUE(again.ok()) << again.message();
    EXPECT_EQ(resultOf(again), json::array({0, 3, 0, recordCounts(0, 5, 0, 0)}));
    EXPECT_EQ(ledgerByCode(empty.db), before);
}

// A full sheet, the header and 1,048,575 records: the most a sheet holds, written by the application and read back.
// Its XML inflates past 512 MB, where the reader once stopped. About a minute in the plain build: far too slow for
// the sanitizer's build and for wine.
TEST_F(ExcelCommands, aFullSheetOfRecordsComesBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(_WIN32)
    GTEST_SKIP() << "a million records take too long in this build";
#else
    // With the header this makes 1,048,576 rows, the limit of a sheet. The codes are padded with
    // zeros to seven digits, so that sorting them as text gives the order of the numbers; the
    // comparison at the end walks both ledgers in that order. The recursive query has the same
    // count written out, and the two must change together.
    constexpr std::int64_t kRecords = 1'048'575;
    // Texts as long as a real ledger's, in Chinese, different from row to row.
    state->db.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1048575) "
                   "INSERT INTO meters (name, type, model, code, precision_val, specification, department, location, "
                   "cycle_days, last_calibration_date, next_calibration_date, result, conclusion) "
                   "SELECT '压力表' || i, '弹簧管式指针压力表', 'Y-100-' || (i % 997), printf('C%07d', i), '1.6级', "
                   "'0-1.6MPa，表盘直径100毫米', '动力车间第二工段', 'A区' || (i % 50) || '号柜第三层', 365, "
                   "printf('2024-%02d-15', 1 + i % 12), printf('2025-%02d-15', 1 + i % 12), "
                   "'示值误差合格，回程误差合格', CASE WHEN i % 11 THEN '合格' ELSE '不合格' END FROM n");
    const fs::path target = dir / "full.xlsx";
    const Answer exported = call("export_meters_file", {{"params", json::object()}, {"path", target.string()}});
    ASSERT_TRUE(exported.ok()) << exported.message();
    ASSERT_EQ(resultOf(exported), kRecords);

    // Reading with a limit of 512 MB must fail. This proves that the file is really larger than
    // that, so the import after it, with the default limits, tests what it is meant to.
    excel::ReadLimits before;
    before.maxInflatedBytes = 512ull << 20;
    EXPECT_THROW(excel::readWorkbookFile(
                     target, [](const excel::Row&) { return true; }, before),
                 excel::WorkbookError);

    const fs::path otherDir = dir / "other";
    fs::create_directories(otherDir);
    {
        // The block ends this ledger's life before its file is opened again read-only below.
        DbState empty(initDatabase((otherDir / "meter.db").string(), kPassword));
        const Answer imported = importMetersFile(empty, target.string(), nullptr, excelJob());
        ASSERT_TRUE(imported.ok()) << imported.message();
        EXPECT_EQ(resultOf(imported), json::array({kRecords, 0, 0}));
    }
    // Every record came back with all 13 fields as they were: both ledgers read in the order of their codes.
    Database back = Database::open((otherDir / "meter.db").string(), OpenMode::ReadOnly);
    const std::string byCode = "SELECT name, type, model, code, precision_val, specification, department, location, "
                               "cycle_days, last_calibration_date, next_calibration_date, result, conclusion FROM "
                               "meters ORDER BY code";
    Statement original = state->db.prepare(byCode);
    // This local name hides the fixture's readBack in the rest of the test.
    Statement readBack = back.prepare(byCode);
    std::int64_t same = 0;
    // Both results are stepped together, so a record missing from the copy fails inside the loop,
    // and an extra one shows in the check after it.
    while (original.step()) {
        ASSERT_TRUE(readBack.step());
        for (int c = 0; c < 13; ++c)
            ASSERT_EQ(original.columnText(c), readBack.columnText(c)) << "record " << same << ", column " << c;
        ++same;
    }
    EXPECT_FALSE(readBack.step());
    EXPECT_EQ(same, kRecords);
#endif
}

// Rows that cannot become records are counted, and the first five of each kind named by their row in the sheet.
TEST_F(ExcelCommands, recordRowsThatCannotBeAddedAreCountedAndNamed) {
    seed({record("P-1", "压力表")});
    std::string many = "编号,校准日期\n";
    for (int i = 0; i < 7; ++i)
        many += "P-1,2024-02-3" + std::to_string(i) + "\n"; // rows 2-8: 2024-02-30 onwards, none a real day
    for (int i = 0; i < 6; ++i)
        many += "Q-" + std::to_string(i) + ",2024-01-05\n"; // rows 9-14
    struct Case {
        const char* what;
        std::string csv;
        json expected;
    };
    // In the last case the title is row 1, the blank line row 2 and the header row 3. Row 4 is
    // added, row 5 has an unknown code, and row 6 is a duplicate of row 4 although its kind and
    // conclusion differ, because date, code and certificate number decide. In the case of a next
    // date that is not after, 2024/1/5 is the calibration date itself in another notation.
    const Case cases[] = {
        {"an unknown code", "编号,校准日期\nX-1,2024-01-05\n", recordCounts(0, 0, 1, 0, {}, {2})},
        {"no code", "编号,校准日期,备注\n,2024-01-05,无编号\n", recordCounts(0, 0, 1, 0, {}, {2})},
        {"no date", "编号,校准日期,备注\nP-1,,无日期\n", recordCounts(0, 0, 0, 1, {2})},
        {"a date that is none", "编号,校准日期\nP-1,2024-13-01\n", recordCounts(0, 0, 0, 1, {2})},
        {"a date after today", "编号,校准日期\nP-1,2999-01-01\n", recordCounts(0, 0, 0, 1, {2})},
        {"a kind of neither", "编号,校准日期,类型\nP-1,2024-01-05,复校\n", recordCounts(0, 0, 0, 1, {2})},
        {"an unknown conclusion", "编号,校准日期,结论\nP-1,2024-01-05,良好\n", recordCounts(0, 0, 0, 1, {2})},
        {"a next date not after", "编号,校准日期,下次校准日期\nP-1,2024-01-05,2024/1/5\n",
         recordCounts(0, 0, 0, 1, {2})},
        {"a next date that is none", "编号,校准日期,下次校准日期\nP-1,2024-01-05,明年\n",
         recordCounts(0, 0, 0, 1, {2})},
        {"many", many, recordCounts(0, 0, 6, 7, {2, 3, 4, 5, 6}, {9, 10, 11, 12, 13})},
        {"good rows among them",
         "标题\n\n编号,校准日期,类型,结论\nP-1,2024/3/1,,\nX-1,2024-03-01,,\nP-1,2024-03-01,校准,停用\n",
         recordCounts(1, 1, 1, 0, {}, {5})},
    };
    // The cases share one ledger, and the last is the only one that adds a record. A new case with
    // a good row changes the record count checked below.
    for (const Case& c : cases) {
        const Answer a = call("import_meters_file", {{"path", writeText("records.csv", c.csv).string()}});
        ASSERT_TRUE(a.ok()) << c.what << ": " << a.message();
        // The first three counts stay 0: rows of records do not count as instruments, not even as
        // skipped ones.
        EXPECT_EQ(resultOf(a), json::array({0, 0, 0, c.expected})) << c.what;
    }
    // The one record added: the upper of the two rows of one date, code and (empty) certificate number.
    const json records = json::parse(listCalibrations(state->db, 1).resultText());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["date"], "2024-03-01");
    // The type and conclusion cells of the added row were empty, so these are the values filled in
    // for them.
    EXPECT_EQ(records[0]["kind"], "检定");
    EXPECT_EQ(records[0]["conclusion"], "合格");
    EXPECT_EQ(stored(), 1);
}

// A first sheet whose header row has 编号 and 校准日期 holds records only: no instrument comes from it, even with
// headers the instruments share; the snapshot is taken and the import can be undone as any other.
TEST_F(ExcelCommands, aRecordsOnlyWorkbookAddsRecordsAndCanBeUndone) {
    // The cycle of 30 days decides the next date checked below: 2024-05-01 plus 30 days is
    // 2024-05-31.
    seed({record("P-1", "压力表", 30)});
    const json meterBefore = json::parse(getMeter(state->db, 1).resultText());
    const fs::path csv = writeText("records.csv", "名称,编号,校准日期,结果,结论\n忽略,P-1,2024-05-01,正常,准用\n");
    const Answer a = call("import_meters_file", {{"path", csv.string()}});
    ASSERT_TRUE(a.ok()) << a.message();
    EXPECT_EQ(resultOf(a), json::array({0, 0, 0, recordCounts(1, 0, 0, 0)}));
    EXPECT_EQ(stored(), 1);
    const json meter = json::parse(getMeter(state->db, 1).resultText());
    EXPECT_EQ(meter["name"], "压力表");
    EXPECT_EQ(meter["last_calibration_date"], "2024-05-01");
    EXPECT_EQ(meter["next_calibration_date"], "2024-05-31");
    EXPECT_EQ(meter["conclusion"], "准用");
    // The single backup is the snapshot of this import; seeding through importMeters made none.
    EXPECT_EQ(json::parse(call("list_backups", nullptr).resultText()).size(), 1u);

    ASSERT_TRUE(importUndoAvailable(state->db));
    const Answer undone = call("undo_import", nullptr);
    ASSERT_TRUE(undone.ok()) << undone.message();
    // The whole record is compared, so the dates and the conclusion that the calibration record
    // had changed must all be back.
    EXPECT_EQ(json::parse(getMeter(state->db, 1).resultText()), meterBefore);
    EXPECT_EQ(json::parse(listCalibrations(state->db, 1).resultText()).size(), 0u);
}

// Instruments and records of one workbook go in together and come out together.
TEST_F(ExcelCommands, undoingAnImportRemovesItsRecordsToo) {
    seed({record("P-1", "压力表")});
    // Taken before the import, to be compared as a whole after the undo: the updated P-1, the
    // added instrument and the two records must all be as before.
    const json before = ledgerByCode(state->db);
    const Answer a =
        call("import_meters_file", {{"path", (std::string(orvessa::test::kDataDir) + "/excel/calibrations.xlsx")}});
    ASSERT_TRUE(a.ok()) << a.message();
    EXPECT_EQ(resultOf(a), json::array({1, 1, 0, recordCounts(2, 0, 0, 0)}));
    EXPECT_EQ(json::parse(getMeter(state->db, 1).resultText())["last_calibration_date"], "2024-03-01");
    ASSERT_TRUE(call("undo_import", nullptr).ok());
    EXPECT_EQ(ledgerByCode(state->db), before);
    EXPECT_EQ(stored(), 1);
}

TEST_F(ExcelCommands, anXlsBringsItsRecordsAsTheXlsxDoes) {
#ifdef _WIN32
    GTEST_SKIP() << ".xls is not read on Windows (no FreeXL there)";
#endif
    const std::string data = std::string(orvessa::test::kDataDir) + "/excel/";
    const Answer a = call("import_meters_file", {{"path", data + "calibrations.xls"}});
    ASSERT_TRUE(a.ok()) << a.message();
    EXPECT_EQ(resultOf(a), json::array({2, 0, 0, recordCounts(2, 0, 0, 0)}));
    const json fromXls = ledgerByCode(state->db);

    // Ends the first ledger and starts an empty one at the same path, so the .xlsx meets the same
    // conditions as the .xls did. fromXls is a copy and survives this; the framework still runs
    // its own TearDown at the end.
    TearDown();
    SetUp();
    ASSERT_TRUE(call("import_meters_file", {{"path", data + "calibrations.xlsx"}}).ok());
    EXPECT_EQ(ledgerByCode(state->db), fromXls);
    EXPECT_EQ(fromXls.at("T-1").at("records").at(0).at("date"), "2024-05-06"); // a date written as text
}

// A workbook without records answers as it always did: three counts, whatever its 校准记录 sheet holds.
TEST_F(ExcelCommands, aWorkbookWithoutRecordsAnswersAsBefore) {
    seed({record("A-1", "压力表"), record("B-1", "天平")});
    const fs::path exported = dir / "ledger.xlsx";
    ASSERT_TRUE(call("export_meters_file", {{"params", json::object()}, {"path", exported.string()}}).ok());
    // The headers make this a sheet of records, but its one row is empty. It is not counted as a
    // row without a code, and the answer has no fourth element.
    const fs::path blankRecords = writeText("blank.csv", "编号,校准日期\n,\n");
    const Answer again = call("import_meters_file", {{"path", exported.string()}});
    EXPECT_EQ(again.resultText(), "[0,2,0]");
    EXPECT_EQ(call("import_meters_file", {{"path", blankRecords.string()}}).resultText(), "[0,0,0]");
    const fs::path empty = dir / "template.xlsx";
    ASSERT_TRUE(
        call("export_meters_file", {{"params", json::object()}, {"path", empty.string()}, {"template", true}}).ok());
    EXPECT_EQ(call("import_meters_file", {{"path", empty.string()}}).resultText(), "[0,0,0]");
}

// ---- the change log's export ----

namespace {

// The cells of a sheet row by row, each as its text; a cell that is no text cell shows as "#".
std::vector<std::vector<std::string>> sheetTexts(const fs::path& path, const char* sheet) {
    std::vector<std::vector<std::string>> out;
    EXPECT_TRUE(excel::readWorkbookSheet(path, sheet, [&](const excel::Row& row) {
        out.emplace_back();
        for (const excel::Cell& cell : row.cells)
            out.back().push_back(cell.kind == excel::CellKind::Text ? cell.text : "#");
        return true;
    })) << path;
    return out;
}

// What get_change_log answers for the same filters, as the export's rows.
std::vector<std::vector<std::string>> listedRows(Database& db, LogQuery query) {
    query.page = 1;
    query.pageSize = 1000;
    std::vector<std::vector<std::string>> out;
    const json page = resultOf(getChangeLog(db, query));
    for (const json& r : page["data"])
        out.push_back({r["time"], r["action"], r["code"], r["field"], r["old"], r["new"], r["detail"]});
    return out;
}

std::vector<std::string> logHeaders() {
    return {std::begin(excel::kLogHeaders), std::end(excel::kLogHeaders)};
}

} // namespace

// Every value as it was logged, as text: multi-line descriptions, markup, number- and date-like codes, the
// spreadsheet's own escapes; the rows newest first, as get_change_log lists them.
TEST_F(ExcelCommands, theLogExportHoldsTheLoggedTextsNewestFirst) {
    // As a number 007 would lose its zeros, and spreadsheets read _x0041_ in a cell as an escape
    // for the letter A unless its underscore is escaped itself. The later name with =1+1 must
    // likewise stay text.
    MeterInput odd = record("007", "<b>压力表</b> & _x0041_");
    odd.location = "A区\n第二行";
    odd.result = "2024-01-05";
    const Answer added = addMeter(state->db, odd);
    ASSERT_TRUE(added.ok()) << added.message();
    const std::int64_t id = resultOf(added);
    MeterInput changed = odd;
    // Each changed field gets a log row of its own, so one addition, two changes and one deletion
    // make the 4 rows that the export reports.
    changed.name = "压力表 =1+1";
    changed.cycle_days = 365;
    ASSERT_TRUE(updateMeter(state->db, id, changed).ok());
    ASSERT_TRUE(deleteMeter(state->db, id).ok());

    // The u8 literal makes the path take the Chinese name as UTF-8 and not in the system's narrow
    // encoding.
    const fs::path target = dir / u8"操作日志.xlsx";
    const Answer a = call("export_change_log", {{"params", json::object()}, {"path", target.string()}});
    ASSERT_TRUE(a.ok()) << a.message();
    EXPECT_EQ(a.resultText(), "4");
    const auto rows = sheetTexts(target, excel::kLogSheetName);
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[0], logHeaders());
    const std::vector<std::vector<std::string>> data(rows.begin() + 1, rows.end());
    EXPECT_EQ(data, listedRows(state->db, {}));
    EXPECT_EQ(data[0][1], "删除");
    // The deletion's old value describes the record as it was last, after the update, and not as
    // it was added.
    EXPECT_EQ(data[0][4], describeRecord(changed));
    EXPECT_EQ(data[0][5], ""); // an empty value is an empty text cell, not a missing one
    // Compares from the second column on, because the first is the time of the test run.
    EXPECT_EQ((std::vector<std::string>(data[1].begin() + 1, data[1].end())),
              (std::vector<std::string>{"修改", "007", "校准周期", "30", "365", ""}));
    EXPECT_EQ((std::vector<std::string>(data[2].begin() + 1, data[2].end())),
              (std::vector<std::string>{"修改", "007", "名称", "<b>压力表</b> & _x0041_", "压力表 =1+1", ""}));
    EXPECT_EQ(data[3][1], "新增");
    EXPECT_EQ(data[3][5], describeRecord(odd));
    EXPECT_NE(data[3][5].find("位置: A区\n第二行\n"), std::string::npos);
}

// The filters select what they select in the list: dates inclusive by the local date the time begins with, code and
// action exact; page and page size do not limit an export.
TEST_F(ExcelCommands, theLogExportSelectsWhatTheFiltersSelect) {
    // Writes to the table directly so that times and offsets can be chosen, where the logging
    // functions would use the present. The hash is a fixed text that the export has no column for.
    const auto logRow = [&](const char* time, const char* action, const char* code, const char* detail) {
        Statement s =
            state->db.prepare("INSERT INTO change_log (time, action, code, detail, hash) VALUES (?1, ?2, ?3, ?4, 'x')");
        s.bind(1, std::string(time));
        s.bind(2, std::string(action));
        s.bind(3, std::string(code));
        s.bind(4, std::string(detail));
        s.step();
    };
    // The rows sit at the edges of the filters: one second before 5 January, its first and last
    // second, and the first of the day after. r3 is already 6 January in UTC, yet belongs to the
    // 5th by its own local date. A-10 and a-1 catch a search by prefix or without regard to case,
    // and 修改密码 does the same for 修改.
    logRow("2024-01-04 23:59:59+08:00", "新增", "A-1", "r1");
    logRow("2024-01-05 00:00:00+08:00", "修改", "A-1", "r2");
    logRow("2024-01-05 23:59:59-05:00", "修改", "A-10", "r3");
    logRow("2024-01-06 00:00:00+08:00", "修改密码", "", "r4");
    logRow("2024-01-06 08:00:00+08:00", "删除", "a-1", "r5");
    struct Case {
        json params;
        std::vector<std::string> details;
    };
    // Two cases look redundant but guard a rule: the page and page size must change nothing, and
    // empty strings must act as no filter and not as a search for empty values.
    const Case cases[] = {
        {json::object(), {"r5", "r4", "r3", "r2", "r1"}},
        {{{"page", 3}, {"pageSize", 1}}, {"r5", "r4", "r3", "r2", "r1"}},
        {{{"from", "2024-01-05"}}, {"r5", "r4", "r3", "r2"}},
        {{{"to", "2024-01-05"}}, {"r3", "r2", "r1"}},
        {{{"from", "2024-01-05"}, {"to", "2024-01-05"}}, {"r3", "r2"}},
        {{{"from", "2024-01-07"}}, {}},
        {{{"code", "A-1"}}, {"r2", "r1"}},
        {{{"action", "修改"}}, {"r3", "r2"}},
        {{{"action", "修改密码"}}, {"r4"}},
        {{{"code", "A-1"}, {"action", "修改"}, {"from", "2024-01-05"}}, {"r2"}},
        {{{"code", ""}, {"action", ""}, {"from", ""}, {"to", ""}}, {"r5", "r4", "r3", "r2", "r1"}},
    };
    for (const Case& c : cases) {
        // The same file is written again for each case, so the test also shows that an export
        // replaces an older file whole, with no rows left over from a longer one.
        const fs::path target = dir / "log.xlsx";
        const Answer a = call("export_change_log", {{"params", c.params}, {"path", target.string()}});
        ASSERT_TRUE(a.ok()) << c.params << ": " << a.message();
        EXPECT_EQ(a.resultText(), std::to_string(c.details.size())) << c.params;
        const auto rows = sheetTexts(target, excel::kLogSheetName);
        ASSERT_FALSE(rows.empty()) << c.params;
        EXPECT_EQ(rows[0], logHeaders()); // the header row even when nothing matches
        std::vector<std::string> details;
        for (std::size_t i = 1; i < rows.size(); ++i)
            details.push_back(rows[i].at(6));
        EXPECT_EQ(details, c.details) << c.params;
        // The list is queried with the same parameters, so the export is compared with
        // get_change_log in every column and not just with the details named above.
        EXPECT_EQ(std::vector(rows.begin() + 1, rows.end()), listedRows(state->db, readLogQuery(c.params))) << c.params;
    }
}

TEST_F(ExcelCommands, theLogExportRefusesBadArgumentsTheLedgersFilesAndStopsWhenCancelled) {
    seed({record("A-1", "压力表")});
    // A code must be a string; the number 7 is refused and not turned into text.
    EXPECT_NE(call("export_change_log", {{"params", {{"code", 7}}}, {"path", (dir / "x.xlsx").string()}})
                  .message()
                  .find("命令 export_change_log 的参数 params 无效"),
              std::string::npos);
    EXPECT_NE(call("export_change_log", {{"params", json::object()}}).message().find("path"), std::string::npos);

    // Created up front so that the check after the loop can prove it empty; is_empty throws for a
    // folder that does not exist. The certificates folder is refused although this test does not
    // create it.
    fs::create_directories(dir / "backups");
    const auto before = fs::file_size(dir / "meter.db");
    for (const fs::path& target : {dir / "meter.db", dir / "meter.db-wal", dir / "orvessa.lock",
                                   dir / "backups" / "log.xlsx", dir / "certificates" / "log.xlsx"}) {
        const Answer a = call("export_change_log", {{"params", json::object()}, {"path", target.string()}});
        EXPECT_EQ(a.message(), kLedgerFileRefused + target.string()) << target;
    }
    EXPECT_EQ(fs::file_size(dir / "meter.db"), before);
    EXPECT_TRUE(fs::is_empty(dir / "backups"));

    // The target exists before the cancelled export, so its old content must survive: a file
    // opened for writing at the start would already have been emptied.
    const fs::path kept = writeText("kept.xlsx", "old");
    const std::atomic<bool> cancel{true};
    EXPECT_EQ(call("export_change_log", {{"params", json::object()}, {"path", kept.string()}}, &cancel).message(),
              "导出已取消");
    std::ifstream in(kept, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old");
    EXPECT_EQ(call("export_change_log", {{"params", json::object()}, {"path", (dir / "no" / "x.xlsx").string()}})
                  .message()
                  .rfind("创建文件失败: ", 0),
              0u);
    for (const fs::directory_entry& entry : fs::directory_iterator(dir)) // no temporary file left behind
        EXPECT_TRUE(entry.path().filename().string().rfind("meter.db", 0) == 0 || entry.path() == kept ||
                    entry.path().filename() == "backups")
            << entry.path();
}

// The export reads through a connection of its own: a write holding the lock neither waits for it nor shows in it.
TEST_F(ExcelCommands, theLogExportRunsBesideAWriteUnderTheLock) {
    seed({record("A-1", "压力表")});
    const fs::path target = dir / "log.xlsx";
    std::future<Answer> exported;
    std::unique_lock<std::mutex> lock(state->mutex);
    // The row is uncommitted while the export runs, and the count below shows that it stays out of
    // the file.
    state->db.exec("BEGIN IMMEDIATE; INSERT INTO change_log (time, action, hash) VALUES ('t', '导入', 'x');");
    exported = std::async(std::launch::async, [&] {
        return call("export_change_log", {{"params", json::object()}, {"path", target.string()}});
    });
    ASSERT_EQ(exported.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the export waited";
    const Answer a = exported.get();
    state->db.exec("COMMIT");
    lock.unlock();
    ASSERT_TRUE(a.ok()) << a.message();
    EXPECT_EQ(a.resultText(), "2"); // the import's row and its 新增, not the uncommitted one
}

// What a spreadsheet program sees: the sheet's name, headers and widths, every cell text, codes that look like
// numbers kept as written.
TEST_F(ExcelCommands, openpyxlReadsTheLogExport) {
#ifdef _WIN32
    GTEST_SKIP() << "runs the build machine's python3 and openpyxl, which a Windows program cannot start";
#else
    MeterInput m = record("0012", "压力表");
    m.location = "A区\n第二行";
    ASSERT_TRUE(addMeter(state->db, m).ok());
    const fs::path target = dir / "log.xlsx";
    ASSERT_TRUE(call("export_change_log", {{"params", json::object()}, {"path", target.string()}}).ok());
    // The raw literal passes \n on to Python as its own escape. The widths are rounded down since
    // the stored ones may carry a fraction. One addition gives one log row, so two rows with the
    // header. A failed assert prints the value it found.
    const fs::path script = writeText("check.py", R"PY(import math, sys, openpyxl
book = openpyxl.load_workbook(sys.argv[1])
assert book.sheetnames == ["操作日志"], book.sheetnames
sheet = book["操作日志"]
rows = list(sheet.iter_rows())
assert [c.value for c in rows[0]] == ["时间", "操作", "编号", "字段", "原值", "新值", "说明"], [c.value for c in rows[0]]
widths = [sheet.column_dimensions[openpyxl.utils.get_column_letter(i + 1)].width for i in range(7)]
assert [math.floor(w) for w in widths] == [26, 12, 14, 12, 36, 36, 36], widths
assert len(rows) == 2 and all(c.data_type in ("s", "str") for c in rows[1] if c.value is not None), rows[1]
assert rows[1][1].value == "新增" and rows[1][2].value == "0012", [c.value for c in rows[1]]
assert "位置: A区\n第二行\n" in rows[1][5].value, rows[1][5].value
print("ok")
)PY");
    // Standard error is joined to the output, so a Python traceback appears in the test's failure
    // message. The quotes keep spaces in the paths from splitting the arguments.
    const std::string command = "/usr/bin/python3 '" + script.string() + "' '" + target.string() + "' 2>&1";
    // The deleter closes the pipe and waits for the child process however the test ends.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    ASSERT_TRUE(pipe);
    std::string output;
    std::array<char, 512> buf{};
    // A long traceback arrives in pieces of at most 511 characters, which are joined here.
    while (std::fgets(buf.data(), buf.size(), pipe.get()))
        output += buf.data();
    // The whole output must match, so a mere warning from Python fails the test as well, and a
    // script that stops before its last line is noticed without looking at its exit status.
    EXPECT_EQ(output, "ok\n");
#endif
}
