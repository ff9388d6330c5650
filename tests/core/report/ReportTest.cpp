/*
 * Checks the report code at two levels. The plain tests call the rules directly: date arithmetic,
 * label status and layouts, calendar escaping and folding, and the division of a report into
 * pages. The fixture tests open a new ledger in a temporary folder, add instruments, call commands
 * by name with JSON arguments and then read back the workbook or calendar that was written. Due
 * dates mostly count from today, so that overdue and upcoming cases hold on whichever day the
 * tests run. The fixture tests share the state behind reportJob(), which must be back at None
 * before another output can start.
 */
#include "core/Commands.h"
#include "core/Startup.h"
#include "core/db/DbState.h"
#include "core/excel/Workbook.h"
#include "core/ledger/DueTracking.h"
#include "core/ledger/Ledger.h"
#include "core/ledger/LocalTime.h"
#include "core/ledger/MeterStates.h"
#include "core/report/Calendar.h"
#include "core/report/CalendarDate.h"
#include "core/report/DueReport.h"
#include "core/report/LabelPages.h"
#include "core/report/Labels.h"
#include "core/report/ReportCommands.h"
#include "core/report/ReportDrawing.h"
#include "orvessa/TestConfig.h"

#include "ReportLedger.h"
#include "SampleMeter.h"
#include "TempDir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using nlohmann::json;
using namespace orvessa;
using namespace orvessa::report;
namespace fs = std::filesystem;

namespace {

using test::fromToday;

// Binary mode keeps line ends as they are, which the calendar checks need, and lets the ledger
// file be compared byte for byte. A file that cannot be opened reads as empty.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The text cells of the first sheet, row by row.
std::vector<std::vector<std::string>> sheetText(const fs::path& path) {
    std::vector<std::vector<std::string>> rows;
    excel::readWorkbookFile(path, [&](const excel::Row& row) {
        std::vector<std::string> cells;
        for (const excel::Cell& c : row.cells) {
            // Makes the index in the vector equal to the column: cells in columns 0 and 3 give
            // four entries with 1 and 2 empty. The cells must come in rising column order, since a
            // smaller column after a larger one would cut the vector short.
            cells.resize(c.column + 1);
            // Numbers lose their fraction, so a cell with 5.0 compares as "5".
            cells[c.column] =
                c.kind == excel::CellKind::Number ? std::to_string(static_cast<long long>(c.number)) : c.text;
        }
        rows.push_back(std::move(cells));
        return true;
    });
    return rows;
}

} // namespace

// No expected value is listed, as the rule itself is the ledger's: both functions must agree on
// each text. The list has leap days (1900 is not a leap year, 2000 is), months and days out of
// range, blanks around the date, missing digits and signs or letters where a digit belongs.
TEST(CalendarDate, followsTheLedgersRuleForCalendarDates) {
    for (const char* text : {"2024-02-29", "2023-02-29", "2025-02-30", "2025-6-30", " 2025-06-30", "2025-06-30 ",
                             "0000-01-01", "9999-12-31", "2025-13-01", "2025-00-10", "2025-06-00", "2025-04-31",
                             "1900-02-29", "2000-02-29", "abcd-ef-gh", "", "2025/06/30", "+025-06-30", "2025-06-3x"})
        EXPECT_EQ(parseCalendarDate(text).has_value(), isCalendarDate(text)) << text;
}

// Each case goes from text to day number and back, so an error in either direction shows. 2000 is
// a leap year, which is why 366 days lead from its first day to that of 2001, and the cases around
// 1970-01-01 cross from one decade to the next in single steps.
TEST(CalendarDate, countsDaysAcrossMonthsAndYears) {
    const struct {
        const char* from;
        std::int64_t days;
        const char* to;
    } cases[] = {{"1970-01-01", 0, "1970-01-01"},  {"2024-02-28", 1, "2024-02-29"},  {"2023-02-28", 1, "2023-03-01"},
                 {"2024-12-31", 1, "2025-01-01"},  {"2025-03-01", -1, "2025-02-28"}, {"1969-12-31", 1, "1970-01-01"},
                 {"2000-01-01", 366, "2001-01-01"}};
    for (const auto& c : cases)
        EXPECT_EQ(formatDate(dateOfDayNumber(dayNumber(*parseCalendarDate(c.from)) + c.days)), c.to) << c.from;
    // With true as second argument the date is written without hyphens, the form that calendar
    // files use.
    EXPECT_EQ(formatDate(*parseCalendarDate("2025-07-04"), true), "20250704");
}

