/*
 * Pins down how spreadsheet cells become meter records, from single values up to whole workbooks.
 * Tables of cases first fix the conversions of dates, integers and numbers to text. Then rows are
 * fed to the mapper, which finds the header row, passes each record to a callback and throws
 * MappingError for a sheet or row it must refuse. Finally readMeterInputs runs over prepared and
 * generated workbooks, where records arrive in batches and a progress callback can stop the
 * import. A change to one conversion rule can therefore show up in all three layers.
 */
#include "core/excel/MeterRows.h"

#include "ZipFixture.h"
#include "orvessa/TestConfig.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

using orvessa::MeterInput;
using orvessa::excel::Cell;
using orvessa::excel::CellKind;
using orvessa::excel::CellValue;
using orvessa::excel::jsNumberText;
using orvessa::excel::MappingError;
using orvessa::excel::MeterRowMapper;
using orvessa::excel::normalizeDate;
using orvessa::excel::parseLeadingInt;
using orvessa::excel::readMeterInputs;
using orvessa::excel::Row;

namespace orvessa {
// Stands in MeterInput's own namespace so that argument-dependent lookup finds it from inside
// gtest and std::vector. A field left out here could differ without any test noticing, so a new
// field belongs both here and in PrintTo.
bool operator==(const MeterInput& a, const MeterInput& b) {
    return a.name == b.name && a.type == b.type && a.model == b.model && a.code == b.code &&
           a.precision_val == b.precision_val && a.specification == b.specification && a.department == b.department &&
           a.location == b.location && a.cycle_days == b.cycle_days &&
           a.last_calibration_date == b.last_calibration_date && a.next_calibration_date == b.next_calibration_date &&
           a.result == b.result && a.conclusion == b.conclusion;
}
// gtest finds this by the same lookup and uses it to show both sides of a failed comparison.
void PrintTo(const MeterInput& m, std::ostream* os) {
    *os << "{" << m.name << "|" << m.type << "|" << m.model << "|" << m.code << "|" << m.precision_val << "|"
        << m.specification << "|" << m.department << "|" << m.location << "|" << m.cycle_days << "|"
        << m.last_calibration_date << "|" << m.next_calibration_date << "|" << m.result << "|" << m.conclusion << "}";
}
} // namespace orvessa

