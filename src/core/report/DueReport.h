#pragma once

#include "core/db/Database.h"
#include "core/excel/XlsxStreamWriter.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// The 送检计划: the in-use instruments whose next date falls in a period, and every overdue one, grouped by
// department and sorted by next date in each group. Read twice from one snapshot: the groups' sizes first (so that
// the pages are known before the first is drawn), then the rows, one at a time.

namespace orvessa::report {

/// The period and the day it is seen from.
struct DuePeriod {
    std::string from;  // YYYY-MM-DD
    std::string to;    // YYYY-MM-DD, not before from
    std::string today; // the overdue ones are those due before it
};

/// Refuses a period that ends before it begins. @throw Error "送检计划的期间无效: 开始日期 <from> 晚于结束日期 <to>"
void checkPeriod(const DuePeriod& period);

/// One row of the report.
struct DueRow {
    std::int64_t id = 0;
    std::string name;
    std::string model;
    std::string code;
    std::string specification;
    std::string department;
    std::string location;
    std::string nextDate;
    std::int64_t days = 0; // from today to the next date: below zero when overdue
    std::string group;     // the department exactly as grouped (rows of one group share it)
};

/// "已超期 N 天", "今天到期" or "N 天后到期".
std::string dueStatusText(std::int64_t days);

/// One group's size and how many of it are overdue.
struct DueGroup {
    std::int64_t count = 0;
    std::int64_t overdue = 0;
};

/// The report's two statements over one connection; the caller keeps them in one read transaction.
class DueReportQuery {
public:
    /// @throw Error "查询准备失败: " + the library's text
    DueReportQuery(Database& db, const DuePeriod& period);
    /// The next group's size, in the order of the rows; false after the last. @throw Error "查询失败: " + text
    bool nextGroup(DueGroup& out);
    /// Starts the groups again from the first, for a second pass. @throw Error
    void restartGroups();
    /// The next row; false after the last. @throw Error "查询失败: " + text
    bool nextRow(DueRow& out);

private:
    std::vector<std::string> m_values; // bound without copying
    std::optional<Statement> m_groups;
    std::optional<Statement> m_rows;
};

/// Where each part of the report goes: its rows of equal height ("slots") on numbered pages. The drawing and the page
/// count run the same calls in the same order, so they agree on every break. A group's heading stays with its first
/// row; a group that goes on over a page break repeats its heading (continued); the closing block (total and
/// signatures) is never split.
class ReportPaginator {
public:
    struct Place {
        int page = 0;           // from 0
        int slot = 0;           // from 0 at the top of the page's table
        bool continued = false; // a heading "（续）" goes in the slot before
    };
    static constexpr int kClosingSlots = 3;

    explicit ReportPaginator(int slotsPerPage);
    Place groupHeading();
    Place row();
    Place groupTotal();
    /// The line that says there is nothing to send, for an empty report.
    Place emptyNote();
    Place closing();
    int pages() const { return m_page + 1; }

private:
    Place take(int slots, bool keepInGroup);
    int m_perPage;
    int m_page = 0;
    int m_slot = 0;
};

/// The report's title and its period line.
struct DueReportHeading {
    std::string title;  // "<organisation> 计量器具送检计划"
    std::string period; // "送检期间: <from> 至 <to>（另列全部已超期器具）　制表日期: <today>"
};
DueReportHeading dueReportHeading(const std::string& organisation, const DuePeriod& period);

/// The column headers, as printed and as written to the workbook.
inline constexpr const char* kDueReportHeaders[9] = {"序号", "名称", "型号",   "编号", "规格",
                                                     "部门", "位置", "待校准", "状态"};
/// The department shown for instruments without one.
inline constexpr const char* kNoDepartment = "（未填部门）";
/// The line of a report with no instrument to send.
inline constexpr const char* kNothingDue = "本期无需送检的计量器具";

/// Writes the report as an .xlsx: the title and period rows, the header row, each group's rows followed by its
/// subtotal, the total and the signature line. Streams; temporary file renamed over `target`. Progress counts rows.
/// @return false when cancelled (no file left behind) @throw excel::ExportError, Error
bool writeDueReportWorkbook(const std::filesystem::path& target, const DueReportHeading& heading, DueReportQuery& query,
                            const excel::ExportOptions& options);

} // namespace orvessa::report