TEST(Labels, oneLineKeepsTextAndFlattensBreaks) {
    // A run of breaks and tabs becomes one blank, as "\r\n\t\t" shows. Control characters count as
    // breaks, and so do U+0085 and the separators U+2028 and U+2029. A byte that is not valid
    // UTF-8 becomes U+FFFD, while the text around it stays.
    const std::pair<std::string, std::string> cases[] = {
        {"压力表", "压力表"},
        {"<b>粗</b> &amp;", "<b>粗</b> &amp;"}, // markup is text
        {"甲\n乙", "甲 乙"},
        {"甲\r\n\t\t乙", "甲 乙"},
        {"a\x1b[31mb", "a [31mb"},
        {"x\u2028y\u2029z", "x y z"},
        {"c1\xC2\x85|", "c1 |"},
        {"bad\xFF", "bad\uFFFD"},
        {"", ""},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(oneLine(in), out) << in;
}

TEST(Labels, statusWordFollowsDateAndConclusion) {
    // A fixed day passed in as an argument, so these cases do not depend on the clock.
    const std::string today = "2025-06-15";
    // A date before today gives Stopped whatever the conclusion says. The due day itself still
    // counts as valid: 2025-06-15 passes and 2025-06-14 does not. With the date in order the
    // conclusion decides, and an empty one is taken as a pass.
    const struct {
        const char* next;
        const char* conclusion;
        LabelStatus status;
    } cases[] = {
        {"2025-07-01", "合格", LabelStatus::Pass},
        {"2025-07-01", "", LabelStatus::Pass},
        {"2025-06-15", "合格", LabelStatus::Pass},
        {"2025-06-14", "合格", LabelStatus::Stopped},
        {"2025-07-01", "准用", LabelStatus::Limited},
        {"2025-06-14", "准用", LabelStatus::Stopped},
        {"2025-07-01", "不合格", LabelStatus::Stopped},
        {"2025-07-01", "停用", LabelStatus::Stopped},
        {"2025-6-1", "合格", LabelStatus::Pass}, // not a calendar date: never overdue
        {"", "准用", LabelStatus::Limited},
    };
    for (const auto& c : cases) {
        MeterInput m;
        m.next_calibration_date = c.next;
        m.conclusion = c.conclusion;
        EXPECT_EQ(labelStatus(m, today), c.status) << c.next << " " << c.conclusion;
    }
    EXPECT_STREQ(statusWord(LabelStatus::Pass), "合格");
    EXPECT_STREQ(statusWord(LabelStatus::Limited), "准用");
    EXPECT_STREQ(statusWord(LabelStatus::Stopped), "停用");
}

TEST(Labels, layoutsAndPageCounts) {
    EXPECT_EQ(readLabelLayout("a4-3x8").perPage(), 24);
    EXPECT_EQ(readLabelLayout("a4-2x5").perPage(), 10);
    EXPECT_EQ(readLabelLayout("roll-50x30").perPage(), 1);
    // Every label lies on its page.
    for (const LabelLayout& l : kLabelLayouts) {
        // The left margin plus all columns must fit the page width, and the next line asks the
        // same of the rows; a layout added to the table is checked here without further work.
        EXPECT_LE(l.left + l.columns * l.labelWidth, l.pageWidth) << l.name;
        EXPECT_LE(l.top + l.rows * l.labelHeight, l.pageHeight) << l.name;
    }
    // The name has to match exactly, so a capital A is refused, and values that are not strings
    // give the same kind of error as unknown names.
    for (const json& bad : {json("A4-3x8"), json(""), json(3), json(nullptr)})
        EXPECT_THROW(readLabelLayout(bad), Error) << bad;
    // The count is rounded up: 24 labels fill one page of 24, the 25th opens a second, and no
    // labels need no page.
    EXPECT_EQ(labelPages(readLabelLayout("a4-3x8"), 0), 0);
    EXPECT_EQ(labelPages(readLabelLayout("a4-3x8"), 24), 1);
    EXPECT_EQ(labelPages(readLabelLayout("a4-3x8"), 25), 2);
}

TEST(Calendar, escapesTextValues) {
    // Backslash, semicolon and comma get a backslash in front. A line break becomes the two
    // characters \n, and "\r\n" counts as one break, not two.
    EXPECT_EQ(escapeText("a\\b;c,d\ne\r\nf\rg"), "a\\\\b\\;c\\,d\\ne\\nf\\ng");
    // A tab stays, as calendar text may contain it, while other control characters, 0x7f included,
    // become blanks.
    EXPECT_EQ(escapeText("x\ty\x01z\x7f"), "x\ty z ");
    EXPECT_EQ(escapeText("压力表: \"甲\""), "压力表: \"甲\"");
}

TEST(Calendar, foldsAtSeventyFiveOctetsBetweenCharacters) {
    // The first two lines lie on either side of the limit: 75 bytes need no fold, 76 do. The zero
    // bytes show that a line is handled by its length and not as a C string.
    for (const std::string& line : {std::string(75, 'a'), std::string(76, 'a'), std::string(300, 'b'),
                                    "SUMMARY:送检: " + std::string(40, 'x') + std::string(120, '\0'), "SUMMARY:" + [] {
                                        // Sixty characters of three bytes each. After "SUMMARY:"
                                        // 67 bytes remain, room for 22 characters that bring the
                                        // piece to 74 bytes; a 23rd would make 77, so the fold has
                                        // to come before the limit is reached.
                                        std::string s;
                                        for (int i = 0; i < 60; ++i)
                                            s += "压";
                                        return s;
                                    }()}) {
        std::string out;
        appendFolded(out, line);
        ASSERT_TRUE(out.ends_with("\r\n"));
        std::string joined;
        std::size_t start = 0;
        // The first piece is all content. Each later one starts with a blank that marks it as a
        // continuation and is taken off before the pieces are joined.
        bool first = true;
        while (start < out.size()) {
            const std::size_t end = out.find("\r\n", start);
            const std::string_view piece(out.data() + start, end - start);
            // The leading blank of a continuation counts towards the 75, the line break does not.
            EXPECT_LE(piece.size(), 75u);
            if (!first) {
                ASSERT_EQ(piece.front(), ' ');
            }
            const std::string_view content = first ? piece : piece.substr(1);
            // No piece starts inside a character.
            if (!content.empty()) {
                // In UTF-8 the bytes after the first of a character have the form 10xxxxxx, so a
                // piece that starts with one would have split a character.
                EXPECT_NE(static_cast<unsigned char>(content.front()) & 0xC0, 0x80);
            }
            joined.append(content);
            first = false;
            // Skips the two bytes of the line break. The search above finds one for each piece,
            // because the output was asserted to end with it.
            start = end + 2;
        }
        EXPECT_EQ(joined, line);
    }
}

TEST(ReportPaginator, keepsHeadingsWithRowsAndTheClosingWhole) {
    // Six slots to a page, numbered 0 to 5, with pages counted from 0. Headings, rows and
    // subtotals take one slot each, and the calls must come in the order in which the report is
    // printed.
    ReportPaginator p(6);
    // A group of 3: heading, rows, subtotal on page 0.
    EXPECT_EQ(p.groupHeading().slot, 0);
    for (int slot = 1; slot <= 3; ++slot)
        EXPECT_EQ(p.row().slot, slot);
    EXPECT_EQ(p.groupTotal().slot, 4);
    // One slot left: the next heading moves to page 1 with its first row.
    const auto heading = p.groupHeading();
    EXPECT_EQ(heading.page, 1);
    EXPECT_EQ(heading.slot, 0);
    // Heading in slot 0 and rows in 1 to 5: page 1 is now full while its group is still open.
    for (int slot = 1; slot <= 5; ++slot)
        EXPECT_EQ(p.row().slot, slot);
    // The group goes on: its heading repeats at the top of page 2.
    const auto continued = p.row();
    EXPECT_EQ(continued.page, 2);
    // The flag tells the drawing code to repeat the heading. That takes slot 0 of the new page, so
    // the row itself stands in slot 1.
    EXPECT_TRUE(continued.continued);
    EXPECT_EQ(continued.slot, 1);
    EXPECT_EQ(p.groupTotal().slot, 2);
    // Three slots left for three: the closing fits; one more and it would move.
    EXPECT_EQ(p.closing().slot, 3);
    // The last page used has index 2, so three pages.
    EXPECT_EQ(p.pages(), 3);

    ReportPaginator q(6);
    // Four notes take slots 0 to 3 and leave two. The closing needs three together, so it moves to
    // page 1 as a whole and is not split.
    q.emptyNote();
    q.emptyNote();
    q.emptyNote();
    q.emptyNote();
    EXPECT_EQ(q.closing().page, 1);
    EXPECT_EQ(q.pages(), 2);
}

TEST(DueReport, statusTexts) {
    // The argument is the number of days until the date: negative is overdue and shown without its
    // sign, and zero has a text of its own.
    EXPECT_EQ(dueStatusText(-3), "已超期 3 天");
    EXPECT_EQ(dueStatusText(0), "今天到期");
    EXPECT_EQ(dueStatusText(12), "12 天后到期");
}

namespace {

class ReportCommands : public test::ReportLedger {
protected:
    // A string and not a path, since the commands take their target as JSON text.
    std::string path(const char* name) const { return (dir.path / name).string(); }
};

} // namespace

TEST_F(ReportCommands, dueReportWorkbookGroupsByDepartmentAndSortsByDate) {
    // The period is days 10 to 40 from today. Of the eight instruments added five belong in it:
    // A-1, A-2, B-1 and C-1 by date, and A-3 because overdue instruments are included even before
    // the start. B-2 is a day too late, B-3 has no valid date and D-1 is sealed.
    const std::string from = fromToday(10);
    const std::string to = fromToday(40);
    add("A-1", "压力表", "动力车间", fromToday(30));
    add("A-2", "温度计", "动力车间", fromToday(12));
    add("A-3", "卡尺", "动力车间", fromToday(-5)); // overdue, before the period
    add("B-1", "天平", "化验室", fromToday(20));
    add("B-2", "量筒", "化验室", fromToday(41)); // after the period
    add("B-3", "砝码", "化验室", "2025-6-1");    // no calendar date
    add("C-1", "秒表", "", fromToday(15));       // no department
    const std::int64_t sealed = add("D-1", "封存表", "动力车间", fromToday(11));
    // D-1 falls due inside the period, so its state is the one thing that keeps it out of the
    // report.
    ASSERT_TRUE(setMeterState(state->db, sealed, kSealed, "", localDate()).ok());
    ASSERT_TRUE(call("set_setting", {{"key", "organisation_name"}, {"value", "东方机械厂"}}).ok());

    const Answer a = call("export_due_report", {{"from", from}, {"to", to}, {"path", path("plan.xlsx")}});
    ASSERT_TRUE(a.ok()) << a.message();
    EXPECT_EQ(a.resultText(), "5");
    const auto rows = sheetText(dir.path / "plan.xlsx");
    // The checks below index up to rows[11], so a shorter sheet has to end the test here.
    ASSERT_GE(rows.size(), 12u);
    EXPECT_EQ(rows[0][0], "东方机械厂 计量器具送检计划");
    // Only the period is looked for, which leaves the wording around it in this row open.
    EXPECT_NE(rows[1][0].find(from + " 至 " + to), std::string::npos) << rows[1][0];
    EXPECT_EQ(rows[2],
              (std::vector<std::string>{"序号", "名称", "型号", "编号", "规格", "部门", "位置", "待校准", "状态"}));
    // Groups in the order of their department text (the empty one first; 动 sorts before 化), each by date.
    EXPECT_EQ(rows[3][3], "C-1");
    EXPECT_EQ(rows[3][8], "15 天后到期");
    EXPECT_EQ(rows[4][0], "小计");
    EXPECT_EQ(rows[4][1], std::string(kNoDepartment) + " 共 1 台");
    EXPECT_EQ(rows[5][3], "A-3");
    EXPECT_EQ(rows[5][8], "已超期 5 天");
    EXPECT_EQ(rows[6][3], "A-2");
    EXPECT_EQ(rows[7][3], "A-1");
    EXPECT_EQ(rows[8][1], "动力车间 共 3 台");
    EXPECT_EQ(rows[9][3], "B-1");
    EXPECT_EQ(rows[9][0], "5"); // numbered across the report
    EXPECT_EQ(rows[10][1], "化验室 共 1 台");
    EXPECT_EQ(rows[11][0], "合计");
    // The overdue count is part of the total and not added to it: the one overdue instrument, A-3,
    // is among the five.
    EXPECT_EQ(rows[11][1], "共 5 台，其中已超期 1 台");
    EXPECT_EQ(rows.back()[0], "编制:");
}

TEST_F(ReportCommands, emptyDueReportSaysSo) {
    // Due in 100 days, well after the period, so the ledger is not empty but the report is.
    add("A-1", "压力表", "动力车间", fromToday(100));
    const Answer a =
        call("export_due_report", {{"from", fromToday(1)}, {"to", fromToday(30)}, {"path", path("plan.xlsx")}});
    ASSERT_TRUE(a.ok()) << a.message();
    EXPECT_EQ(a.resultText(), "0");
    const auto rows = sheetText(dir.path / "plan.xlsx");
    ASSERT_GE(rows.size(), 5u);
    EXPECT_EQ(rows[0][0], "计量器具送检计划"); // no organisation set
    // The note stands where the first group would, below title, period and column headings; the
    // total line still follows, with zeros.
    EXPECT_EQ(rows[3][1], kNothingDue);
    EXPECT_EQ(rows[4][1], "共 0 台，其中已超期 0 台");
}

TEST_F(ReportCommands, refusesBadPeriodsAndTheLedgersOwnFiles) {
    const std::string target = path("plan.xlsx");
    // Each message is compared in full. The cases are a day that does not exist, a number in place
    // of text, a missing argument, a period that ends before it starts and an unknown layout.
    // Where a command and argument are at fault the message names them.
    const struct {
        const char* command;
        json args;
        std::string message;
    } cases[] = {
        {"print_due_report",
         {{"from", "2025-02-30"}, {"to", "2025-03-31"}, {"path", target}},
         "命令 print_due_report 的参数 from 无效: 应为有效日期 YYYY-MM-DD"},
        {"export_due_report",
         {{"from", "2025-03-01"}, {"to", 20250331}, {"path", target}},
         "命令 export_due_report 的参数 to 无效: 应为字符串"},
        {"export_due_report", {{"to", "2025-03-31"}, {"path", target}}, "命令 export_due_report 缺少参数 from"},
        {"export_due_report",
         {{"from", "2025-04-01"}, {"to", "2025-03-31"}, {"path", target}},
         "送检计划的期间无效: 开始日期 2025-04-01 晚于结束日期 2025-03-31"},
        {"print_labels",
         {{"params", json::object()}, {"layout", "a4-4x10"}, {"path", target}},
         "命令 print_labels 的参数 layout 无效: 应为 a4-3x8、a4-2x5 或 roll-50x30"},
        {"preview_labels", {{"params", json::object()}}, "命令 preview_labels 缺少参数 layout"},
        {"export_calendar", {{"params", json::object()}}, "命令 export_calendar 缺少参数 path"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(call(c.command, c.args).message(), c.message) << c.command << " " << c.args;
    EXPECT_FALSE(fs::exists(target));

    // Gives the label and calendar commands something to write, so that a refusal below is due to
    // the path and not to an empty selection.
    add("A-1", "压力表", "动力车间", fromToday(3));
    const std::string db = (dir.path / "meter.db").string();
    const std::string before = readFile(db);
    // Besides the database itself these are its write-ahead log and the lock file. Writing a
    // report over any of them would damage the open ledger, so each of the four commands must
    // refuse all three.
    for (const std::string& own : {db, db + "-wal", (dir.path / kLockFileName).string()}) {
        const std::string refused = kLedgerFileRefused + own;
        EXPECT_EQ(call("print_labels", {{"params", json::object()}, {"layout", "a4-3x8"}, {"path", own}}).message(),
                  refused);
        EXPECT_EQ(call("print_due_report", {{"from", "2025-01-01"}, {"to", "2025-01-31"}, {"path", own}}).message(),
                  refused);
        EXPECT_EQ(call("export_due_report", {{"from", "2025-01-01"}, {"to", "2025-01-31"}, {"path", own}}).message(),
                  refused);
        EXPECT_EQ(call("export_calendar", {{"params", json::object()}, {"path", own}}).message(), refused);
    }
    // The message alone would not show whether the file was touched first; the bytes do.
    EXPECT_EQ(readFile(db), before);
}

TEST_F(ReportCommands, oneOutputAtATime) {
    // Set by hand, this stands for an output under way without the need for a second thread.
    // Asking for the progress must still work in this state, as the next call but one shows.
    reportJob().kind = ReportJob::Labels; // another output is being written
    EXPECT_EQ(call("export_calendar", {{"params", json::object()}, {"path", path("a.ics")}}).message(), kReportBusy);
    EXPECT_EQ(json::parse(call("report_progress", nullptr).resultText())["kind"], "labels");
    // The refused command must leave the running job's state alone, so the test clears it itself;
    // without this the next export would be refused too.
    reportJob().kind = ReportJob::None;
    EXPECT_TRUE(call("export_calendar", {{"params", json::object()}, {"path", path("a.ics")}}).ok());
    // A finished export gives the state back: kind is null again and both counters are zero.
    EXPECT_EQ(json::parse(call("report_progress", nullptr).resultText()),
              json({{"kind", nullptr}, {"done", 0}, {"total", 0}}));
}

TEST_F(ReportCommands, calendarHasOneEventPerValidDateWithTheDueWindowAlarm) {
    // The name contains each character that calendar text must escape. Of the four instruments
    // added, 2025-02-30 does not exist and the empty date is none, which leaves two events. Dates
    // in the past are exported as well.
    const std::int64_t a = add("A-1", "压力表, 甲; \\乙", "动力车间", "2025-03-31");
    add("A-2", "无日期", "动力车间", "2025-02-30");
    add("A-3", "空日期", "动力车间", "");
    const std::int64_t b =
        add("B-1", std::string("很长的名称") + std::string(30, 'x') + "结束", "化验室", "2024-12-31");
    // The window set here becomes the alarm's lead time, seven days as -P7D.
    ASSERT_TRUE(call("set_setting", {{"key", "due_window_days"}, {"value", 7}}).ok());

    const Answer answer = call("export_calendar", {{"params", json::object()}, {"path", path("due.ics")}});
    ASSERT_TRUE(answer.ok()) << answer.message();
    EXPECT_EQ(answer.resultText(), "2");
    const std::string text = readFile(dir.path / "due.ics");
    EXPECT_TRUE(text.starts_with("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:"));
    EXPECT_TRUE(text.ends_with("END:VCALENDAR\r\n"));
    EXPECT_NE(text.find("SUMMARY:送检: 压力表\\, 甲\\; \\\\乙 (A-1)\r\n"), std::string::npos) << text;
    // The end date of an all-day event is the first day no longer part of it, so one day on the
    // 31st of March ends on the 1st of April. The check after this one does the same across a
    // year's end.
    EXPECT_NE(text.find("DTSTART;VALUE=DATE:20250331\r\nDTEND;VALUE=DATE:20250401\r\n"), std::string::npos);
    EXPECT_NE(text.find("DTEND;VALUE=DATE:20250101\r\n"), std::string::npos);
    EXPECT_NE(text.find("TRIGGER;RELATED=START:-P7D\r\n"), std::string::npos);

    // The same instrument on the same date keeps its UID in a later file.
    const std::string uid = "UID:orvessa-meter-" + std::to_string(a) + "-20250331\r\n";
    EXPECT_NE(text.find(uid), std::string::npos);
    // A second file with another selection: the UID is built from the instrument's id and the
    // date, so it does not depend on what else is exported.
    ASSERT_TRUE(call("export_calendar", {{"params", {{"code", "A-1"}}}, {"path", path("again.ics")}}).ok());
    EXPECT_NE(readFile(dir.path / "again.ics").find(uid), std::string::npos);

#ifndef _WIN32
    // What a calendar program's parser makes of it.
    const json expected = {{"alarm_days", 7},
                           {"events",
                            {{{"uid", "orvessa-meter-" + std::to_string(b) + "-20241231"},
                              {"date", "2024-12-31"},
                              {"summary", "送检: 很长的名称" + std::string(30, 'x') + "结束 (B-1)"}},
                             {{"uid", "orvessa-meter-" + std::to_string(a) + "-20250331"},
                              {"date", "2025-03-31"},
                              {"summary", "送检: 压力表, 甲; \\乙 (A-1)"}}}}};
    // The expected events travel as one JSON argument on the command line, hence the same quoting
    // for the shell as a path would need.
    std::string quoted = expected.dump();
    std::string arg = "'";
    for (char c : quoted)
        arg += c == '\'' ? std::string("'\\''") : std::string(1, c);
    arg += "'";
    // Error output is merged into standard output so that a failure below can show what the script
    // reported.
    const std::string command = std::string("/usr/bin/python3 ") + test::kSourceDir +
                                "/tests/core/report/check_calendar.py " + path("due.ics") + " " + arg + " 2>&1";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe))
        output += buffer;
    // The script's exit code is the verdict: anything but 0 fails the test, with its output as the
    // message.
    EXPECT_EQ(::pclose(pipe), 0) << output;
#endif
}

TEST_F(ReportCommands, organisationNameIsOneShortLine) {
    // A name that was not set reads as an empty JSON string, quotes included, and not as null.
    EXPECT_EQ(call("get_setting", {{"key", "organisation_name"}}).resultText(), "\"\"");
    ASSERT_TRUE(call("set_setting", {{"key", "organisation_name"}, {"value", "<b>东方</b> & 厂"}}).ok());
    EXPECT_EQ(call("get_setting", {{"key", "organisation_name"}}).resultText(), "\"<b>东方</b> & 厂\"");
    // One hundred characters of three bytes each, 300 bytes in all: the limit counts characters,
    // so this is the longest name accepted.
    std::string hundred;
    for (int i = 0; i < 100; ++i)
        hundred += "厂";
    EXPECT_TRUE(call("set_setting", {{"key", "organisation_name"}, {"value", hundred}}).ok());
    // A line break, a 101st character, a number and null all get the same message, which states
    // the whole rule.
    for (const json& bad : {json("甲\n乙"), json(hundred + "x"), json(5), json(nullptr)})
        EXPECT_EQ(call("set_setting", {{"key", "organisation_name"}, {"value", bad}}).message(),
                  "命令 set_setting 的参数 value 无效: 应为不超过 100 个字符的一行文字")
            << bad;
    // The refused values left the last accepted name in place. dump() adds the quotes that the
    // answer has as JSON.
    EXPECT_EQ(call("get_setting", {{"key", "organisation_name"}}).resultText(), json(hundred).dump());
}

#ifdef _WIN32
// On Windows everything that has to be drawn answers one fixed message and makes no file. The
// instrument is added so that the label commands have something to draw.
TEST_F(ReportCommands, printedOutputsAreNotAvailableHere) {
    add("A-1", "压力表", "动力车间", fromToday(3));
    EXPECT_EQ(
        call("print_labels", {{"params", json::object()}, {"layout", "a4-3x8"}, {"path", path("l.pdf")}}).message(),
        kDrawingUnavailable);
    EXPECT_EQ(call("preview_labels", {{"params", json::object()}, {"layout", "a4-3x8"}}).message(),
              kDrawingUnavailable);
    EXPECT_EQ(
        call("print_due_report", {{"from", fromToday(0)}, {"to", fromToday(9)}, {"path", path("r.pdf")}}).message(),
        kDrawingUnavailable);
    EXPECT_FALSE(fs::exists(dir.path / "l.pdf"));
    EXPECT_FALSE(fs::exists(dir.path / "r.pdf"));
}
#endif

// The print dialog asks for pages in order, reversed, or a few of them: each page holds the same labels whichever
// way it is reached, on the file's own connection and on an in-memory ledger under the shared lock.
TEST_F(ReportCommands, labelPagesAnswerAnyPageInAnyOrder) {
    // 23 matching labels at ten to a page give pages of 10, 10 and 3. Z-1 does not match the code
    // filter below; if it slipped in, it would be the newest and shift each page by one.
    for (int i = 1; i <= 23; ++i)
        add("L-" + std::to_string(i), "压力表", "计量室", "2099-01-01");
    add("Z-1", "其他", "计量室", "2099-01-01");
    // An in-memory database exists only inside its own connection, so a second connection could
    // not see these records; the pages have to be read through this one.
    DbState memory(initDatabase(":memory:", test::kReportPassword));
    for (int i = 1; i <= 23; ++i)
        ASSERT_TRUE(addMeter(memory.db, test::record("L-" + std::to_string(i))).ok());

    QueryParams params;
    params.code = "L-";
    const LabelLayout& layout = readLabelLayout("a4-2x5");
    for (DbState* ledger : {&*state, &memory}) {
        LabelPages pages(*ledger, params, layout);
        EXPECT_EQ(pages.labels(), 23);
        ASSERT_EQ(pages.pages(), 3);
        // Reads one page and keeps just the codes, which are enough to tell which labels stand on
        // it and in what order.
        const auto codes = [&](std::int64_t index) {
            std::vector<std::string> out;
            for (const LabelText& label : pages.page(index))
                out.push_back(label.code);
            return out;
        };
        const std::vector<std::string> first = {"L-23", "L-22", "L-21", "L-20", "L-19",
                                                "L-18", "L-17", "L-16", "L-15", "L-14"};
        const std::vector<std::string> last = {"L-3", "L-2", "L-1"};
        // The pages are asked for as last, first, last, middle, last, so each step jumps back or
        // ahead. An implementation that could only read on from the previous page would give wrong
        // labels here.
        EXPECT_EQ(codes(2), last);
        EXPECT_EQ(codes(0), first);
        EXPECT_EQ(codes(2), last);
        EXPECT_EQ(codes(1).front(), "L-13");
        EXPECT_EQ(codes(2), last);
        // An index past the end or below zero answers an empty page and no error.
        EXPECT_TRUE(codes(3).empty());
        EXPECT_TRUE(codes(-1).empty());
    }
    // Nothing is held between pages of the in-memory ledger: the shared lock is free.
    EXPECT_TRUE(std::unique_lock(memory.mutex, std::try_to_lock).owns_lock());
}
