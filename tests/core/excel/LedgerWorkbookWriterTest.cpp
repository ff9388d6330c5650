/*
 * Exports meter ledgers to .xlsx and checks the result with the project's own reader, minizip,
 * openpyxl and LibreOffice. The writer pulls its data: a source function fills one record per call
 * and returns false at the end. The sample records hold awkward values, and the assertions index
 * them by position, so adding or moving one shifts the expected rows. The failure tests raise the
 * cancel flag, throw from the source or name a folder that takes no file, then look at what is
 * left on disk. Later tests add a calibration sheet and require the first sheet to stay the same.
 */
#include "core/excel/LedgerWorkbookWriter.h"

#include "core/excel/CalibrationRows.h"
#include "core/excel/MeterRows.h"
#include "core/excel/Workbook.h"

#include "ZipFixture.h"
#include "orvessa/TestConfig.h"

#include "OutputFolder.h"

#include <gtest/gtest.h>
#include <minizip/unzip.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

using orvessa::CalibrationRow;
using orvessa::Meter;
using orvessa::MeterInput;
using orvessa::excel::CellKind;
using orvessa::excel::defaultExportFileName;
using orvessa::excel::ExportError;
using orvessa::excel::ExportOptions;
using orvessa::excel::readMeterInputs;
using orvessa::excel::readWorkbookFile;
using orvessa::excel::readWorkbookSheet;
using orvessa::excel::Row;
using orvessa::excel::writeLedgerWorkbook;

