/*
 * Selects the instruments due in a period together with those already overdue, and lays them out
 * by department. DueReportQuery runs two statements with the same filter and group order, one
 * yielding a count per department and the other the rows, so a reader takes a group and then that
 * many rows. ReportPaginator assigns page and slot positions, and writeDueReportWorkbook streams
 * the same data into a workbook.
 */
#include "core/report/DueReport.h"

#include "core/ledger/DueTracking.h"
#include "core/ledger/Ledger.h"
#include "core/ledger/MeterStates.h"

#include <array>

namespace orvessa::report {

namespace {

// ?1 from, ?2 to, ?3 today. The text comparisons come first, so date() runs only for rows inside a range.
std::string dueWhere(Database& db) {
    // The outer parentheses keep the later AND conditions applied to both alternatives. Overdue
    // dates qualify even when they lie before the period, and YYYY-MM-DD texts compare in date
    // order.
    std::string where = "WHERE ((next_calibration_date >= ?1 AND next_calibration_date <= ?2) OR "
                        "next_calibration_date < ?3) AND " +
                        calendarDateTest("next_calibration_date");
    // Sealed and scrapped instruments are not sent.
    if (const std::string inUse = stateCondition(StateFilter::InUse, false, anyStates(db)); !inUse.empty())
        where += " AND " + inUse;
    return where;
}

// The group key: the department as text, NULL with the empty one, so that both statements group alike.
constexpr const char* kGroupKey = "CAST(COALESCE(department, '') AS TEXT)";

// Only Error gets the prefix; other exceptions pass through unchanged.
template <typename F> auto attempt(const char* prefix, F&& f) {
    try {
        return f();
    } catch (const Error& e) {
        throw Error(prefix + std::string(e.what()));
    }
}

} // namespace

// Compares the dates as text, which orders YYYY-MM-DD correctly. Equal dates pass as a one-day
// period.
void checkPeriod(const DuePeriod& period) {
    if (period.from > period.to)
        throw Error("送检计划的期间无效: 开始日期 " + period.from + " 晚于结束日期 " + period.to);
}

// Negative days mean overdue and are shown without the sign: -3 reads as 3 days past due.
std::string dueStatusText(std::int64_t days) {
    if (days < 0) return "已超期 " + std::to_string(-days) + " 天";
    if (days == 0) return "今天到期";
    return std::to_string(days) + " 天后到期";
}

DueReportQuery::DueReportQuery(Database& db, const DuePeriod& period) : m_values{period.from, period.to, period.today} {
    const std::string where = dueWhere(db);
    attempt("查询准备失败: ", [&] {
        // The comparison yields 1 or 0 per row, so TOTAL counts the overdue ones.
        m_groups.emplace(db.prepare(std::string("SELECT COUNT(*), TOTAL(next_calibration_date < ?3) FROM meters ") +
                                    where + " GROUP BY " + kGroupKey + " ORDER BY " + kGroupKey));
        // Sorting by the group key first keeps the rows in step with the groups; date and id then
        // fix the order inside a department. With today 2025-03-10, a date of 2025-03-07 gives -3
        // days.
        m_rows.emplace(db.prepare(
            std::string("SELECT id, name, model, code, specification, department, location, next_calibration_date, "
                        "CAST(julianday(next_calibration_date) - julianday(?3) AS INTEGER), ") +
            kGroupKey + " FROM meters " + where + " ORDER BY " + kGroupKey + ", next_calibration_date, id"));
        // Both statements use ?1 to ?3, so they get the same from, to and today, in the order of
        // m_values.
        for (Statement* s : {&*m_groups, &*m_rows})
            for (int i = 0; i < 3; ++i)
                s->bindNoCopy(i + 1, m_values[static_cast<std::size_t>(i)]);
    });
}

bool DueReportQuery::nextGroup(DueGroup& out) {
    return attempt("查询失败: ", [&] {
        if (!m_groups->step()) return false;
        out.count = m_groups->columnInt64(0);
        out.overdue = storedInteger(*m_groups, 1);
        return true;
    });
}

// Rewinds the groups only; the row statement keeps its position. Groups can thus be read ahead
// once and then again alongside the rows, provided no row has been taken yet.
void DueReportQuery::restartGroups() {
    attempt("查询失败: ", [&] { m_groups->reset(); });
}

bool DueReportQuery::nextRow(DueRow& out) {
    return attempt("查询失败: ", [&] {
        if (!m_rows->step()) return false;
        std::string scratch;
        // Each value is copied into its field at once, because the next column is read with the
        // same scratch string.
        const auto text = [&](int column, std::string& field) {
            const std::string_view value = storedText(*m_rows, column, scratch);
            field.assign(value.data(), value.size());
        };
        out.id = m_rows->columnInt64(0);
        text(1, out.name);
        text(2, out.model);
        text(3, out.code);
        text(4, out.specification);
        text(5, out.department);
        text(6, out.location);
        text(7, out.nextDate);
        out.days = m_rows->columnInt64(8);
        text(9, out.group);
        return true;
    });
}

// The minimum of four slots leaves room for a repeated heading with a row, or a heading with its
// reserved row.
ReportPaginator::ReportPaginator(int slotsPerPage) : m_perPage(slotsPerPage < 4 ? 4 : slotsPerPage) {}

// m_slot is the number of slots used on the current page. With ten per page and all ten used, a
// row moves to the next page, where the repeated heading takes slot 0, the row gets slot 1 and
// continued is set.
ReportPaginator::Place ReportPaginator::take(int slots, bool keepInGroup) {
    Place place;
    if (m_slot + slots > m_perPage) {
        ++m_page;
        m_slot = 0;
        if (keepInGroup) {
            place.continued = true;
            ++m_slot; // the repeated heading
        }
    }
    place.page = m_page;
    place.slot = m_slot;
    m_slot += slots;
    return place;
}

ReportPaginator::Place ReportPaginator::groupHeading() {
    // With room for its first row below it.
    Place place = take(2, false);
    // Returns the slot that was only reserved, so the first row can take it. With ten slots and
    // nine used, the heading moves to a new page; with eight used it gets slot 8 and the row slot
    // 9.
    m_slot -= 1;
    return place;
}

ReportPaginator::Place ReportPaginator::row() {
    return take(1, true);
}

ReportPaginator::Place ReportPaginator::groupTotal() {
    return take(1, true);
}

ReportPaginator::Place ReportPaginator::emptyNote() {
    return take(1, false);
}

// Requests all its slots in one call, so the closing block moves to a new page as a whole, without
// a repeated heading.
ReportPaginator::Place ReportPaginator::closing() {
    return take(kClosingSlots, false);
}

DueReportHeading dueReportHeading(const std::string& organisation, const DuePeriod& period) {
    DueReportHeading h;
    h.title = organisation.empty() ? "计量器具送检计划" : organisation + " 计量器具送检计划";
    h.period = "送检期间: " + period.from + " 至 " + period.to + "（另列全部已超期器具）　制表日期: " + period.today;
    return h;
}

// Expects a query from which no group or row has been read. Returns false when cancelled, in which
// case commit() is not reached.
bool writeDueReportWorkbook(const std::filesystem::path& target, const DueReportHeading& heading, DueReportQuery& query,
                            const excel::ExportOptions& options) {
    static constexpr int kWidths[9] = {6, 20, 12, 14, 12, 12, 12, 12, 14};
    const excel::SheetLayout sheet{"送检计划", kDueReportHeaders, kWidths, "行"};
    excel::XlsxStreamWriter book(target, std::span(&sheet, 1));
    const std::array<std::string, 2> lead = {heading.title, heading.period};
    book.beginSheet(lead);
    const auto cancelled = [&] { return options.cancel && options.cancel->load(std::memory_order_relaxed); };
    const auto line = [&](std::initializer_list<std::string_view> cells) {
        book.beginRow();
        for (std::string_view cell : cells)
            book.text(cell);
        book.endRow();
    };
    DueGroup group;
    DueRow row;
    std::int64_t total = 0;
    std::int64_t overdue = 0;
    // One row is read ahead. With departments of two and one instruments, the first group writes
    // two rows and leaves the third in hand for the second group.
    bool haveRow = query.nextRow(row);
    while (query.nextGroup(group)) {
        // Copied before the loop, which overwrites row with the next department's first row.
        const std::string department = row.department.empty() ? kNoDepartment : row.department;
        for (std::int64_t k = 0; k < group.count && haveRow; ++k) {
            if (cancelled()) return false;
            book.beginRow();
            // The running total doubles as the serial number, continuing across departments.
            book.number(++total);
            for (const std::string* text :
                 {&row.name, &row.model, &row.code, &row.specification, &row.department, &row.location, &row.nextDate})
                book.text(*text);
            book.text(dueStatusText(row.days));
            book.endRow();
            if (options.progress && total % 1000 == 0) options.progress(static_cast<std::uint64_t>(total));
            haveRow = query.nextRow(row);
        }
        overdue += group.overdue;
        line({"小计", department + " 共 " + std::to_string(group.count) + " 台"});
    }
    if (total == 0) line({"", kNothingDue});
    line({"合计", "共 " + std::to_string(total) + " 台，其中已超期 " + std::to_string(overdue) + " 台"});
    line({});
    line({"编制:", "", "审核:", "", "日期:"});
    // Last chance to cancel before the workbook is committed; the final progress call follows the
    // commit.
    if (cancelled()) return false;
    book.endSheet();
    book.commit();
    if (options.progress) options.progress(static_cast<std::uint64_t>(total));
    return true;
}

} // namespace orvessa::report
