/*
 * Checks how calibration records are read from spreadsheets, first by feeding built rows to the
 * mapper and then by reading whole workbooks. Records reach a callback one at a time, and the
 * helpers flatten each into one line of text, so that a single comparison covers every field and
 * the sheet row. The workbook tests also check which sheet gives instruments and which gives
 * records, that .xls and .xlsx agree, and that a read can be cancelled.
 */
#include "core/excel/CalibrationRows.h"

#include "ZipFixture.h"
#include "orvessa/TestConfig.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using orvessa::CalibrationRow;
using orvessa::MeterInput;
using orvessa::excel::CalibrationRowMapper;
using orvessa::excel::Cell;
using orvessa::excel::CellKind;
using orvessa::excel::kNoCalibrationHeaderMessage;
using orvessa::excel::MappingError;
using orvessa::excel::readImportWorkbook;
using orvessa::excel::Row;

namespace {

Cell text(std::uint32_t column, std::string t) {
    Cell c;
    c.column = column;
    c.kind = CellKind::Text;
    c.text = std::move(t);
    return c;
}

// A date is a plain serial number in a spreadsheet, and isDate alone marks it as one. Without the
// flag the number is taken as it is, as with the code 1001 below.
Cell number(std::uint32_t column, double n, bool isDate = false) {
    Cell c;
    c.column = column;
    c.kind = CellKind::Number;
    c.number = n;
    c.isDate = isDate;
    return c;
}

// The index counts from 0, while the records report rows from 1: row(2, ...) comes out as "@3".
Row row(std::uint32_t index, std::vector<Cell> cells) {
    return Row{index, std::move(cells)};
}

// code|date|kind|body|certificate|result|conclusion|next|note@row
std::string describe(const CalibrationRow& r) {
    const auto& f = r.fields;
    return r.code + "|" + f.date + "|" + f.kind + "|" + f.body + "|" + f.certificateNo + "|" + f.result + "|" +
           f.conclusion + "|" + f.nextDate + "|" + f.note + "@" + std::to_string(r.sheetRow);
}

// The mapper hands over records through the callback, so out must outlive it. finish() tells it
// that no more rows will come, which matters for a sheet that ends before its headers were found.
std::vector<std::string> mapAll(const std::vector<Row>& rows) {
    std::vector<std::string> out;
    CalibrationRowMapper mapper([&](CalibrationRow&& r) { out.push_back(describe(r)); });
    for (const Row& r : rows)
        mapper.addRow(r);
    mapper.finish();
    return out;
}

// Goes through finish() too, so an error that shows only at the end of the rows is caught as well.
// Other exceptions pass through and fail the test.
std::string mappingError(const std::vector<Row>& rows) {
    try {
        mapAll(rows);
    } catch (const MappingError& e) {
        return e.what();
    }
    return "(no error)";
}

} // namespace

// Columns are found by their headers wherever they stand (a title row and other columns around them); dates are
// normalised, kind and conclusion trimmed with their defaults, other texts kept; blank rows give nothing.
TEST(CalibrationRows, columnsAreFoundByTheirHeaders) {
    // The header row names 编号 twice, in columns 3 and 10, to show that the first one counts. Index
    // 3 is left out, so a sheet row can't be confused with a running count.
    const std::vector<Row> rows = {
        row(0, {text(0, "校准记录")}),
        row(1, {text(0, "序号"), text(1, "结论"), text(2, "校准日期"), text(3, "编号"), text(4, "备注"),
                text(5, "下次校准日期"), text(6, "类型"), text(7, "机构"), text(8, "证书编号"), text(9, "结果"),
                text(10, "编号"), text(11, "其他")}),
        row(2, {number(0, 1), text(1, " 准用 "), number(2, 45352, true), text(3, "P-1"), text(4, " 注 "),
                text(5, "2025年3月1日"), text(6, "校准"), text(7, "市院"), text(8, "JD-1"), text(9, "合格 "),
                text(10, "忽略"), text(11, "x")}),
        row(4, {number(0, 2), text(2, "2024/1/5"), number(3, 1001)}),
        row(5, {number(0, 3), text(1, " "), text(3, "\u3000"), text(11, "只有其他列")}),
        row(6, {text(1, "不合格"), text(2, "2024-02-30"), text(3, "T-1"), text(6, "  ")}),
    };
    // Serial 45352 becomes 2024-03-01. The record in row 5 has no kind or conclusion and gets 检定
    // and 合格. 2024-02-30 is no real date and is passed on as text instead of being dropped. Row 6
    // has only a number, blanks and a foreign column, so it gives no record; its code is an
    // ideographic space, which must count as blank too.
    EXPECT_EQ(mapAll(rows), (std::vector<std::string>{
                                "P-1|2024-03-01|校准|市院|JD-1|合格 |准用|2025-03-01| 注 @3",
                                "1001|2024-01-05|检定||||合格||@5",
                                "T-1|2024-02-30|检定||||不合格||@7",
                            }));
}

