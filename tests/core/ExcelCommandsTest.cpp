#include "core/ExcelCommands.h"
#include "core/Commands.h"
#include "core/Startup.h"
#include "core/calibration/Calibrations.h"
#include "core/db/DbState.h"
#include "core/excel/MeterRows.h"
#include "core/ledger/ImportUndo.h"
#include "core/ledger/Ledger.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

using nlohmann::json;
using namespace orvessa;
namespace fs = std::filesystem;

namespace {

constexpr const char* kPassword = "246810";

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
    fs::path dir = fs::temp_directory_path() / ("orvessa-excel-commands-" + std::to_string(::getpid()));
    std::optional<DbState> state;
    std::optional<CommandTable> table;

    void SetUp() override {
        fs::remove_all(dir);
        fs::create_directories(dir);
        state.emplace(initDatabase((dir / "meter.db").string(), kPassword));
        table.emplace(*state, AppSettings{kPassword, "1.0.0", "127.0.0.1:1"});
    }
    void TearDown() override {
        excelJob().kind = ExcelJob::None;
        table.reset();
        state.reset();
        fs::remove_all(dir);
    }
    Answer call(std::string_view name, const json& args, const std::atomic<bool>* cancel = nullptr) {
        return table->call(name, args, cancel);
    }
    void seed(const std::vector<MeterInput>& list) { ASSERT_TRUE(importMeters(state->db, list).ok()); }
    std::vector<MeterInput> readBack(const fs::path& path) {
        std::vector<MeterInput> out;
        excel::readMeterInputs(
            path, [&](std::vector<MeterInput>& batch) { out.insert(out.end(), batch.begin(), batch.end()); });
        return out;
    }
    fs::path writeText(const std::string& name, const std::string& text) {
        const fs::path path = dir / name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    std::int64_t stored() {
        const Answer a = getMeters(state->db, QueryParams{});
        return json::parse(a.resultText())["total"].get<std::int64_t>();
    }
};

} // namespace

TEST_F(ExcelCommands, exportWritesTheMatchingRecordsNewestFirst) {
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
    seed({record("A-1", "压力表")});
    const fs::path target = dir / "template.xlsx";
    const Answer a =
        call("export_meters_file", {{"params", json::object()}, {"path", target.string()}, {"template", true}});
    ASSERT_TRUE(a.ok()) << a.message();
    EXPECT_EQ(a.resultText(), "0");
    EXPECT_TRUE(readBack(target).empty());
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
    ASSERT_TRUE(addCalibration(state->db, 1, recordOf("2024-01-05", "a1-old"), "2025-01-01", "t").ok());
    ASSERT_TRUE(addCalibration(state->db, 2, recordOf("2024-02-05", "b1"), "2025-01-01", "t").ok());
    ASSERT_TRUE(addCalibration(state->db, 1, recordOf("2024-06-05", "a1-new"), "2025-01-01", "t").ok());
    ASSERT_TRUE(addCalibration(state->db, 3, recordOf("2024-03-05", "a2"), "2025-01-01", "t").ok());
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
    EXPECT_EQ(certificates(target), (std::vector<std::string>{"编号/证书编号", "A-2/a2", "A-1/a1-new", "A-1/a1-old"}));

    const fs::path empty = dir / "template.xlsx";
    ASSERT_TRUE(
        call("export_meters_file", {{"params", json::object()}, {"path", empty.string()}, {"template", true}}).ok());
    EXPECT_EQ(certificates(empty), std::vector<std::string>{"编号/证书编号"});
}

TEST_F(ExcelCommands, aFailedOrCancelledExportLeavesNoFile) {
    seed({record("A-1", "压力表")});
    const Answer bad = call("export_meters_file", {{"params", json::object()}, {"path", "/proc/orvessa.xlsx"}});
    EXPECT_FALSE(bad.ok());
    EXPECT_FALSE(bad.message().empty());

    const fs::path target = dir / "cancelled.xlsx";
    const std::atomic<bool> cancel{true};
    const Answer a = call("export_meters_file", {{"params", json::object()}, {"path", target.string()}}, &cancel);
    EXPECT_EQ(a.message(), "导出已取消");
    for (const fs::directory_entry& entry : fs::directory_iterator(dir)) // no target, no temporary file
        EXPECT_EQ(entry.path().filename().string().rfind("meter.db", 0), 0u) << entry.path();
}

TEST_F(ExcelCommands, theLedgersOwnFilesAreNeverWritten) {
    seed({record("A-1", "压力表")});
    fs::create_directories(dir / "backups" / "old");
    const fs::path linkedDir = dir.parent_path() / (dir.filename().string() + "-link");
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
    fs::create_directory_symlink(dir, linkedDir, ec);
    if (!ec) targets.insert(targets.end(), {linkedDir / "meter.db", linkedDir / "backups" / "x.xlsx"});
    fs::create_symlink(dir / "meter.db", dir / "db-link.xlsx", ec);
    if (!ec) targets.push_back(dir / "db-link.xlsx");
    fs::create_hard_link(dir / "meter.db", dir / "db-hard.xlsx", ec);
    if (!ec) targets.push_back(dir / "db-hard.xlsx");
#ifndef _WIN32
    EXPECT_EQ(targets.size(), 13u) << "every kind of link can be made here";
#endif
    const auto before = fs::file_size(dir / "meter.db");
    for (const fs::path& target : targets) {
        const Answer a = call("export_meters_file", {{"params", json::object()}, {"path", target.string()}});
        EXPECT_EQ(a.message(), "写入文件被拒绝: 不能覆盖台账的数据库、锁文件或备份: " + target.string()) << target;
    }
    fs::remove(linkedDir, ec);
    EXPECT_EQ(fs::file_size(dir / "meter.db"), before);
    EXPECT_EQ(stored(), 1);
    EXPECT_FALSE(fs::exists(dir / "sub"));
    EXPECT_TRUE(fs::is_empty(dir / "backups" / "old"));
    // A neighbour of the ledger that is none of its files is written as usual.
    EXPECT_TRUE(call("export_meters_file", {{"params", json::object()}, {"path", (dir / "meter.xlsx").string()}}).ok());
}