namespace {

// Gives the shared folder fixture a suite name of its own; m_dir and files() come from the base
// class.
class ExportFolder : public orvessa::test::OutputFolder {};

// Turns a vector into a one-pass source. The lambda keeps a reference, so the vector must outlive
// the export. The position sits behind a shared_ptr because std::function may be copied, and all
// copies must advance the same counter.
std::function<bool(Meter&)> feed(const std::vector<Meter>& records) {
    auto next = std::make_shared<std::size_t>(0);
    return [&records, next](Meter& m) {
        // At the end the record is left untouched, so the caller must not use it after a false; an
        // empty vector gives false on the first call.
        if (*next == records.size()) return false;
        m = records[(*next)++];
        return true;
    };
}

// Fills only the fields the tests vary. The conclusion is set to 合格, so a test that wants it empty
// has to clear it afterwards.
Meter record(std::int64_t id, std::string name, std::string code, std::int64_t cycleDays) {
    Meter m;
    m.id = id;
    m.fields.name = std::move(name);
    m.fields.code = std::move(code);
    m.fields.cycle_days = cycleDays;
    m.fields.conclusion = "合格";
    return m;
}

// Three records with ids 7, 3 and 1, in that order, so a writer that sorted by id or printed the
// id as the row number would fail the assertions on the first column.
std::vector<Meter> sampleRecords() {
    Meter full = record(7, "压力表", "P-1", 365);
    full.fields.type = "弹簧管";
    // Markup characters and quotes have to be escaped in the sheet's XML and come back unchanged.
    full.fields.model = "<b>Y-100</b> & \"x\"";
    full.fields.precision_val = "1001";
    // Looks like a formula but must stay a text cell; evaluated, it would read back as 2.
    full.fields.specification = "=1+1";
    // The outer spaces belong to the value and must survive the round trip.
    full.fields.department = "  计量室 ";
    full.fields.location = "A区\n第二行";
    full.fields.last_calibration_date = "2024-01-05";
    // The dotted form is not one the import rewrites to dashes, so it too can be compared with the
    // stored text.
    full.fields.next_calibration_date = "2024.1.5";
    // Hard cases for XML text: a literal that looks like an _xHHHH_ escape and would decode to
    // "A", a carriage return that a parser would turn into a line feed, and two characters XML 1.0
    // does not allow.
    full.fields.result = "_x0041_ \r \x01 \xEF\xBF\xBE";
    full.fields.conclusion = "不合格";
    Meter empty = record(3, "", "", -3); // every text empty, the conclusion too
    empty.fields.conclusion = "";
    // The cycle is 2^53 + 1, which no double can hold; it reads back as 9007199254740992.
    return {full, empty, record(1, "天平", "T-1", 9007199254740993)};
}

TEST_F(ExportFolder, theWorkbookReadsBackCellForCell) {
    const auto target = m_dir / u8"台账.xlsx";
    const auto records = sampleRecords();
    std::vector<std::uint64_t> progress;
    ExportOptions options;
    options.progress = [&](std::uint64_t n) { progress.push_back(n); };
    // The progress lambda and the source both refer to locals, which is enough because the export
    // has finished when the call returns.
    ASSERT_TRUE(writeLedgerWorkbook(target, feed(records), options));
    EXPECT_EQ(files(), std::vector<std::string>{"台账.xlsx"}); // no temporary file left
    // Three records bring a single report, holding the total.
    EXPECT_EQ(progress, std::vector<std::uint64_t>{3});

    std::vector<Row> rows;
    readWorkbookFile(target, [&](const Row& r) {
        rows.push_back(r);
        return true;
    });
    // The header row and one row for each of the three records.
    ASSERT_EQ(rows.size(), 4u);
    for (const Row& row : rows) {
        ASSERT_EQ(row.cells.size(), 14u) << "row " << row.index; // empty texts are text cells too
        for (std::uint32_t c = 0; c < 14; ++c) {
            // Row 0 holds the headers, all text. From row 1 on, column 0 (the running number) and
            // column 9 (the cycle) are numbers.
            const bool number = row.index > 0 && (c == 0 || c == 9);
            EXPECT_EQ(row.cells[c].kind, number ? CellKind::Number : CellKind::Text) << row.index << "/" << c;
        }
    }
    for (std::uint32_t c = 0; c < 14; ++c)
        EXPECT_EQ(rows[0].cells[c].text, orvessa::excel::kExportHeaders[c]);
    // The first column counts 1, 2, 3 in the order of the source; the ids would give 7 here.
    EXPECT_EQ(rows[1].cells[0].number, 1);
    EXPECT_EQ(rows[3].cells[0].number, 3);
    EXPECT_EQ(rows[2].cells[9].number, -3);

    // Imported back, every field is the stored one (the cycle as the nearest double, as a spreadsheet holds it).
    std::vector<MeterInput> back;
    // Records arrive in batches, so each one is appended to those before it.
    readMeterInputs(target, [&](std::vector<MeterInput>& b) { back.insert(back.end(), b.begin(), b.end()); });
    ASSERT_EQ(back.size(), 3u);
    // Pairing by index works only if no row is skipped on import. The record with empty texts is
    // kept because its cycle of -3 counts as a value; a running number alone would not keep it.
    for (std::size_t i = 0; i < 3; ++i) {
        const MeterInput& a = records[i].fields;
        const MeterInput& b = back[i];
        EXPECT_EQ(b.name, a.name);
        EXPECT_EQ(b.type, a.type);
        EXPECT_EQ(b.model, a.model);
        EXPECT_EQ(b.code, a.code);
        EXPECT_EQ(b.precision_val, a.precision_val);
        EXPECT_EQ(b.specification, a.specification);
        EXPECT_EQ(b.department, a.department);
        EXPECT_EQ(b.location, a.location);
        EXPECT_EQ(b.last_calibration_date, a.last_calibration_date);
        EXPECT_EQ(b.next_calibration_date, a.next_calibration_date);
        EXPECT_EQ(b.result, a.result);
        // The second record checks that an empty conclusion stays empty and does not become 合格.
        EXPECT_EQ(b.conclusion, a.conclusion);
    }
    // The cycles are compared apart from the loop because the third one differs from the stored
    // value by 1.
    EXPECT_EQ(back[0].cycle_days, 365);
    EXPECT_EQ(back[1].cycle_days, -3);
    EXPECT_EQ(back[2].cycle_days, 9007199254740992);
}

// What openpyxl (and so the end-to-end tests) sees: sheet name, widths, value types, empty texts as None.
TEST_F(ExportFolder, openpyxlSeesTheLayout) {
#ifdef _WIN32
    GTEST_SKIP() << "runs the build machine's python3 and openpyxl, which a Windows program cannot start";
#else
    const auto target = m_dir / "out.xlsx";
    const auto records = sampleRecords();
    ASSERT_TRUE(writeLedgerWorkbook(target, feed(records)));
    const auto script = m_dir / "check.py";
    {
        std::FILE* f = std::fopen(script.string().c_str(), "w");
        ASSERT_NE(f, nullptr);
        // The script prints "ok" only after its last assertion. Widths are compared after rounding
        // down, so a fractional part in the stored width does no harm. An empty text cell shows up
        // as None, while its type still has to be a text type.
        std::fputs(R"PY(import math, sys, openpyxl
book = openpyxl.load_workbook(sys.argv[1])
assert book.sheetnames == ["计量器具台账"], book.sheetnames
sheet = book["计量器具台账"]
rows = list(sheet.iter_rows())
assert [c.value for c in rows[0]] == ["序号", "名称", "类型", "型号", "编号", "精度", "规格", "部门", "位置",
    "周期(天)", "上次校准日期", "待校准日期", "结果", "结论"], [c.value for c in rows[0]]
widths = [sheet.column_dimensions[openpyxl.utils.get_column_letter(i + 1)].width for i in range(14)]
assert [math.floor(w) for w in widths] == [6, 20, 10, 12, 14, 10, 12, 12, 12, 10, 14, 14, 10, 8], widths
for row in rows[1:]:
    types = [c.data_type for c in row]
    assert types[0] == "n" and types[9] == "n", types
    assert all(t in ("s", "str") for t in types[1:9] + types[10:]), types
assert [c.value for c in rows[1]][:6] == [1, "压力表", "弹簧管", '<b>Y-100</b> & "x"', "P-1", "1001"]
assert rows[2][13].value is None and rows[2][9].value == -3
print("ok")
)PY",
                   f);
        // Closing flushes the script to disk before python3 opens it.
        std::fclose(f);
    }
    // Errors go to the same pipe as the output, so a failed assertion puts its traceback into the
    // test's message. The quotes keep a path with spaces in one argument.
    const std::string command = "/usr/bin/python3 '" + script.string() + "' '" + target.string() + "' 2>&1";
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    ASSERT_TRUE(pipe);
    std::string output;
    std::array<char, 512> buf{};
    // Each call reads at most 511 characters, so a long traceback is put together from several
    // pieces.
    while (std::fgets(buf.data(), buf.size(), pipe.get()))
        output += buf.data();
    EXPECT_EQ(output, "ok\n");
#endif
}