TEST(CalibrationRows, aSheetWithoutItsHeaderRowIsRefused) {
    // The first row that holds a cell is row 4; the headers may stand on its tenth row, row 13, and no later.
    const auto titlesThenHeaders = [](std::uint32_t titles) {
        std::vector<Row> rows;
        for (std::uint32_t i = 0; i < titles; ++i)
            rows.push_back(row(i + 3, {text(0, "说明")}));
        // With 9 titles the headers get index 12, which is sheet row 13 and the tenth row from the
        // first. With 10 titles they come one row too late.
        rows.push_back(row(titles + 3, {text(0, "编号"), text(1, "校准日期")}));
        return rows;
    };
    struct Case {
        const char* what;
        std::vector<Row> rows;
        std::string expected;
    };
    // A sheet without any rows is no error, whereas one that has rows but no headers is. One of
    // the two headers alone isn't enough either.
    const Case cases[] = {
        {"no rows at all", {}, "(no error)"},
        {"headers of the instruments", {row(0, {text(0, "编号"), text(1, "名称")})}, kNoCalibrationHeaderMessage},
        {"校准日期 alone",
         {row(0, {text(0, "校准日期")}), row(1, {text(0, "2024-01-05")})},
         kNoCalibrationHeaderMessage},
        {"the headers on the tenth row", titlesThenHeaders(9), "(no error)"},
        {"the headers on the eleventh row", titlesThenHeaders(10), kNoCalibrationHeaderMessage},
    };
    for (const Case& c : cases)
        EXPECT_EQ(mappingError(c.rows), c.expected) << c.what;
}

// ------------------------------------------------------------------------------------------------ whole workbooks

namespace {

// Collects what one workbook gave: only the codes of the instruments, but each record in full.
struct Read {
    std::vector<std::string> meters; // codes
    std::vector<std::string> calibrations;
    std::uint64_t skipped = 0;
};

// Besides collecting, it checks that the reported counts match the number of callback calls, so
// each test that uses it covers this too.
Read readFile(const std::filesystem::path& path) {
    Read out;
    const auto counts = readImportWorkbook(
        path, [&](MeterInput&& m) { out.meters.push_back(m.code); },
        [&](CalibrationRow&& r) { out.calibrations.push_back(describe(r)); });
    EXPECT_TRUE(counts);
    // EXPECT doesn't stop the function, so the result is tested again before it is dereferenced; a
    // cancelled read gives none.
    if (counts) {
        EXPECT_EQ(counts->meters, out.meters.size());
        EXPECT_EQ(counts->calibrations, out.calibrations.size());
        out.skipped = counts->skipped;
    }
    return out;
}

// Builds a cell that carries its text itself, so no shared string table is needed. The text isn't
// escaped and must not contain characters such as < or &.
std::string inline_(const char* ref, const char* t) {
    return std::string("<c r=\"") + ref + "\" t=\"inlineStr\"><is><t>" + t + "</t></is></c>";
}

// Keeps the path of each file written by a test and deletes them in TearDown, which GoogleTest
// also runs after a failed check. Sample files from the data folder aren't registered here and so
// stay.
class ImportWorkbook : public ::testing::Test {
protected:
    std::filesystem::path write(const std::string& name, const std::string& bytes) {
        const auto path = orvessa::test::tempPath(name);
        // The stream is a temporary and closes at the end of this statement, so the file is
        // complete before its path is returned.
        std::ofstream(path, std::ios::binary) << bytes;
        m_files.push_back(path);
        return path;
    }
    void TearDown() override {
        for (const auto& f : m_files)
            std::filesystem::remove(f);
    }
    std::vector<std::filesystem::path> m_files;
};

} // namespace

TEST_F(ImportWorkbook, theFirstSheetHoldsInstrumentsOrRecordsOnly) {
    // Instruments: no record is looked for in a text file, and blank rows are counted as before.
    const Read ledger = readFile(write("ledger.csv", "名称,编号,结果\n压力表,P-1,合格\n  ,,\n"));
    EXPECT_EQ(ledger.meters, std::vector<std::string>{"P-1"});
    EXPECT_TRUE(ledger.calibrations.empty());
    // The last line holds only spaces and commas. It gives no instrument but is counted as
    // skipped.
    EXPECT_EQ(ledger.skipped, 1u);

    // Records only: the header row (after a title) has 编号 and 校准日期, so 编号, 类型, 结果 and 结论 name no
    // instrument.
    const Read records =
        readFile(write("records.csv", "校准记录\n编号,校准日期,类型,结果,结论\nP-1,2024/3/1,,正常,\n"));
    // A sheet is taken either for instruments or for records, so the code P-1 must not turn up
    // here as well.
    EXPECT_TRUE(records.meters.empty());
    // The empty 类型 and 结论 cells get their defaults, 检定 and 合格. The title is row 1 and the headers
    // are row 2, hence "@3".
    EXPECT_EQ(records.calibrations, std::vector<std::string>{"P-1|2024-03-01|检定|||正常|合格||@3"});
}