namespace {

// This helper and the two after it set the kind together with the one member that goes with it; a
// default CellValue stands for an empty cell.
CellValue text(const char* t) {
    CellValue v;
    v.kind = CellValue::Kind::Text;
    v.text = t;
    return v;
}
CellValue number(double n) {
    CellValue v;
    v.kind = CellValue::Kind::Number;
    v.number = n;
    return v;
}
CellValue boolean(bool b) {
    CellValue v;
    v.kind = CellValue::Kind::Boolean;
    v.boolean = b;
    return v;
}

// The expected text is compared as it stands, so a value that is no date must come out as plain
// text and not as an error.
struct DateCase {
    CellValue value;
    const char* expected;
};

void PrintTo(const DateCase& c, std::ostream* os) {
    *os << c.expected;
}

class NormalizeDate : public ::testing::TestWithParam<DateCase> {};

// Whatever the machine's time zone: a serial day number gives the date the spreadsheet shows.
TEST_P(NormalizeDate, GivesTheDateText) {
    EXPECT_EQ(normalizeDate(GetParam().value), GetParam().expected);
}

// Serial numbers lose their time of day: 45296.999 is still 2024-01-05. The range starts between
// 58.9 and 59.5 and ends at 9999-12-31; outside it the number is kept as text. Serial 60 gives
// 1900-02-29, a day spreadsheets count though the calendar lacks it. Texts need a four-digit year
// and one or two ASCII digits for month and day; they are padded but not checked against the
// calendar, so 2024/0/0 gives 2024-00-00. Other texts are only trimmed, and a text "45296" is not
// taken as a serial number.
INSTANTIATE_TEST_SUITE_P(
    Values, NormalizeDate,
    ::testing::Values(DateCase{number(45296), "2024-01-05"}, DateCase{number(45296.75), "2024-01-05"},
                      DateCase{number(45296.999), "2024-01-05"}, DateCase{number(45291), "2023-12-31"},
                      DateCase{number(45351), "2024-02-29"}, DateCase{number(59.5), "1900-02-28"},
                      DateCase{number(60), "1900-02-29"}, DateCase{number(61), "1900-03-01"},
                      DateCase{number(2958465), "9999-12-31"}, DateCase{number(1e9), "1000000000"},
                      DateCase{number(45), "45"}, DateCase{number(58.9), "58.9"}, DateCase{number(-5), "-5"},
                      DateCase{number(0), ""}, DateCase{text(""), ""}, DateCase{CellValue{}, ""},
                      DateCase{boolean(false), ""}, DateCase{boolean(true), "true"},
                      DateCase{number(std::numeric_limits<double>::quiet_NaN()), "NaN"},
                      DateCase{text("2024/1/5"), "2024-01-05"}, DateCase{text("2024-01-05"), "2024-01-05"},
                      DateCase{text("2024年1月5日"), "2024-01-05"}, DateCase{text("2024年01月05日"), "2024-01-05"},
                      DateCase{text("2024年1月5"), "2024-01-05"}, DateCase{text("2024/1-5"), "2024-01-05"},
                      DateCase{text("  2024/1/5\u3000"), "2024-01-05"}, DateCase{text("2024-13-45"), "2024-13-45"},
                      DateCase{text("2024/0/0"), "2024-00-00"}, DateCase{text("2024.1.5"), "2024.1.5"},
                      DateCase{text("2024-01-05 10:30"), "2024-01-05 10:30"}, DateCase{text("24-1-5"), "24-1-5"},
                      DateCase{text("2024-001-5"), "2024-001-5"}, DateCase{text("2024-1-5日日"), "2024-1-5日日"},
                      DateCase{text("２０２４-1-5"), "２０２４-1-5"}, DateCase{text(" 下周 "), "下周"},
                      DateCase{text("\xC2\xA0\t45296\n"), "45296"}));

// With 400 digits the value is above the largest double, about 1.8e308, so it must be refused like
// an infinity.
const std::string kFourHundredNines(400, '9');

// No value means the number does not fit into 64 bits or is not finite. That differs from 0, the
// result for a cell that has no number at its start.
struct IntCase {
    CellValue value;
    std::optional<std::int64_t> expected;
};

void PrintTo(const IntCase& c, std::ostream* os) {
    *os << (c.expected ? std::to_string(*c.expected) : "none");
}

class LeadingInt : public ::testing::TestWithParam<IntCase> {};

TEST_P(LeadingInt, TakesTheDigitsAtTheStart) {
    EXPECT_EQ(parseLeadingInt(GetParam().value), GetParam().expected);
}

// Text is read as the longest number at its start, exponent included: "1.5e3天" gives 1500, while
// "7e" gives 7. Fractions are cut towards zero, so -0.5 gives 0. A plus sign, or a space after the
// minus, means no number. The value passes through a double, which decides the limits:
// 9223372036854775807 rounds up to 2^63 and is refused, while -9223372036854775808 is exactly
// -2^63 and fits.
INSTANTIATE_TEST_SUITE_P(
    Values, LeadingInt,
    ::testing::Values(IntCase{text("30天"), 30}, IntCase{number(30.5), 30}, IntCase{text(" -7x"), -7},
                      IntCase{text("\u3000 12"), 12}, IntCase{text("abc"), 0}, IntCase{text(""), 0},
                      IntCase{CellValue{}, 0}, IntCase{text("- 5"), 0}, IntCase{text("+5"), 0},
                      IntCase{number(1e21), std::nullopt}, IntCase{number(1e308), std::nullopt},
                      IntCase{number(-1e19), std::nullopt}, IntCase{number(1e18), 1'000'000'000'000'000'000},
                      IntCase{number(std::numeric_limits<double>::quiet_NaN()), std::nullopt},
                      IntCase{number(std::numeric_limits<double>::infinity()), std::nullopt},
                      IntCase{text("1e308"), std::nullopt}, IntCase{text("1.5e3天"), 1500}, IntCase{text("7e"), 7},
                      IntCase{number(-0.5), 0}, IntCase{text("-0"), 0}, IntCase{boolean(true), 0},
                      IntCase{text("９"), 0},
                      IntCase{text("9007199254740993"), 9007199254740992}, // the nearest double, as the page sends
                      IntCase{text("99999999999999999999"), std::nullopt},
                      IntCase{text("9223372036854775807"), std::nullopt}, // rounds up to 2^63
                      IntCase{text("-9223372036854775808"), std::numeric_limits<std::int64_t>::min()},
                      IntCase{text(kFourHundredNines.c_str()), std::nullopt}));

// The rules are those of JavaScript's String(): the fewest digits that give back the same double,
// plain notation from 1e-6 up to but not including 1e21, an exponent outside that range, and no
// sign on a negative zero.
TEST(JsNumberText, WritesNumbersAsStringDoes) {
    const std::pair<double, const char*> cases[] = {{1001, "1001"},
                                                    {0.5, "0.5"},
                                                    {-1.5, "-1.5"},
                                                    {45296.75, "45296.75"},
                                                    {1e21, "1e+21"},
                                                    {123456789012345680000.0, "123456789012345680000"},
                                                    {1e-7, "1e-7"},
                                                    {0.000001, "0.000001"},
                                                    {1.5e-10, "1.5e-10"},
                                                    {0.1 + 0.2, "0.30000000000000004"},
                                                    {-0.0, "0"},
                                                    {5e-324, "5e-324"},
                                                    {1.7976931348623157e308, "1.7976931348623157e+308"},
                                                    {std::numeric_limits<double>::infinity(), "Infinity"},
                                                    {-std::numeric_limits<double>::infinity(), "-Infinity"},
                                                    {std::numeric_limits<double>::quiet_NaN(), "NaN"}};
    for (const auto& [value, expected] : cases)
        EXPECT_EQ(jsNumberText(value), expected) << expected;
}

// ------------------------------------------------------------------------------------------------ rows to records

Cell textCell(std::uint32_t column, std::string s) {
    // Columns count from 0, as row indexes do.
    Cell c;
    c.column = column;
    c.kind = CellKind::Text;
    c.text = std::move(s);
    return c;
}
Cell numberCell(std::uint32_t column, double v, bool date = false) {
    Cell c;
    c.column = column;
    c.kind = CellKind::Number;
    c.number = v;
    c.isDate = date;
    return c;
}
// The cell carries the text "#N/A", yet the mapper must treat it as having no value; a row with
// nothing else in it is skipped.
Cell errorCell(std::uint32_t column) {
    Cell c;
    c.column = column;
    c.kind = CellKind::Error;
    c.text = "#N/A";
    return c;
}

// The record expected from a sheet without a 结论 column: the conclusion is then 合格, and every other
// field keeps its default.
MeterInput item(std::string name = "", std::string code = "") {
    MeterInput m;
    m.name = std::move(name);
    m.code = std::move(code);
    m.conclusion = "合格";
    return m;
}

// One sheet and its outcome. When error is set, only the message is checked; expected and skipped
// count only for a sheet that maps without an exception.
struct MapCase {
    const char* name;
    std::vector<Row> rows;
    std::vector<MeterInput> expected;
    const char* error = nullptr;
    std::uint64_t skipped = 0;
};

void PrintTo(const MapCase& c, std::ostream* os) {
    *os << c.name;
}

class RowsToRecords : public ::testing::TestWithParam<MapCase> {};

TEST_P(RowsToRecords, FollowThePagesRules) {
    const MapCase& c = GetParam();
    std::vector<MeterInput> got;
    MeterRowMapper mapper([&](MeterInput&& m) { got.push_back(std::move(m)); });
    try {
        for (const Row& r : c.rows)
            mapper.addRow(r);
        // Has to follow the last row: a sheet of fewer than ten rows without a known header can be
        // refused only once it is clear that no more rows will come.
        mapper.finish();
    } catch (const MappingError& err) {
        // A case that expects no error stops here and shows the message it got.
        ASSERT_NE(c.error, nullptr) << err.what();
        EXPECT_EQ(std::string(err.what()), c.error);
        return;
    }
    // Fails when the case names an error but the mapper accepted the sheet.
    EXPECT_EQ(c.error, nullptr);
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(mapper.skipped(), c.skipped);
}

const char* const kNoHeader = "未找到可识别的列名（如 名称、编号、部门），请检查工作表第一行";

// This helper and precision() take the record by value and return it changed, so that an expected
// record can be written as one expression in the table.
MeterInput cycle(MeterInput m, std::int64_t days) {
    m.cycle_days = days;
    return m;
}

MeterInput precision(MeterInput m, std::string p) {
    m.precision_val = std::move(p);
    return m;
}

// The header is sought in the first ten rows from the first used one: with use starting at index
// 4, index 13 still counts, but from index 0, index 10 does not. Of two equal headers the first
// column wins; of different names for one field the rightmost wins, even when its cell is empty,
// so a 周期(天) of 10 beside an empty 周期 gives 0. Rows with only blanks, errors or a 序号 are skipped
// and counted, while a cycle of "0" keeps its row. Messages number rows from 1, so index 1 is 第 2
// 行.
INSTANTIATE_TEST_SUITE_P(
    Sheets, RowsToRecords,
    ::testing::Values(
        MapCase{"HeaderOnRowOne",
                {{0, {textCell(0, "名称"), textCell(1, "编号")}}, {1, {textCell(0, "甲"), numberCell(1, 1001)}}},
                {item("甲", "1001")}},
        MapCase{"MergedTitleAboveTheHeaders",
                {{0, {textCell(0, "计量器具台账")}},
                 {1, {textCell(0, "名称"), textCell(1, "编号")}},
                 {2, {textCell(0, "甲"), textCell(1, "A")}}},
                {item("甲", "A")}},
        MapCase{"HeaderOnRowTenOfTheUsedRange",
                {{4, {textCell(2, "标题")}}, {13, {textCell(2, "名称")}}, {14, {textCell(2, "甲")}}},
                {item("甲")}},
        MapCase{"HeaderBelowTheFirstTenRows",
                {{0, {textCell(0, "标题")}}, {10, {textCell(0, "名称")}}, {11, {textCell(0, "甲")}}},
                {},
                kNoHeader},
        MapCase{"NoKnownHeader",
                {{0, {textCell(0, "序号"), textCell(1, "存放位置"), textCell(2, "上次校准")}},
                 {1, {numberCell(0, 1), textCell(1, "柜子")}}},
                {},
                kNoHeader},
        MapCase{"EmptySheet", {}, {}}, MapCase{"HeaderRowOnly", {{0, {textCell(0, "名称"), textCell(1, "结论")}}}, {}},
        MapCase{"EqualHeadersTheFirstCounts",
                {{0, {textCell(0, "名称"), textCell(1, "名称")}}, {1, {textCell(0, "左"), textCell(1, "右")}}},
                {item("左")}},
        MapCase{"DifferentHeadersOfOneKeyTheRightmostCountsEvenEmpty",
                {{0, {textCell(0, "周期(天)"), textCell(1, "周期"), textCell(2, "precision_val"), textCell(3, "精度")}},
                 {1, {numberCell(0, 10), numberCell(1, 20), textCell(2, "左边的"), textCell(3, "右边的")}},
                 {2, {numberCell(0, 10), textCell(2, "左")}}},
                {precision(cycle(item(), 20), "右边的"), item()}},
        MapCase{"RowsWithoutValuesAreSkipped",
                {{0, {textCell(0, "序号"), textCell(1, "名称"), textCell(2, "结论")}},
                 {1, {errorCell(1)}},
                 {2, {numberCell(0, 99)}},
                 {3, {textCell(5, "")}}},
                {},
                nullptr,
                3},
        MapCase{"RowsOfWhiteSpaceInTheLedgerColumnsAreSkipped",
                {{0, {textCell(0, "序号"), textCell(1, "名称"), textCell(2, "编号"), textCell(3, "周期")}},
                 {1, {textCell(1, "   ")}},
                 {2, {numberCell(0, 2), textCell(1, "\u3000"), textCell(2, "\t\xC2\xA0"), textCell(3, " ")}},
                 {3, {numberCell(0, 3), textCell(1, " 甲 ")}},
                 {4, {textCell(2, " ")}},
                 {5, {textCell(0, "备注"), textCell(3, "0")}}},
                {item(" 甲 "), item()},
                nullptr,
                3},
        MapCase{"ACycleThatIsNoNumber",
                {{0, {textCell(0, "名称"), textCell(1, "周期")}},
                 {1, {textCell(0, "a"), numberCell(1, std::numeric_limits<double>::quiet_NaN())}}},
                {},
                "第 2 行的周期 NaN 不是数字"},
        MapCase{"ACycleFarBeyondSixtyFourBitsIsNotItsFirstDigit",
                {{0, {textCell(0, "名称"), textCell(1, "周期")}}, {1, {textCell(0, "a"), numberCell(1, 1e308)}}},
                {},
                "第 2 行的周期 1e+308 超出 64 位整数范围"},
        MapCase{"ValuesAsTheCellsHoldThem",
                {{0,
                  {textCell(0, "名称"), textCell(1, "上次校准日期"), textCell(2, "待校准日期"), textCell(3, "周期"),
                   textCell(4, "结果")}},
                 {1,
                  {numberCell(0, 0.5), numberCell(1, 45296.75, true), textCell(2, " 2024年1月5日 "),
                   textCell(3, " 30天"), numberCell(4, 1e21)}}},
                {[] {
                    // A number in a text column becomes its JavaScript text, hence "0.5" and, for
                    // the result, "1e+21".
                    MeterInput m = item("0.5");
                    // From serial 45296.75; the quarter to midnight is dropped with the time.
                    m.last_calibration_date = "2024-01-05";
                    // Both date columns end in the same form: this one was a text with outer
                    // spaces and Chinese date signs.
                    m.next_calibration_date = "2024-01-05";
                    m.cycle_days = 30;
                    m.result = "1e+21";
                    return m;
                }()}},
        MapCase{"ACycleBeyondSixtyFourBits",
                {{0, {textCell(0, "名称"), textCell(1, "周期")}},
                 {1, {textCell(0, "a"), textCell(1, "30")}},
                 {2, {textCell(1, "99999999999999999999")}}},
                {},
                "第 3 行的周期 99999999999999999999 超出 64 位整数范围"}));

MeterInput ledger(const char* name, const char* type, const char* model, const char* code, const char* precision,
                  const char* spec, const char* dept, const char* loc, std::int64_t cycleDays, const char* last,
                  const char* next, const char* result, const char* conclusion) {
    // The values are matched by position with the members of MeterInput. Most are strings, so a
    // changed member order would still compile and put texts into the wrong fields.
    return MeterInput{name, type, model, code, precision, spec, dept, loc, cycleDays, last, next, result, conclusion};
}

// The parameter is the file extension; both workbooks must give the same records.
class LibreOfficeWorkbook : public ::testing::TestWithParam<const char*> {};

TEST_P(LibreOfficeWorkbook, GivesTheLedgerOfItsText) {
#ifdef _WIN32
    if (std::string_view(GetParam()) == "xls") GTEST_SKIP() << ".xls is not read on Windows (no FreeXL there)";
#endif
    std::vector<MeterInput> got;
    std::vector<std::uint64_t> reported;
    // The batch size of 4 is smaller than the five records, so they cannot all come in one batch.
    const auto count = readMeterInputs(
        std::string(orvessa::test::kDataDir) + "/excel/lo_ledger." + GetParam(),
        [&](std::vector<MeterInput>& batch) {
            EXPECT_LE(batch.size(), 4u);
            // The batch is handed over as a non-const reference, so its records may be moved out.
            for (auto& m : batch)
                got.push_back(std::move(m));
        },
        4,
        [&](std::uint64_t rows) {
            // Returning true lets the import go on; false would cancel it.
            reported.push_back(rows);
            return true;
        });
    // The result is empty after a cancelled import, so this has to hold before the counts are
    // read.
    ASSERT_TRUE(count);
    EXPECT_EQ(count->records, 5u);
    EXPECT_EQ(count->skipped, 1u); // the row that holds only a 序号
    // LO-001 appears twice and both records are kept, so the reader does not look for duplicate
    // codes. Dates it cannot rewrite, such as "45" and "2024.1.5", pass through as text, and a row
    // without a cycle gets 0.
    const std::vector<MeterInput> expected = {
        ledger("压力表", "弹簧管", "Y-100", "LO-001", "1.6级", "0-1.6MPa", "计量室", "A区", 365, "2024-01-05",
               "2024-01-05", "正常", "合格"),
        ledger("温度计", "玻璃", "WNG-11", "LO-002", "0.5", "0-100℃", "化验室", "B区", 30, "2023-12-31", "2024-01-05",
               "偏高", "不合格"),
        ledger("<b>标记</b> & \"引号\"", "", "", "LO-003", "", "", "", "", 30, "", "2024-13-45", "", ""),
        ledger("天平", "", "", "LO-004", "", "", "", "", 0, "45", "2024.1.5", "", "待定"),
        ledger("量具, 带逗号", "", "", "LO-001", "", "", "", "", -7, "2024-02-29", "2024-01-05 10:30", "", ""),
    };
    EXPECT_EQ(got, expected);
    // Every row counts, not only the records: one header, five records and one skipped row make 7,
    // reported once.
    EXPECT_EQ(reported, std::vector<std::uint64_t>{7});
}

INSTANTIATE_TEST_SUITE_P(Kinds, LibreOfficeWorkbook, ::testing::Values("xlsx", "xls"));

TEST(ReadMeterInputs, anOpenpyxlTitleRowWorkbook) {
    std::vector<MeterInput> got;
    readMeterInputs(std::string(orvessa::test::kDataDir) + "/excel/title_row.xlsx",
                    [&](std::vector<MeterInput>& batch) { got.insert(got.end(), batch.begin(), batch.end()); });
    // The title above the headers must not become a record. The second record has an empty
    // conclusion: the default 合格 is meant for sheets that lack the column, not for empty cells in
    // it.
    MeterInput first = ledger("压力表", "", "", "T-1", "", "", "", "", 365, "", "2024-01-05", "", "合格");
    MeterInput second = ledger("温度计", "", "", "1001", "", "", "", "", 30, "", "2024-01-05", "", "");
    EXPECT_EQ(got, (std::vector<MeterInput>{first, second}));
}

// An ISO date cell the calendar lacks keeps its text; a cycle far beyond any integer refuses the row.
TEST(ReadMeterInputs, impossibleDatesAndCyclesOfAnXlsx) {
    const std::filesystem::path path = orvessa::test::tempPath("impossible.xlsx");
    // Writes a workbook of a fixed header row plus the given rows, then imports it. Each call
    // overwrites the same file.
    const auto readBook = [&](const std::string& rows) {
        orvessa::test::Book book;
        book.sheets = {R"(<row r="1"><c r="A1" t="inlineStr"><is><t>编号</t></is></c>)"
                       R"(<c r="B1" t="inlineStr"><is><t>上次校准日期</t></is></c>)"
                       R"(<c r="C1" t="inlineStr"><is><t>周期</t></is></c></row>)" +
                       rows};
        // The stream is a temporary, so it is closed at the end of this statement and the file is
        // complete before it is read.
        std::ofstream(path, std::ios::binary) << orvessa::test::makeXlsx(book);
        std::vector<MeterInput> got;
        readMeterInputs(path,
                        [&](std::vector<MeterInput>& batch) { got.insert(got.end(), batch.begin(), batch.end()); });
        return got;
    };
    MeterInput kept = item("", "D-1");
    // February 2024 ends on the 29th, so the text is kept as it is, neither moved to March nor
    // refused.
    kept.last_calibration_date = "2024-02-30";
    kept.cycle_days = 30;
    EXPECT_EQ(readBook(R"(<row r="2"><c r="A2" t="inlineStr"><is><t>D-1</t></is></c>)"
                       R"(<c r="B2" t="d"><v>2024-02-30</v></c><c r="C2"><v>30</v></c></row>)"),
              std::vector<MeterInput>{kept});
    try {
        readBook(R"(<row r="2"><c r="A2" t="inlineStr"><is><t>D-2</t></is></c><c r="C2"><v>1e308</v></c></row>)");
        // Records the failure without leaving the test, so the file below is still removed.
        ADD_FAILURE() << "a cycle of 1e308 was read";
    } catch (const MappingError& e) {
        // The cell held 1e308, but the message shows the number as JavaScript writes it, with a
        // plus sign in the exponent.
        EXPECT_STREQ(e.what(), "第 2 行的周期 1e+308 超出 64 位整数范围");
    }
    std::filesystem::remove(path);
}

TEST(ReadMeterInputs, progressCanCancel) {
    int batches = 0;
    const auto count = readMeterInputs(
        std::string(orvessa::test::kDataDir) + "/excel/lo_ledger.xlsx", [&](std::vector<MeterInput>&) { ++batches; },
        1000, [](std::uint64_t) { return false; });
    // Cancelling is reported through an empty result and not through an exception.
    EXPECT_FALSE(count);
    // All five records fit into one batch of 1000, so the callback ran once.
    EXPECT_EQ(batches, 1); // the records were read; the caller throws them away
}

} // namespace
