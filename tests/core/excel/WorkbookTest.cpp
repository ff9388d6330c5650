#include "core/excel/Workbook.h"
#include "core/excel/WorkbookReaders.h"
#include "core/text/TextDecode.h"

#include "ZipFixture.h"
#include "orvessa/TestConfig.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <random>
#include <string>

using orvessa::excel::Cell;
using orvessa::excel::CellKind;
using orvessa::excel::ReadLimits;
using orvessa::excel::readWorkbookBytes;
using orvessa::excel::readWorkbookFile;
using orvessa::excel::readWorkbookSheet;
using orvessa::excel::Row;
using orvessa::excel::sniffFormat;
using orvessa::excel::WorkbookError;
using orvessa::excel::WorkbookFormat;
using orvessa::test::Book;
using orvessa::test::makeXlsx;
using orvessa::test::makeZip;

namespace {

std::string columnName(std::uint32_t c) {
    std::string s;
    for (++c; c > 0; c = (c - 1) / 26)
        s.insert(s.begin(), static_cast<char>('A' + (c - 1) % 26));
    return s;
}

std::string numberText(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

// Rows as "C3=t'名称' D3=n45296d | C4=b1": t text, n number (d: date format), b boolean, e error.
std::string describe(const std::vector<Row>& rows) {
    std::string out;
    for (const Row& row : rows) {
        if (!out.empty()) out += " | ";
        bool first = true;
        for (const Cell& c : row.cells) {
            if (!first) out += ' ';
            first = false;
            out += columnName(c.column) + std::to_string(row.index + 1) + '=';
            switch (c.kind) {
            case CellKind::Text:
                out += "t'" + c.text + "'";
                break;
            case CellKind::Number:
                out += 'n' + numberText(c.number) + (c.isDate ? "d" : "");
                break;
            case CellKind::Boolean:
                out += c.boolean ? "b1" : "b0";
                break;
            case CellKind::Error:
                out += "e" + c.text;
                break;
            case CellKind::Empty:
                out += "empty";
                break;
            }
        }
    }
    return out;
}

std::vector<Row> readAll(std::string_view bytes, const ReadLimits& limits = {}) {
    std::vector<Row> rows;
    readWorkbookBytes(
        bytes,
        [&](const Row& r) {
            rows.push_back(r);
            return true;
        },
        limits);
    return rows;
}

std::string errorOf(std::string_view bytes, const ReadLimits& limits = {}) {
    try {
        readAll(bytes, limits);
    } catch (const WorkbookError& e) {
        return e.what();
    }
    return "(no error)";
}

const char* const kStyles =
    R"(<numFmts count="3"><numFmt numFmtId="164" formatCode="yyyy/m/d"/><numFmt numFmtId="165" formatCode="0.00"/>)"
    R"(<numFmt numFmtId="166" formatCode="[Red]&quot;d&quot;0.0"/></numFmts>)"
    R"(<cellStyleXfs count="1"><xf numFmtId="14"/></cellStyleXfs>)"
    R"(<cellXfs count="6"><xf numFmtId="0"/><xf numFmtId="14"/><xf numFmtId="164"/><xf numFmtId="165"/>)"
    R"(<xf numFmtId="166"/><xf numFmtId="22"/></cellXfs>)";

struct CellCase {
    const char* name;
    std::string sheet;
    std::string expected;
    std::string sharedStrings = {};
    std::string workbookPr = {};
};

void PrintTo(const CellCase& c, std::ostream* os) {
    *os << c.name;
}

class CellKinds : public ::testing::TestWithParam<CellCase> {};

TEST_P(CellKinds, ReadAsTheWorkbookHoldsThem) {
    const CellCase& c = GetParam();
    Book book;
    book.sheets = {c.sheet};
    book.sharedStrings = c.sharedStrings;
    book.styles = kStyles;
    book.workbookPr = c.workbookPr;
    EXPECT_EQ(describe(readAll(makeXlsx(book))), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Xlsx, CellKinds,
    ::testing::Values(
        CellCase{
            "SharedPlainAndRichText",
            R"(<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" t="s"><v>1</v></c><c r="C1" t="s"><v>2</v></c></row>)",
            "A1=t'名称' B1=t'压力 表' C1=t''",
            // a rich text item: runs joined, the phonetic reading left out
            R"(<si><t>名称</t></si><si><r><rPr><b/></rPr><t xml:space="preserve">压力 </t></r><r><t>表</t></r>)"
            R"(<rPh sb="0" eb="1"><t>ヤ</t></rPh></si><si><t/></si>)"},
        CellCase{
            "InlineStrings",
            R"(<row r="1"><c r="A1" t="inlineStr"><is><t>甲</t></is></c>)"
            R"(<c r="B1" t="inlineStr"><is><r><t>乙</t></r><r><t>丙</t></r></is></c><c r="C1" t="inlineStr"/></row>)",
            "A1=t'甲' B1=t'乙丙'"},
        CellCase{
            "NumbersAndDateFormats",
            R"(<row r="1"><c r="A1"><v>1001</v></c><c r="B1" s="1"><v>45296</v></c><c r="C1" s="2"><v>45296.75</v></c>)"
            R"(<c r="D1" s="3"><v>0.5</v></c><c r="E1" s="4"><v>3</v></c><c r="F1" s="5"><v>45296.5</v></c>)"
            R"(<c r="G1" t="n"><v>-1.5E-3</v></c><c r="H1" s="99"><v>7</v></c></row>)",
            "A1=n1001 B1=n45296d C1=n45296.75d D1=n0.5 E1=n3 F1=n45296.5d G1=n-0.0015 H1=n7"},
        CellCase{"Booleans",
                 R"(<row r="1"><c r="A1" t="b"><v>1</v></c><c r="B1" t="b"><v>0</v></c><c r="C1" t="b"/></row>)",
                 "A1=b1 B1=b0"},
        CellCase{
            "FormulaCachedValues",
            R"(<row r="1"><c r="A1" t="str"><f>"a"&amp;"b"</f><v>ab</v></c><c r="B1"><f>1+1</f><v>2</v></c>)"
            R"(<c r="C1"><f>NOW()</f></c><c r="D1" t="str"><f>""</f></c><c r="E1" t="e"><f>1/0</f><v>#DIV/0!</v></c></row>)",
            "A1=t'ab' B1=n2 D1=t'' E1=e#DIV/0!"},
        CellCase{"GapsInsideARowAndStyledEmptyCells",
                 R"(<row r="1"><c r="A1" t="inlineStr"><is><t>a</t></is></c><c r="B1" s="1"/>)"
                 R"(<c r="D1"><v>4</v></c></row><row r="2" spans="1:4"><c r="B2" s="2"/></row>)"
                 R"(<row r="3"><c r="C3"><v>3</v></c></row>)",
                 "A1=t'a' D1=n4 | C3=n3"},
        CellCase{"UsedRangeAwayFromA1",
                 R"(<row r="3"><c r="C3" t="inlineStr"><is><t>名称</t></is></c><c r="AB3"><v>1</v></c></row>)"
                 R"(<row r="1048576"><c r="XFD1048576"><v>2</v></c></row>)",
                 "C3=t'名称' AB3=n1 | XFD1048576=n2"},
        CellCase{
            "CellsAndRowsWithoutReferences",
            R"(<row><c><v>1</v></c><c><v>2</v></c><c r="E1"><v>5</v></c><c><v>6</v></c></row><row><c><v>7</v></c></row>)",
            "A1=n1 B1=n2 E1=n5 F1=n6 | A2=n7"},
        CellCase{
            "OoxmlEscapesAndLoneSurrogates",
            R"(<row r="1"><c r="A1" t="inlineStr"><is><t>a_x000D_b</t></is></c>)"
            R"(<c r="B1" t="inlineStr"><is><t>_xD83D__xDE00_</t></is></c>)"
            R"(<c r="C1" t="inlineStr"><is><t>x_xD800_y</t></is></c><c r="D1" t="inlineStr"><is><t>_xDC00_</t></is></c>)"
            R"(<c r="E1" t="inlineStr"><is><t>_x005F_x0041_</t></is></c><c r="F1" t="str"><v>_x4E2D_</v></c></row>)",
            "A1=t'a\rb' B1=t'\xF0\x9F\x98\x80' C1=t'x\xEF\xBF\xBDy' D1=t'\xEF\xBF\xBD' E1=t'_x0041_' F1=t'中'"},
        CellCase{"IsoDateCells", R"(<row r="1"><c r="A1" t="d"><v>2024-01-05T18:00:00</v></c></row>)", "A1=n45296.75d"},
        CellCase{"IsoDatesTheCalendarLacksStayText",
                 R"(<row r="1"><c r="A1" t="d"><v>2024-02-30</v></c><c r="B1" t="d"><v>2023-02-29</v></c>)"
                 R"(<c r="C1" t="d"><v>2024-02-29</v></c><c r="D1" t="d"><v>2024-04-31</v></c>)"
                 R"(<c r="E1" t="d"><v>2024-01-05T24:00:00</v></c><c r="F1" t="d"><v>2000-02-29</v></c>)"
                 R"(<c r="G1" t="d"><v>1900-02-29</v></c><c r="H1" t="d"/></row>)",
                 "A1=t'2024-02-30' B1=t'2023-02-29' C1=n45351d D1=t'2024-04-31' E1=t'2024-01-05T24:00:00' "
                 "F1=n36585d G1=t'1900-02-29'"},
        CellCase{"Dates1904AreMovedToThe1900System",
                 R"(<row r="1"><c r="A1" s="1"><v>43834</v></c><c r="B1"><v>43834</v></c></row>)",
                 "A1=n45296d B1=n43834", "", R"(<workbookPr date1904="1"/>)"},
        CellCase{"PrefixedElements",
                 R"(<x:row xmlns:x="http://schemas.openxmlformats.org/spreadsheetml/2006/main" r="2">)"
                 R"(<x:c r="B2" t="inlineStr"><x:is><x:t>p</x:t></x:is></x:c></x:row>)",
                 "B2=t'p'"}));

TEST(Workbook, firstSheetIsTheWorkbooksFirstWhateverItsFile) {
    Book book;
    book.sheets = {R"(<row r="1"><c r="A1" t="inlineStr"><is><t>第一</t></is></c></row>)",
                   R"(<row r="1"><c r="A1" t="inlineStr"><is><t>第二</t></is></c></row>)",
                   R"(<row r="1"><c r="A1" t="inlineStr"><is><t>第三</t></is></c></row>)"};
    book.reverseFiles = true; // the first sheet is in sheet3.xml
    EXPECT_EQ(describe(readAll(makeXlsx(book))), "A1=t'第一'");
}

// A sheet is read by its tab's exact name wherever it stands and whichever file holds it; a name no sheet has reads
// nothing, and a text file has no named sheet.
TEST(Workbook, aSheetIsReadByItsName) {
    Book book;
    book.sheets = {R"(<row r="1"><c r="A1" t="inlineStr"><is><t>第一</t></is></c></row>)",
                   R"(<row r="1"><c r="A1" t="inlineStr"><is><t>第二</t></is></c></row>)",
                   R"(<row r="2"><c r="B2" t="inlineStr"><is><t>第三</t></is></c></row>)"};
    book.reverseFiles = true;
    const auto xlsx = orvessa::test::tempPath("named.xlsx");
    const auto csv = orvessa::test::tempPath("named.csv");
    std::ofstream(xlsx, std::ios::binary) << makeXlsx(book);
    std::ofstream(csv, std::ios::binary) << "S1\n甲\n";
    struct Case {
        std::filesystem::path file;
        const char* sheet;
        bool found;
        std::string rows;
    };
    const Case cases[] = {
        {xlsx, "S2", true, "A1=t'第二'"}, {xlsx, "S3", true, "B2=t'第三'"}, {xlsx, "S1", true, "A1=t'第一'"},
        {xlsx, "s2", false, ""},          {xlsx, "S", false, ""},           {xlsx, "", false, ""},
        {csv, "S1", false, ""},
    };
    for (const Case& c : cases) {
        std::vector<Row> rows;
        const bool found = readWorkbookSheet(c.file, c.sheet, [&](const Row& r) {
            rows.push_back(r);
            return true;
        });
        EXPECT_EQ(found, c.found) << c.file << " " << c.sheet;
        EXPECT_EQ(describe(rows), c.rows) << c.file << " " << c.sheet;
    }
    std::filesystem::remove(xlsx);
    std::filesystem::remove(csv);
}

// LibreOffice's .xls of a workbook gives its named sheets as the .xlsx does; the .xls child says when none has the
// name.
TEST(Workbook, namedSheetsOfAnXlsMatchTheXlsx) {
#ifdef _WIN32
    GTEST_SKIP() << ".xls is not read on Windows (no FreeXL there)";
#endif
    const std::string dir = std::string(orvessa::test::kDataDir) + "/excel/";
    for (const char* sheet : {"校准记录", "说明", "计量器具台账"}) {
        std::vector<Row> xlsx, xls;
        ASSERT_TRUE(readWorkbookSheet(dir + "calibrations.xlsx", sheet, [&](const Row& r) {
            xlsx.push_back(r);
            return true;
        })) << sheet;
        ASSERT_TRUE(readWorkbookSheet(dir + "calibrations.xls", sheet, [&](const Row& r) {
            xls.push_back(r);
            return true;
        })) << sheet;
        EXPECT_FALSE(xlsx.empty()) << sheet;
        EXPECT_EQ(describe(xls), describe(xlsx)) << sheet;
    }
    std::vector<Row> records;
    readWorkbookSheet(dir + "calibrations.xls", "校准记录", [&](const Row& r) {
        records.push_back(r);
        return true;
    });
    EXPECT_NE(describe(records).find("A2=t'P-1' B2=n45352d"), std::string::npos) << describe(records);
    int rows = 0;
    EXPECT_FALSE(readWorkbookSheet(dir + "calibrations.xls", "校准", [&](const Row&) { return ++rows > 0; }));
    EXPECT_EQ(rows, 0);
}

TEST(Workbook, aWorkbookWithoutSheetsHasNoRows) {
    Book book;
    EXPECT_EQ(describe(readAll(makeXlsx(book))), "");
}

TEST(Workbook, aSinkThatReturnsFalseStopsTheRead) {
    Book book;
    book.sheets = {
        R"(<row r="1"><c><v>1</v></c></row><row r="2"><c><v>2</v></c></row><row r="3"><c><v>3</v></c></row>)"};
    const std::string bytes = makeXlsx(book);
    int calls = 0;
    readWorkbookBytes(bytes, [&](const Row&) { return ++calls < 2; });
    EXPECT_EQ(calls, 2);
}

TEST(Workbook, libreOfficeWorkbooksGiveTheSameRows) {
    const std::string dir = std::string(orvessa::test::kDataDir) + "/excel/";
    std::vector<Row> xlsx, xls;
    readWorkbookFile(dir + "lo_ledger.xlsx", [&](const Row& r) {
        xlsx.push_back(r);
        return true;
    });
    ASSERT_EQ(xlsx.size(), 7u); // the blank line of the text is no row
#ifdef _WIN32
    // No .xls reader on Windows: the user is told what to do instead.
    try {
        readWorkbookFile(dir + "lo_ledger.xls", [](const Row&) { return true; });
        ADD_FAILURE() << "a .xls file was read";
    } catch (const WorkbookError& e) {
        EXPECT_STREQ(e.what(), "此版本不能读取 .xls 工作簿，请另存为 .xlsx 后再导入");
    }
#else
    readWorkbookFile(dir + "lo_ledger.xls", [&](const Row& r) {
        xls.push_back(r);
        return true;
    });
    EXPECT_EQ(describe(xls), describe(xlsx));
#endif
    // 2024-01-05 in a date format; column L kept as text; 30.5 and -7 as numbers.
    EXPECT_NE(describe(xlsx).find("K2=n45296d L2=t'2024/1/5'"), std::string::npos) << describe(xlsx);
    EXPECT_NE(describe(xlsx).find("J4=n30.5"), std::string::npos);
    EXPECT_NE(describe(xlsx).find("J8=n-7 K8=n45351d"), std::string::npos);
}

// FreeXL overruns a stack buffer on this file (found by fuzzing); it runs in a child process, so the application
// only sees a refusal or rows, never the fault.
TEST(Workbook, aXlsThatBreaksTheXlsLibraryLeavesTheReaderStanding) {
#ifdef _WIN32
    GTEST_SKIP() << ".xls is not read on Windows (no FreeXL there)";
#endif
    const std::string bytes =
        orvessa::test::readFile(std::string(orvessa::test::kDataDir) + "/excel/freexl_stack_underflow.xls");
    try {
        readAll(bytes);
    } catch (const WorkbookError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("工作簿", 0), 0u) << e.what();
    }
}

TEST(Workbook, stoppingAnXlsReadEndsItsChild) {
#ifdef _WIN32
    GTEST_SKIP() << ".xls is not read on Windows (no FreeXL there)";
#endif
    int calls = 0;
    readWorkbookFile(std::string(orvessa::test::kDataDir) + "/excel/lo_ledger.xls", [&](const Row&) {
        ++calls;
        return false;
    });
    EXPECT_EQ(calls, 1);
}

// ------------------------------------------------------------------------------------------------ text files

// A text read in chunks of `chunk` bytes, as the file reader does in chunks of 1 MB: rows described, or the error.
std::string readTextInChunks(std::string_view bytes, std::size_t chunk, const ReadLimits& limits = {}) {
    std::vector<Row> rows;
    orvessa::excel::detail::MemorySource source(bytes);
    try {
        orvessa::excel::detail::readText(
            source,
            [&](const Row& r) {
                rows.push_back(r);
                return true;
            },
            limits, chunk);
    } catch (const WorkbookError& e) {
        return e.what();
    }
    return describe(rows);
}

// Chunks small enough to cut every character, quote pair and line break somewhere, and the whole at once.
constexpr std::size_t kChunkSizes[] = {1, 2, 3, 5, 7, orvessa::excel::detail::kTextChunkBytes};

struct TextCase {
    const char* name;
    std::string bytes;
    std::string expected;
};

void PrintTo(const TextCase& c, std::ostream* os) {
    *os << c.name;
}

class TextFiles : public ::testing::TestWithParam<TextCase> {};

TEST_P(TextFiles, DecodeAndSplit) {
    if (std::string_view(GetParam().name) == "Gb18030FourByteCharacters" &&
        orvessa::decodeText("\x81\x30\x81\x30", "gb18030") != "\u0080")
        GTEST_SKIP() << "this system has no GB18030 table (wine 8 lacks code page 54936; Windows has it)";
    EXPECT_EQ(describe(readAll(GetParam().bytes)), GetParam().expected);
    for (std::size_t chunk : kChunkSizes)
        EXPECT_EQ(readTextInChunks(GetParam().bytes, chunk), GetParam().expected) << "chunks of " << chunk;
}

INSTANTIATE_TEST_SUITE_P(
    Csv, TextFiles,
    ::testing::Values(
        TextCase{"Utf8", "名称,编号\n压力表,A-1\n", "A1=t'名称' B1=t'编号' | A2=t'压力表' B2=t'A-1'"},
        TextCase{"Utf8WithBom", "\xEF\xBB\xBF名称,编号\r\n压力表,001\r\n",
                 "A1=t'名称' B1=t'编号' | A2=t'压力表' B2=t'001'"},
        TextCase{"Gbk",
                 "\xC3\xFB\xB3\xC6\x2C\xB1\xE0\xBA\xC5\x2C\xB2\xBF\xC3\xC5\x0A\xD1\xB9\xC1\xA6\xB1\xED\x2C\x41\x2D"
                 "\x31\x2C\xBC\xC6\xC1\xBF\xCA\xD2\x0A",
                 "A1=t'名称' B1=t'编号' C1=t'部门' | A2=t'压力表' B2=t'A-1' C2=t'计量室'"},
        // 𠀀 and U+0080 take four bytes in GB18030, digits among them; € and 压 two.
        TextCase{"Gb18030FourByteCharacters", "\xD1\xB9\x95\x32\x82\x36,\x81\x30\x81\x30x\xA2\xE3\n9\x95\x32\x82\x36",
                 "A1=t'压𠀀' B1=t'\u0080x€' | A2=t'9𠀀'"},
        TextCase{"QuotesNewlinesAndGaps", "a,\"b, \"\"c\"\"\",\"line1\r\nline2\"\r,,x\n\n\"\",y",
                 "A1=t'a' B1=t'b, \"c\"' C1=t'line1\r\nline2' | C2=t'x' | A4=t'' B4=t'y'"},
        TextCase{"CrLfAndLoneCr", "a\r\nb\rc\n\r\nd", "A1=t'a' | A2=t'b' | A3=t'c' | A5=t'd'"},
        TextCase{"QuotesAfterAClosedField", "\"\"\"\",\"a\"b\"\n\"\"x\"", "A1=t'\"' B1=t'ab\"' | A2=t'x\"'"},
        TextCase{"TabsWhenTheFirstLineHasNoComma", "名称\t编号\n甲\t1,5\n",
                 "A1=t'名称' B1=t'编号' | A2=t'甲' B2=t'1,5'"},
        TextCase{"GbkAfterAnAsciiLine", "name,code\n\xD1\xB9\xC1\xA6\xB1\xED,A-1\n",
                 "A1=t'name' B1=t'code' | A2=t'压力表' B2=t'A-1'"},
        TextCase{"Utf16WithBom",
                 std::string("\xFF\xFE"
                             "A\0\t\0B\0\n\0",
                             10),
                 "A1=t'A' B1=t'B'"},
        // 😀 is a surrogate pair; an unpaired high surrogate and a lone last byte become U+FFFD.
        TextCase{"Utf16LeSurrogates", std::string("\xFF\xFE=\xD8\x00\xDE,\x00\n\x00\x3D\xD8x\x00\n\x00\x3D\xD8z", 19),
                 "A1=t'😀' | A2=t'\uFFFDx' | A3=t'\uFFFD\uFFFD'"},
        TextCase{"Utf16BeSurrogatesAndTabs", std::string("\xFE\xFF\xD8=\xDE\x00\x00\t\x00q\x00\r\x00\n\x00\t\x00y", 18),
                 "A1=t'😀' B1=t'q' | B2=t'y'"},
        TextCase{"Empty", "", ""}));

struct RefusedText {
    const char* name;
    std::string bytes;
    std::string message;
};

void PrintTo(const RefusedText& c, std::ostream* os) {
    *os << c.name;
}

class RefusedTexts : public ::testing::TestWithParam<RefusedText> {};

TEST_P(RefusedTexts, NameTheLine) {
    EXPECT_EQ(errorOf(GetParam().bytes), GetParam().message);
    for (std::size_t chunk : kChunkSizes)
        EXPECT_EQ(readTextInChunks(GetParam().bytes, chunk), GetParam().message) << "chunks of " << chunk;
}

const std::string kGbkLine = "\xD1\xB9\xC1\xA6\xB1\xED,A-1\n"; // 压力表,A-1

INSTANTIATE_TEST_SUITE_P(
    Csv, RefusedTexts,
    ::testing::Values(
        RefusedText{"UnclosedQuote", "名称,编号\n甲,1\n\"乙,2\n丙,3\n", "第 3 行的引号没有闭合，无法导入"},
        RefusedText{"UnclosedQuoteAfterAQuotedLineBreak", "名称\r\n\"a\r\nb\"\r\n\"c\r\nd",
                    "第 4 行的引号没有闭合，无法导入"},
        RefusedText{"UnclosedQuoteAfterLoneCrs", "名称\r\"a\r\rb\"\r\r\"c\r\nd", "第 6 行的引号没有闭合，无法导入"},
        RefusedText{"UnclosedQuoteAtTheEnd", "名称\n\"", "第 2 行的引号没有闭合，无法导入"},
        RefusedText{"GbkLineInUtf8", "名称,编号\n温度计,B-2\n" + kGbkLine,
                    "第 3 行不是 UTF-8 编码，与文件的其余部分不一致，无法导入"},
        RefusedText{"GbkLineAfterAsciiAndUtf8Lines", "name\r\nx\r\n名称\r\n" + kGbkLine,
                    "第 4 行不是 UTF-8 编码，与文件的其余部分不一致，无法导入"},
        RefusedText{"GbkLineBehindAByteOrderMark", "\xEF\xBB\xBF名称,编号\n" + kGbkLine + "天平,C-3\n",
                    "第 2 行不是 UTF-8 编码，与文件的其余部分不一致，无法导入"},
        RefusedText{"Utf8CutByALineBreak", "名称\r\n\xE5\x90\r\n", // 名 without its last byte
                    "第 2 行不是 UTF-8 编码，与文件的其余部分不一致，无法导入"},
        RefusedText{"BinaryAfterText", "名称,编号\n" + std::string(1, '\0'),
                    "文件不是可识别的工作簿或文本（支持 .xlsx、.xls 和 CSV 文件）"}));

// GB18030 is decoded piece by piece, each piece cut after a separator, quote or line break; malformed sequences
// next to those cuts must come out as the whole decoded at once gives them (U+FFFD where it has one).
TEST(Workbook, gb18030InPiecesDecodesAsTheWhole) {
    const std::string alphabet = "\x81\x95\xA1\xD1\xFE\xFF\x80\xB9\x30\x32\x39\x40\x7F"
                                 ",\"\r\na";
    std::mt19937 random(20261218);
    for (int round = 0; round < 3000; ++round) {
        std::string bytes = "\xFF\n"; // a first line that is no UTF-8: GB18030 for the rest
        const std::size_t length = random() % 40;
        for (std::size_t i = 0; i < length; ++i)
            bytes += alphabet[random() % alphabet.size()];
        const std::string whole = orvessa::decodeText(bytes, "gb18030");
        const std::string expected = readTextInChunks(whole, 1 << 20);
        for (const std::size_t chunk : {1u, 2u, 3u, 4u, 64u})
            ASSERT_EQ(readTextInChunks(bytes, chunk), expected)
                << "chunks of " << chunk << " of " << ::testing::PrintToString(bytes);
    }
}

// A run of GB18030 bytes with no byte that ends a piece lies inside one field: past twice the row's cap it is cut
// anywhere, and the field is refused (or its unclosed quote named) all the same.
TEST(WorkbookLimits, aLongGb18030FieldIsRefusedWithoutBeingHeld) {
    ReadLimits limits;
    limits.maxRowTextBytes = 100;
    std::string run;
    for (int i = 0; i < 200; ++i)
        run += "\xD1\xB9"; // 压
    struct Case {
        std::string bytes;
        std::string error;
    };
    const Case cases[] = {
        {"\xFF\n" + run.substr(0, 66) + ",x\n", "(no error)"}, // 33 characters, 99 bytes of UTF-8
        {"\xFF\n" + run + ",x\n", "第 2 行的文字超过 0 MB，无法导入"},
        {"\xFF\n\"" + run + "\n" + run, "第 2 行的引号没有闭合，无法导入"},
    };
    for (const Case& c : cases)
        for (const std::size_t chunk : {1u, 7u, 1u << 20}) {
            std::string got = readTextInChunks(c.bytes, chunk, limits);
            if (got.find("无法导入") == std::string::npos) got = "(no error)";
            EXPECT_EQ(got, c.error) << "chunks of " << chunk;
        }
}

// The file reader's chunks are 1 MB: a line of another encoding far past the first is still refused, before any row.
TEST(Workbook, aMixedEncodingBeyondTheFirstChunkIsRefusedBeforeAnyRow) {
    const auto csv = orvessa::test::tempPath("mixed.csv");
    const std::string line = "压力表,指针式,Y-100,C-1\n";
    std::uint64_t lines = 0;
    {
        std::ofstream out(csv, std::ios::binary);
        out << "名称,类型,型号,编号\n";
        ++lines;
        for (std::size_t written = 0; written < (3u << 20); written += line.size(), ++lines)
            out << line;
        out << kGbkLine << line;
    }
    int rows = 0;
    try {
        readWorkbookFile(csv, [&](const Row&) { return ++rows > 0; });
        ADD_FAILURE() << "read";
    } catch (const WorkbookError& e) {
        EXPECT_EQ(e.what(), "第 " + std::to_string(lines + 1) + " 行不是 UTF-8 编码，与文件的其余部分不一致，无法导入");
    }
    EXPECT_EQ(rows, 0);
    std::filesystem::remove(csv);
}

TEST(Workbook, bytesThatAreNoWorkbookAreRefused) {
    std::mt19937 random(12345);
    std::string noise(4096, '\0');
    for (char& c : noise)
        c = static_cast<char>(random());
    const std::string png =
        std::string("\x89PNG\r\n\x1A\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1F\x15\xC4\x89", 33);
    const std::string expected = "文件不是可识别的工作簿或文本（支持 .xlsx、.xls 和 CSV 文件）";
    EXPECT_EQ(sniffFormat(noise), WorkbookFormat::Unknown);
    EXPECT_EQ(errorOf(noise), expected);
    EXPECT_EQ(errorOf(png), expected);
    // Text at the start and binary further on is still binary.
    EXPECT_EQ(errorOf(std::string(70000, 'a') + std::string(1, '\0')), expected);
}

TEST(Workbook, damagedWorkbooksAreRefusedWithTheirReason) {
    const std::string dir = std::string(orvessa::test::kDataDir) + "/excel/";
    const std::string xlsx = orvessa::test::readFile(dir + "lo_ledger.xlsx");
    const std::string xls = orvessa::test::readFile(dir + "lo_ledger.xls");
    EXPECT_EQ(errorOf(xlsx.substr(0, 1500)).rfind("工作簿已损坏: ", 0), 0u) << errorOf(xlsx.substr(0, 1500));
#ifndef _WIN32 // no .xls reader on Windows
    EXPECT_EQ(errorOf(xls.substr(0, 3000)).rfind("工作簿已损坏", 0), 0u) << errorOf(xls.substr(0, 3000));
#endif
    Book book;
    book.sheets = {R"(<row r="1"><c><v>1</v></row>)"};
    EXPECT_EQ(errorOf(makeXlsx(book)).rfind("工作簿已损坏: xl/worksheets/sheet1.xml 第 1 行: ", 0), 0u)
        << errorOf(makeXlsx(book));
    book.sheets = {R"(<row r="1"><c r="XFE1"><v>1</v></c></row>)"};
    EXPECT_EQ(errorOf(makeXlsx(book)), "工作簿已损坏: 单元格位置 XFE1 超出范围");
    std::string overwritten = "<row r=\"1\">";
    for (int i = 0; i < 16385; ++i)
        overwritten += R"(<c r="A1"><v>1</v></c>)";
    book.sheets = {overwritten + "</row>"};
    EXPECT_EQ(errorOf(makeXlsx(book)), "工作簿已损坏: 第 1 行的单元格过多");
    // A shared string that is not there: the cell's value is lost, so the workbook is not read as if it were empty.
    book.sharedStrings = "<si><t>x</t></si>";
    book.sheets = {R"(<row r="1"><c r="B1" t="s"><v>0</v></c></row><row r="4"><c r="C4" t="s"><v>1</v></c></row>)"};
    EXPECT_EQ(errorOf(makeXlsx(book)), "工作簿已损坏: 单元格 C4 引用的共享字符串 1 不存在");
    book.sheets = {R"(<row r="2"><c r="AA2" t="s"><v>zero</v></c></row>)"};
    EXPECT_EQ(errorOf(makeXlsx(book)), "工作簿已损坏: 单元格 AA2 引用的共享字符串 zero 不存在");
    book.sharedStrings.clear();
    book.sheets = {R"(<row><c t="s"><v>0</v></c></row>)"};
    EXPECT_EQ(errorOf(makeXlsx(book)), "工作簿已损坏: 单元格 A1 引用的共享字符串 0 不存在");
    EXPECT_EQ(errorOf(std::string(16384, ',') + "x\n"), "第 1 行超过 16384 列，无法导入");
    const std::string doctype =
        makeZip({{"xl/workbook.xml", R"(<?xml version="1.0"?><!DOCTYPE w [<!ENTITY a "aaaa">]><workbook/>)"}});
    EXPECT_EQ(errorOf(doctype), "工作簿已损坏: 含有文档类型声明");
    EXPECT_EQ(
        errorOf(makeZip(
            {{"xl/workbook.bin", "x"},
             {"_rels/.rels",
              R"(<Relationships><Relationship Id="r" Type="x/officeDocument" Target="xl/workbook.bin"/></Relationships>)"}})),
        "不支持 .xlsb 格式的工作簿，请另存为 .xlsx 后再导入");
}

// ------------------------------------------------------------------------------------------------ limits

TEST(WorkbookLimits, aZipBombIsRefusedFromItsDirectoryBeforeInflating) {
    // Parts of 1 KB of deflated bytes whose directory promises 4 GB each: the promises alone decide, once together
    // they pass the largest sheet's XML (the zip fixture declares sizes below 4 GiB only).
    const std::uint64_t limit = orvessa::excel::kLargestSheetXml;
    ASSERT_EQ(ReadLimits{}.maxInflatedBytes, limit);
    constexpr std::uint64_t kPromise = 4'000'000'000;
    const auto bombOf = [&](std::uint64_t parts) {
        std::vector<orvessa::test::ZipEntry> entries = {{"xl/workbook.xml", "<workbook/>"}};
        for (std::uint64_t i = 0; i < parts; ++i)
            entries.push_back(
                {"xl/worksheets/sheet" + std::to_string(i + 1) + ".xml", std::string(1024, 'x'), kPromise});
        return makeZip(entries);
    };
    const std::uint64_t over = limit / kPromise + 1;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(errorOf(bombOf(over)),
              "工作簿解压后超过 " + std::to_string(limit >> 20) + " MB，文件可能是压缩炸弹，无法导入");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // A promise within the largest sheet is no refusal in itself: the inflated bytes are counted as they come.
    const std::string error = errorOf(bombOf(over - 1));
    EXPECT_EQ(error.find("压缩炸弹"), std::string::npos) << error;
}

TEST(WorkbookLimits, inflatedBytesAreCountedAcrossEntries) {
    ReadLimits limits;
    limits.maxInflatedBytes = 1 << 20;
    Book book;
    std::string rows;
    for (int r = 1; rows.size() < (700u << 10); ++r)
        rows += "<row r=\"" + std::to_string(r) + "\"><c><v>1</v></c></row>";
    book.sheets = {rows};
    book.sharedStrings = "<si><t>" + std::string(400 << 10, 'y') + "</t></si>";
    EXPECT_EQ(errorOf(makeXlsx(book), limits), "工作簿解压后超过 1 MB，文件可能是压缩炸弹，无法导入");
}

// Text streams, so a file's size caps only a .xls (whose helper process reads it whole).
TEST(WorkbookLimits, onlyAXlsFileHasASizeCap) {
    const auto csv = orvessa::test::tempPath("big.csv");
    const std::string line = "压力表,指针式,Y-100,\"C-1\r\n第二行\"\r\n";
    std::uint32_t lines = 0;
    {
        std::ofstream out(csv, std::ios::binary);
        for (std::size_t written = 0; written <= (3u << 20); written += line.size(), ++lines)
            out << line;
    }
    ReadLimits limits;
    limits.maxFileBytes = 1 << 20;
    std::uint32_t rows = 0;
    Row last;
    readWorkbookFile(
        csv,
        [&](const Row& r) {
            ++rows;
            last = r;
            return true;
        },
        limits);
    EXPECT_EQ(rows, lines);
    EXPECT_EQ(describe({last}), "A" + std::to_string(lines) + "=t'压力表' B" + std::to_string(lines) + "=t'指针式' C" +
                                    std::to_string(lines) + "=t'Y-100' D" + std::to_string(lines) +
                                    "=t'C-1\r\n第二行'");
    std::filesystem::remove(csv);

    limits.maxFileBytes = 1024;
    const std::string xls = std::string(orvessa::test::kDataDir) + "/excel/lo_ledger.xls";
    try {
        readWorkbookFile(
            xls, [](const Row&) { return true; }, limits);
        ADD_FAILURE() << "read";
    } catch (const WorkbookError& e) {
        EXPECT_STREQ(e.what(), "文件超过 0 MB，无法导入");
    }
}

TEST(WorkbookLimits, aRowBombIsRefused) {
    Book declared;
    declared.beforeData = R"(<dimension ref="A1:N3000000"/>)";
    declared.sheets = {R"(<row r="1"><c><v>1</v></c></row>)"};
    int rowsSeen = 0;
    EXPECT_THROW(readWorkbookBytes(makeXlsx(declared), [&](const Row&) { return ++rowsSeen > 0; }), WorkbookError);
    EXPECT_EQ(rowsSeen, 0); // refused before the first row
    EXPECT_EQ(errorOf(makeXlsx(declared)), "工作表超过 1048576 行，无法导入");

    Book far;
    far.sheets = {R"(<row r="1048577"><c><v>1</v></c></row>)"};
    EXPECT_EQ(errorOf(makeXlsx(far)), "工作表超过 1048576 行，无法导入");

    // Rows without numbers, more of them than allowed (a lower limit keeps the test small).
    ReadLimits limits;
    limits.maxRows = 1000;
    std::string many;
    for (int i = 0; i < 1001; ++i)
        many += "<row><c><v>1</v></c></row>";
    Book counted;
    counted.sheets = {many};
    EXPECT_EQ(errorOf(makeXlsx(counted), limits), "工作表超过 1000 行，无法导入");
    std::string lines;
    for (int i = 0; i < 1001; ++i)
        lines += "a\n";
    EXPECT_EQ(errorOf(lines, limits), "工作表超过 1000 行，无法导入");
}

std::string errorWithoutKeeping(std::string_view bytes, const ReadLimits& limits = {}) {
    try {
        readWorkbookBytes(
            bytes, [](const Row&) { return true; }, limits);
    } catch (const WorkbookError& e) {
        return e.what();
    }
    return "(no error)";
}

// A small file whose cells all point at one long shared string: the text they expand to is capped (at the largest
// sheet's text by default; lower here, so that the test does not hand over 44 GB).
TEST(WorkbookLimits, repeatedSharedStringsAreCapped) {
    ReadLimits limits;
    limits.maxTextBytes = 512ull << 20;
    Book book;
    book.sharedStrings = "<si><t>" + std::string(30'000, 's') + "</t></si>";
    std::string rows;
    for (int r = 0; r < 20'000; ++r)
        rows += R"(<row><c t="s"><v>0</v></c></row>)";
    book.sheets = {rows};
    const std::string manyRows = makeXlsx(book);
    EXPECT_LT(manyRows.size(), 200u << 10);
    EXPECT_EQ(errorWithoutKeeping(manyRows, limits), "工作表的文字合计超过 512 MB，无法导入");

    std::string wide = "<row>";
    for (int c = 0; c < 200; ++c)
        wide += R"(<c t="s"><v>0</v></c>)";
    book.sheets = {"<row><c><v>1</v></c></row>" + wide + "</row>"};
    EXPECT_EQ(errorWithoutKeeping(makeXlsx(book)), "第 2 行的文字超过 4 MB，无法导入");
}

TEST(WorkbookLimits, theTextCapsCountEveryKindOfTextCell) {
    ReadLimits limits;
    limits.maxRowTextBytes = 10;
    limits.maxTextBytes = 15;
    Book book;
    book.sharedStrings = "<si><t>abcde</t></si>";
    const std::string five = R"(<c t="s"><v>0</v></c>)";
    const std::string inline5 = R"(<c t="inlineStr"><is><t>fghij</t></is></c>)";
    const std::string str5 = R"(<c t="str"><v>klmno</v></c>)";
    const std::string wrongDate = R"(<c t="d"><v>2024-02-30 08:00:00</v></c>)";
    struct Case {
        std::string sheet;
        std::string error;
    };
    const Case cases[] = {
        {"<row>" + five + inline5 + "</row><row>" + str5 + "</row>", "(no error)"},
        {"<row>" + five + inline5 + str5 + "</row>", "第 1 行的文字超过 0 MB，无法导入"},
        {"<row>" + wrongDate + "</row>", "第 1 行的文字超过 0 MB，无法导入"},
        {"<row>" + five + inline5 + "</row><row>" + str5 + "</row><row>" + five + "</row>",
         "工作表的文字合计超过 0 MB，无法导入"},
    };
    for (const Case& c : cases) {
        book.sheets = {c.sheet};
        EXPECT_EQ(errorWithoutKeeping(makeXlsx(book), limits), c.error) << c.sheet;
    }
    EXPECT_EQ(errorWithoutKeeping("abcde,fghij\nklmno\n", limits), "(no error)");
    EXPECT_EQ(errorWithoutKeeping("abcde,fghij,k\n", limits), "第 1 行的文字超过 0 MB，无法导入");
}

TEST(WorkbookLimits, theSharedStringTableIsCapped) {
    ReadLimits limits;
    limits.maxSharedStrings = 10;
    Book book;
    book.sheets = {""};
    for (int i = 0; i < 11; ++i)
        book.sharedStrings += "<si><t>s</t></si>";
    EXPECT_EQ(errorOf(makeXlsx(book), limits), "工作簿的共享字符串超过 10 个，无法导入");
    limits.maxSharedStrings = 100;
    limits.maxSharedStringBytes = 1 << 20;
    book.sharedStrings = "<si><t>" + std::string((1 << 20) + 1, 's') + "</t></si>";
    EXPECT_EQ(errorOf(makeXlsx(book), limits), "工作簿的共享字符串超过 1 MB，无法导入");
}

} // namespace