TEST_F(ImportWorkbook, theSheetNamedForRecordsGivesThem) {
    orvessa::test::Book book;
    // Names and sheets belong together by position. The second sheet has valid record headers, but
    // its name isn't that of the records, so NOT-READ must not appear in the result.
    book.names = {"台账", "说明", "校准记录"};
    book.sheets = {"<row r=\"1\">" + inline_("A1", "名称") + inline_("B1", "编号") + "</row><row r=\"2\">" +
                       inline_("A2", "压力表") + inline_("B2", "P-1") + "</row>",
                   "<row r=\"1\">" + inline_("A1", "编号") + inline_("B1", "校准日期") + "</row><row r=\"2\">" +
                       inline_("A2", "NOT-READ") + inline_("B2", "2024-01-01") + "</row>",
                   "<row r=\"1\">" + inline_("A1", "编号") + inline_("B1", "校准日期") + "</row><row r=\"3\">" +
                       inline_("A3", "P-1") + inline_("B3", "2024-01-05") + "</row>"};
    const Read read = readFile(write("named.xlsx", orvessa::test::makeXlsx(book)));
    EXPECT_EQ(read.meters, std::vector<std::string>{"P-1"});
    // The third sheet has no row 2, so "@3" shows that the row number comes from the file and
    // isn't counted.
    EXPECT_EQ(read.calibrations, std::vector<std::string>{"P-1|2024-01-05|检定||||合格||@3"});

    // A records sheet whose headers cannot be found stops the read: its records would otherwise be lost unseen.
    book.sheets[2] = "<row r=\"1\">" + inline_("A1", "编号") + inline_("B1", "日期") + "</row>";
    const auto bad = write("bad.xlsx", orvessa::test::makeXlsx(book));
    // Caught by hand instead of with EXPECT_THROW, because the message is compared too.
    try {
        readImportWorkbook(
            bad, [](MeterInput&&) {}, [](CalibrationRow&&) {});
        ADD_FAILURE() << "read";
    } catch (const MappingError& e) {
        EXPECT_STREQ(e.what(), kNoCalibrationHeaderMessage);
    }
}

// LibreOffice's .xls and openpyxl's .xlsx of one workbook give the same instruments and records.
TEST_F(ImportWorkbook, xlsAndXlsxGiveTheSameRecords) {
    const std::string dir = std::string(orvessa::test::kDataDir) + "/excel/";
    // The .xlsx result is checked against written-out values first, so the .xls comparison below
    // can't pass just because both are empty.
    const Read xlsx = readFile(dir + "calibrations.xlsx");
    EXPECT_EQ(xlsx.meters, (std::vector<std::string>{"P-1", "T-1"}));
    EXPECT_EQ(xlsx.calibrations, (std::vector<std::string>{
                                     "P-1|2024-03-01|检定|市计量院|JD-1|示值误差 0.1|合格||@2",
                                     "T-1|2024-05-06|校准|省计量院|JZ-2|正常|准用|2025-05-06|复校@3",
                                 }));
#ifndef _WIN32 // no .xls reader on Windows
    const Read xls = readFile(dir + "calibrations.xls");
    EXPECT_EQ(xls.meters, xlsx.meters);
    EXPECT_EQ(xls.calibrations, xlsx.calibrations);
#endif
}

TEST_F(ImportWorkbook, cancellingStopsInEitherSheet) {
    // 1500 records are enough for the progress callback to be asked at 1000 rows, but too few for
    // a second thousand.
    std::string csv = "编号,校准日期\n";
    for (int i = 0; i < 1500; ++i)
        csv += "P-" + std::to_string(i) + ",2024-01-05\n";
    std::uint64_t asked = 0;
    const auto counts = readImportWorkbook(
        write("many.csv", csv), [](MeterInput&&) {}, [](CalibrationRow&&) {},
        [&](std::uint64_t rows) {
            asked = rows;
            return false;
        });
    // Returning false ends the read without counts, so a cancelled import can't be mistaken for a
    // short one.
    EXPECT_FALSE(counts);
    EXPECT_EQ(asked, 1000u);
}