TEST_F(ExcelCommands, anExportCreatesNoFolder) {
    const fs::path target = dir / "made" / "up" / "out.xlsx";
    const Answer a = call("export_meters_file", {{"params", json::object()}, {"path", target.string()}});
    EXPECT_EQ(a.message().rfind("创建文件失败: ", 0), 0u) << a.message();
    EXPECT_FALSE(fs::exists(dir / "made"));
}

TEST_F(ExcelCommands, importReadsTheFileAndAnswersTheCounts) {
    seed({record("K-1", "旧名称")});
    const fs::path csv =
        writeText("ledger.csv", "\xEF\xBB\xBF计量器具台账\n名称,编号,周期\n新名称,K-1,7天\n天平,N-1,30\n,,\n");
    const Answer a = call("import_meters_file", {{"path", csv.string()}});
    ASSERT_TRUE(a.ok()) << a.message();
    EXPECT_EQ(a.resultText(), "[1,1,0]");
    EXPECT_EQ(stored(), 2);
    EXPECT_TRUE(importUndoAvailable(state->db)); // written through the shared connection, with its undo record
}

TEST_F(ExcelCommands, blankRowsAreSkippedAndCounted) {
    const fs::path csv = writeText("blank.csv", "序号,名称,编号\n1,   ,\n2,天平,N-1\n3,\u3000, \n4,,\n");
    const Answer a = call("import_meters_file", {{"path", csv.string()}});
    ASSERT_TRUE(a.ok()) << a.message();
    EXPECT_EQ(a.resultText(), "[1,0,3]");
    EXPECT_EQ(stored(), 1);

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
        if (c.partial)
            EXPECT_NE(a.message().find(c.message), std::string::npos) << c.file << ": " << a.message();
        else
            EXPECT_EQ(a.message(), c.message) << c.file;
    }
    EXPECT_EQ(stored(), 0);
    EXPECT_FALSE(call("import_meters_file", {{"path", (dir / "missing.xlsx").string()}}).ok());
}

TEST_F(ExcelCommands, aCancelledImportKeepsNothing) {
    std::string csv = "名称,编号\n";
    for (int i = 0; i < 2500; ++i)
        csv += "表" + std::to_string(i) + ",C-" + std::to_string(i) + "\n";
    const std::atomic<bool> cancel{true};
    EXPECT_EQ(call("import_meters_file", {{"path", writeText("big.csv", csv).string()}}, &cancel).message(),
              kImportCancelled);

    // Cancelled in the middle of the write: the transaction is rolled back, records before included.
    std::vector<MeterInput> list;
    for (int i = 0; i < 2500; ++i)
        list.push_back(record("C-" + std::to_string(i), "表"));
    std::size_t asked = 0;
    const Answer a = importMeters(state->db, list, [&](std::size_t done) {
        asked = done;
        return done < 2000;
    });
    EXPECT_EQ(a.message(), kImportCancelled);
    EXPECT_EQ(asked, 2000u);
    EXPECT_EQ(stored(), 0);
    EXPECT_FALSE(state->db.inTransaction());
}

TEST_F(ExcelCommands, oneJobAtATime) {
    const fs::path csv = writeText("one.csv", "名称\n甲\n");
    const fs::path target = dir / "x.xlsx";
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
    EXPECT_EQ(json::parse(call("excel_progress", nullptr).resultText())["kind"], nullptr);
    EXPECT_TRUE(call("import_meters_file", {{"path", csv.string()}}).ok());
    EXPECT_FALSE(fs::exists(target));
}

// While an import holds the lock for its write, the list, the form and the due bar read through a connection of
// their own instead of freezing the event loop: they answer at once with the ledger as last committed.
TEST_F(ExcelCommands, readsDuringAWriteUnderTheLockSeeTheCommittedLedger) {
    seed({record("A-1", "压力表"), record("A-2", "温度计")});
    const std::int64_t first =
        json::parse(call("get_meters", {{"params", json::object()}}).resultText())["data"][1]["id"];
    std::future<std::vector<Answer>> reads; // declared first: on a failure the lock is released before it is waited for
    std::unique_lock<std::mutex> lock(state->mutex);
    state->db.exec("BEGIN IMMEDIATE; INSERT INTO meters (name, code, cycle_days, next_calibration_date, conclusion) "
                   "VALUES ('流量计', 'A-3', 30, '2025-01-05', '合格');");
    reads = std::async(std::launch::async, [&] {
        return std::vector<Answer>{call("get_meters", {{"params", json::object()}}), call("get_meter", {{"id", first}}),
                                   call("get_due_summary", {{"today", "2025-01-01"}, {"withinDays", 30}})};
    });
    ASSERT_EQ(reads.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "a read waited for the lock";
    const std::vector<Answer> answers = reads.get();
    for (const Answer& a : answers)
        ASSERT_TRUE(a.ok()) << a.message();
    EXPECT_EQ(json::parse(answers[0].resultText())["total"], 2);
    EXPECT_EQ(json::parse(answers[1].resultText())["code"], "A-1");
    EXPECT_EQ(json::parse(answers[2].resultText())["dueSoon"], 2);
    state->db.exec("COMMIT");
    lock.unlock();
    EXPECT_EQ(json::parse(call("get_meters", {{"params", json::object()}}).resultText())["total"], 3);
}
