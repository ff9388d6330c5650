// The printed outputs as a reader sees them: the QR codes decoded by zbarimg from the rendered pages, the text found
// by pdftotext, the page count by pdfinfo.

#include "core/Commands.h"
#include "core/Startup.h"
#include "core/db/DbState.h"
#include "core/ledger/Ledger.h"
#include "core/ledger/LocalTime.h"
#include "core/password/Base64.h"
#include "core/report/CalendarDate.h"
#include "core/report/LabelDrawing.h"
#include "core/report/ReportCommands.h"

#include "ReportLedger.h"
#include "SampleMeter.h"
#include "TempDir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <regex>
#include <set>
#include <string>
#include <vector>

using nlohmann::json;
using namespace orvessa;
using namespace orvessa::report;
namespace fs = std::filesystem;

namespace {

// Wraps the text in single quotes so the shell takes it as one word, blanks and all. A single
// quote inside closes the quoting, is written escaped and opens it again: a'b becomes 'a'\''b'.
std::string quote(const std::string& text) {
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The standard output of a shell command; fails the test when it does not succeed.
std::string run(const std::string& command) {
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return {};
    std::string out;
    char buffer[4096];
    std::size_t n;
    // fread gives a byte count and the append uses it, so zero bytes in the output are kept;
    // labelCodes() depends on this function returning exactly what the command printed.
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    // pclose waits for the command and returns its status, which is 0 only for a normal exit with
    // code 0. EXPECT rather than ASSERT lets the function still return the output, as ASSERT
    // cannot be used in a function that returns a value.
    EXPECT_EQ(::pclose(pipe), 0) << command;
    return out;
}

// Takes the number after "Pages:" in pdfinfo's output. Without such a line the answer is -1, which
// equals no real page count, so the caller's comparison fails.
int pdfPages(const fs::path& pdf) {
    std::smatch m;
    // The match refers into this string, so it must be a named variable that outlives the search;
    // a temporary would leave m[1] dangling.
    const std::string info = run("pdfinfo " + quote(pdf.string()));
    return std::regex_search(info, m, std::regex("Pages:\\s+(\\d+)")) ? std::stoi(m[1]) : -1;
}

// The options go into the command unquoted, so the shell can split them into several words, while
// the path is quoted. The closing "-" sends the text to standard output, where run() collects it.
std::string pdfText(const fs::path& pdf, const char* options = "") {
    return run(std::string("pdftotext ") + options + " " + quote(pdf.string()) + " -");
}

// pdftotext puts blanks between CJK characters by their spacing, not by the text: compare without them.
std::string withoutBlanks(std::string text) {
    // Removes just the blank character; line breaks stay, so a text that is broken over two lines
    // is still not found as one.
    std::erase(text, ' ');
    return text;
}

using test::fromToday;

class ReportDrawing : public test::ReportLedger {
protected:
    // Makes a folder under the test's temporary directory. One that exists already is accepted, so
    // a name can be asked for twice.
    fs::path folder(const char* name) {
        fs::path p = dir.path / name;
        fs::create_directories(p);
        return p;
    }
};

// The bytes of each label's QR code, in the order the labels stand on the pages: each label is rendered on its own
// (a scanner reads one label at a time) and decoded by zbarimg.
std::vector<std::string> labelCodes(const fs::path& pdf, const fs::path& work, const LabelLayout& layout, int count) {
    // Must equal the "-r 200" in the command below: the crop is given to pdftoppm in pixels of
    // that resolution.
    constexpr double kDpi = 200;
    // Millimetres to whole pixels, cut off and not rounded: 70 mm is 70 / 25.4 * 200 = 551.18, so
    // 551.
    const auto px = [](double mm) { return std::to_string(static_cast<int>(mm / 25.4 * kDpi)); };
    std::vector<std::string> codes;
    for (int i = 0; i < count; ++i) {
        // pdftoppm counts pages from 1, the labels here count from 0. With 24 labels to a page in
        // 3 columns, label 25 is on page 2 in slot 1, which is column 1 of row 0.
        const int page = i / layout.perPage() + 1;
        const int slot = i % layout.perPage();
        // Slots run along a row before they go down to the next one. The order of the returned
        // codes rests on this.
        const int column = slot % layout.columns;
        const int row = slot / layout.columns;
        const double x = layout.left + column * layout.labelWidth;
        const double y = layout.top + row * layout.labelHeight;
        // Named without a suffix because pdftoppm adds ".png" itself; -singlefile keeps it from
        // adding a page number too, so the name passed to zbarimg is known.
        const fs::path png = work / ("label" + std::to_string(i));
        run("pdftoppm -r 200 -gray -png -singlefile -f " + std::to_string(page) + " -l " + std::to_string(page) +
            " -x " + px(x) + " -y " + px(y) + " -W " + px(layout.labelWidth) + " -H " + px(layout.labelHeight) + " " +
            quote(pdf.string()) + " " + quote(png.string()));
        // -Sbinary: the bytes as they were encoded, with no guess at a character set.
        codes.push_back(run("zbarimg --raw -q -Sbinary " + quote(png.string() + ".png") + " 2>/dev/null"));
    }
    return codes;
}

} // namespace

// 26 labels on sheets of 24 put two on a second page, so the check covers the step from one page
// to the next as well as the content of the codes.
TEST_F(ReportDrawing, labelQrCodesDecodeToTheCodes) {
    std::vector<std::string> codes;
    for (int i = 0; i < 26; ++i) {
        // The first three codes hold what could be damaged on the way into a QR code: a slash,
        // separators, markup and characters outside ASCII. The rest are plain, such as PG-1003 for
        // i = 3.
        const std::string code = i == 0   ? "压力-001/甲"
                                 : i == 1 ? "A;B,C <b>x</b>"
                                 : i == 2 ? "Ünïcødé-Ω-测试"
                                          : "PG-" + std::to_string(1000 + i);
        codes.insert(codes.begin(), code); // the list shows the newest first
        // The due dates run from five days ago to 20 days ahead, so the sheet mixes overdue and
        // current instruments.
        add(code, "压力表" + std::to_string(i), "动力车间", fromToday(i - 5));
    }
    const fs::path pdf = dir.path / "labels.pdf";
    const Answer a = call("print_labels", {{"params", json::object()}, {"layout", "a4-3x8"}, {"path", pdf.string()}});
    ASSERT_TRUE(a.ok()) << a.message();
    EXPECT_EQ(a.resultText(), "26");
    // ASSERT, because labelCodes() below asks for labels on page 2 and would run its commands on a
    // page that is not there.
    ASSERT_EQ(pdfPages(pdf), 2);
    EXPECT_EQ(labelCodes(pdf, folder("qr"), readLabelLayout("a4-3x8"), 26), codes);
}

TEST_F(ReportDrawing, everyLayoutPrintsItsLabelsWithTheirTexts) {
    add("ROLL-1", "数字压力计", "计量室", fromToday(-1));         // overdue: 停用
    add("ROLL-2", "温度巡检仪", "质检部", fromToday(30), "准用"); // 准用
    add("ROLL-3", "电子天平", "化验室", fromToday(60));           // 合格
    // Three labels fit on one sheet of 24 or of 10, but the roll has one label to a page and so
    // needs three pages.
    for (const auto& [layout, pages] : {std::pair<const char*, int>{"a4-3x8", 1}, {"a4-2x5", 1}, {"roll-50x30", 3}}) {
        const fs::path pdf = dir.path / (std::string(layout) + ".pdf");
        ASSERT_TRUE(
            call("print_labels", {{"params", json::object()}, {"layout", layout}, {"path", pdf.string()}}).ok());
        EXPECT_EQ(pdfPages(pdf), pages) << layout;
        const std::string text = pdfText(pdf);
        for (const std::string& word :
             {std::string("停用"), std::string("准用"), std::string("合格"), std::string("数字压力计"),
              std::string("温度巡检仪"), std::string("电子天平"), std::string("ROLL-1"), std::string("计量室"),
              std::string("2024-01-05"), fromToday(60)})
            EXPECT_NE(text.find(word), std::string::npos) << layout << ": " << word << "\n" << text;
        // Each layout gets a folder of its own because labelCodes() uses the same names, label0 to
        // label2, each time; an image left from another layout can then not be decoded by mistake.
        EXPECT_EQ(labelCodes(pdf, folder(layout), readLabelLayout(layout), 3),
                  (std::vector<std::string>{"ROLL-3", "ROLL-2", "ROLL-1"}))
            << layout;
    }
}

TEST_F(ReportDrawing, longFieldsAreShortenedInsideTheirLabelAndMarkupIsText) {
    // The two last characters occur nowhere else in the test's data, so their absence from the
    // text shows that the name was cut, and the ellipsis shows that the cut is marked.
    const std::string longName = "超长名称的精密数字压力校验仪表组件" + std::string(40, 'W') + "尾巴";
    add("L-1", longName, "<b>质检</b>", fromToday(10));
    add("L-2", "换行\n名称\t制表", "部门", fromToday(10));
    // A third label completes the first row, so the word check below sees all three columns;
    // newest first, L-3 is in the left one and L-1 with the long name in the right one.
    add("L-3", "三号", "部门", fromToday(10));
    const fs::path pdf = dir.path / "labels.pdf";
    ASSERT_TRUE(call("print_labels", {{"params", json::object()}, {"layout", "a4-3x8"}, {"path", pdf.string()}}).ok());
    const std::string text = pdfText(pdf);
    EXPECT_NE(text.find("部门 <b>质检</b>"), std::string::npos) << text;
    EXPECT_NE(text.find("换行 名称 制表"), std::string::npos) << text;
    EXPECT_EQ(text.find("尾巴"), std::string::npos) << text;
    EXPECT_NE(text.find("…"), std::string::npos) << text;

    // Every word stays inside its label's column: labels are 70 mm (198.4 points) wide, newest record first.
    const std::string boxes = pdfText(pdf, "-bbox");
    // Captures the left and right edge of each word, in points, from the XHTML that pdftotext
    // writes with -bbox.
    const std::regex word("<word xMin=\"([0-9.]+)\" yMin=\"[0-9.]+\" xMax=\"([0-9.]+)\"");
    int words = 0;
    for (auto it = std::sregex_iterator(boxes.begin(), boxes.end(), word); it != std::sregex_iterator(); ++it) {
        const double left = std::stod((*it)[1]);
        const double right = std::stod((*it)[2]);
        // The column is the one the word starts in. A word starting at 200 points is in column 1,
        // since 200 / 198.4 is just over 1, and has to end by 396.9 points; the half point added
        // below allows for rounding.
        const int column = static_cast<int>(left / (70 * kPointsPerMm));
        EXPECT_LE(right, (column + 1) * 70 * kPointsPerMm + 0.5) << it->str();
        ++words;
    }
    // Without this the loop would pass on a page where the expression matched no word at all.
    EXPECT_GT(words, 10);
}

TEST_F(ReportDrawing, previewIsTheFirstPageAsPng) {
    for (int i = 0; i < 30; ++i)
        add("P-" + std::to_string(i), "压力表", "车间", fromToday(i));
    const Answer a = call("preview_labels", {{"params", json::object()}, {"layout", "a4-3x8"}});
    ASSERT_TRUE(a.ok()) << a.message();
    const json answer = json::parse(a.resultText());
    EXPECT_EQ(answer["labels"], 30);
    EXPECT_EQ(answer["pages"], 2);
    const std::string image = answer["image"];
    const std::string prefix = "data:image/png;base64,";
    ASSERT_TRUE(image.starts_with(prefix));
    const Base64Decoded png = decodeBase64(std::string_view(image).substr(prefix.size()));
    ASSERT_TRUE(png.ok());
    // The checks below read up to byte 23: 8 bytes of signature, 4 of chunk length, 4 of chunk
    // type, then width and height with 4 each.
    ASSERT_GT(png.bytes.size(), 24u);
    EXPECT_EQ(std::string(png.bytes.begin(), png.bytes.begin() + 8), "\x89PNG\r\n\x1a\n");
    // PNG stores its numbers with the highest byte first. The header chunk comes directly after
    // the signature, which puts the width at byte 16 and the height at byte 20.
    const auto be32 = [&](std::size_t at) {
        return (png.bytes[at] << 24) | (png.bytes[at + 1] << 16) | (png.bytes[at + 2] << 8) | png.bytes[at + 3];
    };
    // 210 mm / 25.4 * 96 is 793.7 and 297 mm gives 1122.5, so both sides are rounded to the
    // nearest pixel.
    EXPECT_EQ(be32(16), 794); // A4 at 96 dpi
    EXPECT_EQ(be32(20), 1123);

    // Nothing matches: an empty sheet, no error.
    const json none = json::parse(
        call("preview_labels", {{"params", {{"code", "无此编号"}}}, {"layout", "roll-50x30"}}).resultText());
    EXPECT_EQ(none["labels"], 0);
    EXPECT_EQ(none["pages"], 0);
    // Printing differs from the preview here: with no label to print it answers a message and
    // creates no file.
    EXPECT_EQ(call("print_labels",
                   {{"params", {{"code", "无此编号"}}}, {"layout", "a4-3x8"}, {"path", (dir.path / "x.pdf").string()}})
                  .message(),
              kNoLabels);
    EXPECT_FALSE(fs::exists(dir.path / "x.pdf"));
}

TEST_F(ReportDrawing, dueReportPagesKnowTheirCountAndGroups) {
    // 50 in one department spill over two pages; a second department follows.
    for (int i = 0; i < 50; ++i)
        add("G-" + std::to_string(100 + i), "压力表" + std::to_string(i), "动力车间", fromToday(5 + i % 20));
    // Overdue by three days and so before the period's start, yet it belongs in the report: the 52
    // expected below are 50 + 1 + 1.
    add("H-1", "天平", "化验室", fromToday(-3));
    add("H-2", "<i>量筒</i>", "化验室", fromToday(8));
    ASSERT_TRUE(call("set_setting", {{"key", "organisation_name"}, {"value", "东方机械厂"}}).ok());
    const fs::path pdf = dir.path / "plan.pdf";
    const Answer a = call("print_due_report", {{"from", fromToday(1)}, {"to", fromToday(30)}, {"path", pdf.string()}});
    ASSERT_TRUE(a.ok()) << a.message();
    EXPECT_EQ(a.resultText(), "52");
    const int pages = pdfPages(pdf);
    ASSERT_GE(pages, 3);
    const std::string text = pdfText(pdf);
    // The number of pages is read from the file and not fixed here; each page must then carry its
    // own number and the right total, which is known only after the whole report is laid out.
    for (int page = 1; page <= pages; ++page)
        EXPECT_NE(withoutBlanks(text).find("第" + std::to_string(page) + "页/共" + std::to_string(pages) + "页"),
                  std::string::npos)
            << page;
    for (const std::string& expected :
         {std::string("东方机械厂 计量器具送检计划"), "送检期间: " + fromToday(1) + " 至 " + fromToday(30),
          std::string("部门: 动力车间（50 台）"), std::string("部门: 动力车间（续）"), std::string("小计: 50 台"),
          std::string("部门: 化验室（2 台）"), std::string("小计: 2 台"), std::string("已超期 3 天"),
          std::string("<i>量筒</i>"), std::string("合计: 52 台，其中已超期 1 台"), std::string("编制:"),
          std::string("审核:"), std::string("日期:"), std::string("序号")})
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
    // Sorted by date inside the group: the overdue 天平 before 量筒.
    EXPECT_LT(text.find("天平"), text.find("<i>量筒</i>"));
}

// The ledger has no instruments at all. That is a success with a page of its own, unlike labels,
// where nothing to print is refused.
TEST_F(ReportDrawing, emptyDueReportIsOnePageThatSaysSo) {
    const fs::path pdf = dir.path / "plan.pdf";
    const Answer a = call("print_due_report", {{"from", fromToday(1)}, {"to", fromToday(30)}, {"path", pdf.string()}});
    ASSERT_TRUE(a.ok()) << a.message();
    EXPECT_EQ(pdfPages(pdf), 1);
    const std::string text = pdfText(pdf);
    EXPECT_NE(text.find(kNothingDue), std::string::npos) << text;
    EXPECT_NE(withoutBlanks(text).find("第1页/共1页"), std::string::npos) << text;
}

TEST_F(ReportDrawing, cancelledOutputsLeaveNoFile) {
    for (int i = 0; i < 40; ++i)
        add("C-" + std::to_string(i), "压力表", "车间", fromToday(i % 10));
    // Set before the commands start, so they meet the request at their first look at it, whenever
    // that is.
    const std::atomic<bool> cancel{true};
    // A folder apart from the ledger's, so that is_empty() below speaks of the outputs alone and
    // also catches a partly written or temporary file.
    const fs::path out = folder("out");
    EXPECT_EQ(call("print_labels",
                   {{"params", json::object()}, {"layout", "a4-3x8"}, {"path", (out / "l.pdf").string()}}, &cancel)
                  .message(),
              "导出已取消");
    EXPECT_EQ(call("print_due_report",
                   {{"from", fromToday(0)}, {"to", fromToday(30)}, {"path", (out / "r.pdf").string()}}, &cancel)
                  .message(),
              "导出已取消");
    EXPECT_EQ(
        call("export_calendar", {{"params", json::object()}, {"path", (out / "c.ics").string()}}, &cancel).message(),
        "导出已取消");
    EXPECT_TRUE(fs::is_empty(out));
    // A folder that does not exist: the writer's own message, nothing made.
    EXPECT_EQ(
        call("print_labels",
             {{"params", json::object()}, {"layout", "a4-3x8"}, {"path", (dir.path / "missing" / "l.pdf").string()}})
            .message(),
        "创建文件失败: No such file or directory");
}