// An export without records serves as the import template: the source returns false at once and
// only the header row is written.
TEST_F(ExportFolder, noRecordGivesTheTemplate) {
    const auto target = m_dir / u8"计量器具导入模板.xlsx";
    const std::vector<Meter> none;
    ASSERT_TRUE(writeLedgerWorkbook(target, feed(none)));
    std::vector<Row> rows;
    readWorkbookFile(target, [&](const Row& r) {
        rows.push_back(r);
        return true;
    });
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].cells.size(), 14u);
}

// An existing file must keep its content when an export to the same name is cancelled, which also
// means that the new workbook may not be written over it on the way.
TEST_F(ExportFolder, cancellingLeavesTheTargetAsItWas) {
    const auto target = m_dir / "old.xlsx";
    {
        std::FILE* f = std::fopen(target.string().c_str(), "w");
        std::fputs("old", f);
        std::fclose(f);
    }
    // Enough records for a progress report of 10000 or more to arrive while rows are still to
    // come.
    std::vector<Meter> many(20000, record(1, "甲", "A", 1));
    std::atomic<bool> cancel{false};
    ExportOptions options;
    options.cancel = &cancel;
    options.progress = [&](std::uint64_t n) {
        // Compares with >= so that the test does not depend on the exact step between reports.
        if (n >= 10000) cancel = true;
    };
    EXPECT_FALSE(writeLedgerWorkbook(target, feed(many), options));
    // Only the old file may remain; a leftover temporary file would show up in this list.
    EXPECT_EQ(files(), std::vector<std::string>{"old.xlsx"});
    EXPECT_EQ(orvessa::test::readFile(target), "old");
}

// The source throws on its third call, after two good records, so the export has begun when it
// fails. The exception must reach the caller, and the folder must end up empty.
TEST_F(ExportFolder, aFailingQueryLeavesNoFile) {
    const auto target = m_dir / "x.xlsx";
    int calls = 0;
    EXPECT_THROW(writeLedgerWorkbook(target,
                                     [&](Meter& m) {
                                         if (++calls == 3) throw std::runtime_error("查询失败: disk I/O error");
                                         m = record(1, "a", "b", 1);
                                         return true;
                                     }),
                 std::runtime_error);
    EXPECT_TRUE(files().empty());
}

