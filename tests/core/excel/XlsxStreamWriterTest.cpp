#include "core/excel/XlsxStreamWriter.h"

#include "core/excel/Workbook.h"

#include "ZipFixture.h"

#include "OutputFolder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using orvessa::excel::CellKind;
using orvessa::excel::readWorkbookSheet;
using orvessa::excel::Row;
using orvessa::excel::SheetLayout;
using orvessa::excel::XlsxStreamWriter;

namespace {

class StreamFolder : public orvessa::test::OutputFolder {};

constexpr const char* kAb[] = {"甲", "乙"};
constexpr int kAbWidths[] = {8, 10};
constexpr const char* kOne[] = {"单"};
constexpr int kOneWidth[] = {12};
const SheetLayout kThree[] = {
    {"第一", kAb, kAbWidths, "行"}, {"第二", kOne, kOneWidth, "行"}, {"第三", kAb, kAbWidths, "行"}};

// A sheet's cells row by row: a text as itself, a number as "#" and its value.
std::vector<std::vector<std::string>> cells(const std::filesystem::path& path, const char* sheet) {
    std::vector<std::vector<std::string>> out;
    EXPECT_TRUE(readWorkbookSheet(path, sheet, [&](const Row& row) {
        out.emplace_back();
        for (const auto& c : row.cells)
            out.back().push_back(c.kind == CellKind::Text ? c.text : "#" + std::to_string(c.number));
        return true;
    })) << sheet;
    return out;
}

// Sheets past the second are found by name too: each sheet's relationship names its own part.
TEST_F(StreamFolder, everySheetReadsBackByItsName) {
    const auto target = m_dir / "three.xlsx";
    {
        XlsxStreamWriter book(target, kThree);
        book.beginSheet();
        book.beginRow();
        book.text("a<&>");
        book.number(-7);
        book.endRow();
        EXPECT_EQ(book.rows(), 1u);
        book.endSheet();
        book.beginSheet(); // the header row alone
        EXPECT_EQ(book.rows(), 0u);
        book.endSheet();
        book.beginSheet();
        for (int i = 0; i < 3; ++i) {
            book.beginRow();
            book.text("");
            book.text("第\n" + std::to_string(i));
            book.endRow();
        }
        book.endSheet();
        book.commit();
    }
    EXPECT_EQ(files(), std::vector<std::string>{"three.xlsx"});
    using Rows = std::vector<std::vector<std::string>>;
    EXPECT_EQ(cells(target, "第一"), (Rows{{"甲", "乙"}, {"a<&>", "#-7.000000"}}));
    EXPECT_EQ(cells(target, "第二"), (Rows{{"单"}}));
    EXPECT_EQ(cells(target, "第三"), (Rows{{"甲", "乙"}, {"", "第\n0"}, {"", "第\n1"}, {"", "第\n2"}}));
}

// A writer given up before commit(), by cancellation or a failure, leaves the target as it was and nothing beside it.
TEST_F(StreamFolder, aWriterGivenUpLeavesTheTargetAsItWas) {
    const auto target = m_dir / "old.xlsx";
    {
        std::FILE* f = std::fopen(target.string().c_str(), "w");
        std::fputs("old", f);
        std::fclose(f);
    }
    {
        XlsxStreamWriter book(target, std::span(kThree, 1));
        book.beginSheet();
        book.beginRow();
        book.text("x");
        book.endRow();
    }
    EXPECT_EQ(files(), std::vector<std::string>{"old.xlsx"});
    EXPECT_EQ(orvessa::test::readFile(target), "old");
}

} // namespace