TEST(LedgerWorkbookWriter, anUnwritableFolderIsReported) {
    try {
        // The source has no records, so creating the file is the step that fails; on Linux /proc
        // accepts no new files.
        writeLedgerWorkbook("/proc/x.xlsx", [](Meter&) { return false; });
        FAIL() << "written";
    } catch (const ExportError& e) {
        // rfind with position 0 can match only at the very start, so this tests for a prefix.
        EXPECT_EQ(std::string(e.what()).rfind("创建", 0), 0u) << e.what();
    }
}

// Two levels of the path do not exist. The export must report this and not create even the first
// of them.
TEST_F(ExportFolder, aMissingFolderIsNotCreated) {
    const std::filesystem::path target = m_dir / "never" / "made" / "x.xlsx";
    try {
        writeLedgerWorkbook(target, [](Meter&) { return false; });
        FAIL() << "written";
    } catch (const ExportError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("创建文件失败: ", 0), 0u) << e.what();
    }
    EXPECT_FALSE(std::filesystem::exists(m_dir / "never"));
}

TEST(LedgerWorkbookWriter, defaultNamesUseTheLocalDate) {
    const char* old = std::getenv("TZ");
    // Copied because setenv may invalidate the pointer that getenv returned; later the pointer is
    // used only to tell an unset variable from an empty one.
    const std::string saved = old ? old : "";
    const std::time_t instant = 1704411000; // 2024-01-04 23:30 UTC
    // The Windows C runtime knows only the "NAMEoffset" form of TZ.
#ifdef _WIN32
    const char* const east = "CST-8";
    // In this form the sign counts westward: CST-8 is UTC+8 and EST5 is UTC-5. January has no
    // daylight saving time, so both forms give the same local times.
    const char* const west = "EST5";
#else
    const char* const east = "Asia/Shanghai";
    const char* const west = "America/New_York";
#endif
    ::setenv("TZ", east, 1);
    ::tzset();
    // 23:30 UTC is 07:30 on the 5th at UTC+8.
    EXPECT_EQ(defaultExportFileName(true, instant), "计量器具台账_2024-01-05.xlsx");
    ::setenv("TZ", west, 1);
    ::tzset();
    // The same instant is 18:30 on the 4th at UTC-5, so a name built from UTC would fail one of
    // the two checks.
    EXPECT_EQ(defaultExportFileName(true, instant), "计量器具台账_2024-01-04.xlsx");
    // The template's name carries no date.
    EXPECT_EQ(defaultExportFileName(false, instant), "计量器具导入模板.xlsx");
    // The zone belongs to the whole process, so it is put back for the tests that run afterwards.
    if (old)
        ::setenv("TZ", saved.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

// ------------------------------------------------------------------------------------- the calibration sheet

std::function<bool(CalibrationRow&)> feedCalibrations(const std::vector<CalibrationRow>& rows) {
    // Same contract as feed(): shared position, one pass, and the vector has to outlive the
    // function.
    auto next = std::make_shared<std::size_t>(0);
    return [&rows, next](CalibrationRow& r) {
        if (*next == rows.size()) return false;
        r = rows[(*next)++];
        return true;
    };
}

// The middle record is wholly empty and must still get a row. The braces fill the fields in the
// order date, kind, body, certificate number, result, conclusion, next date, note.
std::vector<CalibrationRow> sampleCalibrations() {
    CalibrationRow odd;
    odd.code = "P-1";
    odd.fields = {"2024-03-01", "检定", "<市计量院> & 分院", "_x0041_", "示值\n误差 \x01", "合格", "2024-08-28", ""};
    CalibrationRow empty; // every text empty
    CalibrationRow plain;
    plain.code = "T-1";
    plain.fields = {"2023-05-06", "校准", "省院", "JZ-2", "正常", "准用", "2024-05-06", "复校"};
    return {odd, empty, plain};
}

// One entry of a zip, inflated.
std::string zipEntry(const std::filesystem::path& zip, const char* name) {
    std::unique_ptr<void, int (*)(unzFile)> file(unzOpen64(zip.string().c_str()), unzClose);
    // An entry that cannot be found or opened gives an empty string, which the callers use to tell
    // whether a sheet exists.
    if (!file || unzLocateFile(file.get(), name, 0) != UNZ_OK || unzOpenCurrentFile(file.get()) != UNZ_OK) return {};
    std::string out;
    char buffer[4096];
    int n = 0;
    // The count is 0 at the end of the entry and negative on an error; both end the loop.
    while ((n = unzReadCurrentFile(file.get(), buffer, sizeof buffer)) > 0)
        out.append(buffer, static_cast<std::size_t>(n));
    unzCloseCurrentFile(file.get());
    return out;
}

std::vector<Row> sheetRows(const std::filesystem::path& path, const char* sheet) {
    std::vector<Row> rows;
    // An EXPECT, since gtest's ASSERT macros return without a value and so cannot be used in a
    // function that returns one.
    EXPECT_TRUE(readWorkbookSheet(path, sheet, [&](const Row& r) {
        rows.push_back(r);
        return true;
    })) << path;
    return rows;
}

// The cells of rows as texts, row by row; a non-text cell shows as "#".
std::vector<std::vector<std::string>> texts(const std::vector<Row>& rows) {
    std::vector<std::vector<std::string>> out;
    for (const Row& row : rows) {
        // Added before the cells are looked at, so a row without cells still appears as an empty
        // list.
        out.emplace_back();
        for (const auto& cell : row.cells)
            out.back().push_back(cell.kind == CellKind::Text ? cell.text : "#");
    }
    return out;
}

// The order is that of the sheet's columns and must match kCalibrationHeaders, code first.
std::vector<std::string> asTexts(const CalibrationRow& r) {
    const auto& f = r.fields;
    return {r.code, f.date, f.kind, f.body, f.certificateNo, f.result, f.conclusion, f.nextDate, f.note};
}

TEST_F(ExportFolder, theCalibrationSheetFollowsAnUnchangedFirstSheet) {
    const auto records = sampleRecords();
    const auto calibrations = sampleCalibrations();
    const auto one = m_dir / "one.xlsx";
    const auto two = m_dir / "two.xlsx";
    ASSERT_TRUE(writeLedgerWorkbook(one, feed(records)));
    std::vector<std::uint64_t> progress;
    ExportOptions options;
    options.progress = [&](std::uint64_t n) { progress.push_back(n); };
    ASSERT_TRUE(writeLedgerWorkbook(two, feed(records), feedCalibrations(calibrations), options));
    // Calibration rows are not counted; otherwise the three of them would change the total or add
    // a report.
    EXPECT_EQ(progress, std::vector<std::uint64_t>{3}); // the instruments

    const std::string first = zipEntry(one, "xl/worksheets/sheet1.xml");
    // Needed before the comparison, because two entries that both failed to open would be equal as
    // well.
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(zipEntry(two, "xl/worksheets/sheet1.xml"), first);
    EXPECT_TRUE(zipEntry(one, "xl/worksheets/sheet2.xml").empty());

    // Every value a text cell holding the stored text, empty ones included, in the order given.
    std::vector<std::vector<std::string>> expected = {std::vector<std::string>(
        std::begin(orvessa::excel::kCalibrationHeaders), std::end(orvessa::excel::kCalibrationHeaders))};
    for (const CalibrationRow& r : calibrations)
        expected.push_back(asTexts(r));
    EXPECT_EQ(texts(sheetRows(two, "校准记录")), expected);
    EXPECT_EQ(texts(sheetRows(two, "计量器具台账")), texts(sheetRows(one, "计量器具台账")));

    // No record gives the header row alone.
    const auto empty = m_dir / "template.xlsx";
    const std::vector<CalibrationRow> none;
    // The empty vector behind feed({}) lives until the end of this statement, long enough for the
    // whole export.
    ASSERT_TRUE(writeLedgerWorkbook(empty, feed({}), feedCalibrations(none)));
    EXPECT_EQ(texts(sheetRows(empty, "校准记录")), std::vector<std::vector<std::string>>{expected[0]});
}

TEST_F(ExportFolder, cancellingInTheCalibrationSheetLeavesNoFile) {
    const auto target = m_dir / "x.xlsx";
    std::atomic<bool> cancel{false};
    ExportOptions options;
    options.cancel = &cancel;
    const auto records = sampleRecords();
    EXPECT_FALSE(writeLedgerWorkbook(
        target, feed(records),
        [&](CalibrationRow& r) {
            // This source never returns false, so only the cancel flag can end the export. The
            // flag is raised on the first pull, so a writer that checked it only in the first
            // sheet would never return.
            r = sampleCalibrations()[0];
            cancel = true;
            return true;
        },
        options));
    EXPECT_TRUE(files().empty());
}

// What other programs make of the two sheets: openpyxl sees their names, headers, widths and text cells, and
// LibreOffice, writing the workbook again as .xls, keeps the records' sheet as it was.
TEST_F(ExportFolder, otherProgramsReadBothSheets) {
#ifdef _WIN32
    GTEST_SKIP() << "runs the build machine's python3, openpyxl and LibreOffice, which a Windows program cannot start";
#else
    const auto target = m_dir / "both.xlsx";
    const auto records = sampleRecords();
    const auto calibrations = sampleCalibrations();
    ASSERT_TRUE(writeLedgerWorkbook(target, feed(records), feedCalibrations(calibrations)));
    const auto script = m_dir / "check.py";
    {
        std::FILE* f = std::fopen(script.string().c_str(), "w");
        ASSERT_NE(f, nullptr);
        // The empty record sits at rows[2], so its cells must all be None, and rows[3] is the
        // plain record. E2 is the code of the first meter, which shows that the first sheet kept
        // its place.
        std::fputs(R"PY(import math, sys, openpyxl
book = openpyxl.load_workbook(sys.argv[1])
assert book.sheetnames == ["计量器具台账", "校准记录"], book.sheetnames
sheet = book["校准记录"]
rows = list(sheet.iter_rows())
assert [c.value for c in rows[0]] == ["编号", "校准日期", "类型", "机构", "证书编号", "结果", "结论", "下次校准日期",
    "备注"], [c.value for c in rows[0]]
widths = [sheet.column_dimensions[openpyxl.utils.get_column_letter(i + 1)].width for i in range(9)]
assert [math.floor(w) for w in widths] == [14, 12, 8, 20, 16, 16, 8, 14, 20], widths
assert all(c.data_type in ("s", "str") for row in rows for c in row)
assert [c.value for c in rows[3]] == ["T-1", "2023-05-06", "校准", "省院", "JZ-2", "正常", "准用", "2024-05-06", "复校"]
assert all(c.value is None for c in rows[2])
assert book["计量器具台账"]["E2"].value == "P-1"
print("ok")
)PY",
                   f);
        std::fclose(f);
    }
    // Gives empty output when the process cannot be started, which fails the comparison with "ok".
    const auto run = [](const std::string& command) {
        std::unique_ptr<std::FILE, int (*)(std::FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
        std::string output;
        std::array<char, 512> buf{};
        while (pipe && std::fgets(buf.data(), buf.size(), pipe.get()))
            output += buf.data();
        return output;
    };
    EXPECT_EQ(run("/usr/bin/python3 '" + script.string() + "' '" + target.string() + "' 2>&1"), "ok\n");

    // A home and profile inside the test folder keep the user's own LibreOffice settings, or a
    // running instance, from affecting the conversion.
    const auto home = m_dir / "lo";
    run("HOME='" + home.string() + "' soffice --headless -env:UserInstallation=file://" + home.string() +
        "/profile --convert-to xls --outdir '" + m_dir.string() + "' '" + target.string() + "' >/dev/null 2>&1");
    const auto xls = m_dir / "both.xls";
    ASSERT_TRUE(std::filesystem::exists(xls)) << "LibreOffice wrote no .xls";
    // LibreOffice leaves out the cells that hold empty texts (the empty record's row with them), and keeps _xHHHH_
    // escapes as they are written, as it does in the first sheet; the other texts are the stored ones.
    const auto fromLibreOffice = texts(sheetRows(xls, "校准记录"));
    const auto written = texts(sheetRows(target, "校准记录"));
    // Header, first and last record. The empty one has gone, so index 2 here stands against index
    // 3 of the written sheet.
    ASSERT_EQ(fromLibreOffice.size(), 3u);
    EXPECT_EQ(fromLibreOffice[0], written[0]);
    // Only this cell of the first record is compared, as its other texts include an escape, a
    // control character and an empty note.
    EXPECT_EQ(fromLibreOffice[1][3], "<市计量院> & 分院");
    EXPECT_EQ(fromLibreOffice[2], written[3]);
#endif
}

} // namespace
