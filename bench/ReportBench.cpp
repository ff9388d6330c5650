// The printed outputs against cairo alone: the PDF of 1,000 labels and the 送检计划 of 10,000 rows, written by the
// commands' bodies from a ledger file, beside floors that draw the same pages with cairo's toy text API from texts,
// rectangles and QR modules computed before the clock starts (no database, no shortening, no QR encoding).
#include "BenchFolder.h"
#include "SampleLedger.h"
#include "core/Startup.h"
#include "core/db/DbState.h"
#include "core/ledger/Ledger.h"
#include "core/ledger/LocalTime.h"
#include "core/report/CalendarDate.h"
#include "core/report/DueReport.h"
#include "core/report/LabelDrawing.h"
#include "core/report/Labels.h"
#include "core/report/ReportCommands.h"

#include <benchmark/benchmark.h>
#include <cairo-ft.h>
#include <cairo-pdf.h>
#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <qrencode.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace orvessa;
using namespace orvessa::report;
namespace fs = std::filesystem;

namespace {

// Turns today's local date into a day number, adds the offset and formats the result; a negative
// offset gives a past date. The clock is read on each call.
std::string fromToday(std::int64_t days) {
    return formatDate(dateOfDayNumber(dayNumber(*parseCalendarDate(localDate())) + days));
}

// Record i with its next date in the coming 60 days (a few overdue), so that every one is on the report.
MeterInput reportRecord(int i) {
    MeterInput m = sampleRecord(i);
    // The remainder runs from 0 to 66, so the offsets run from -7 to 59: record 0 fell due a week
    // ago, record 7 is due today and record 66 in 59 days. All stay inside the end date
    // fromToday(60) that the report queries use.
    m.next_calibration_date = fromToday(i % 67 - 7);
    return m;
}

// Ledgers are kept by record count for the life of the process. The benchmark library may call a
// benchmark function several times while it settles the iteration count, and only the first call
// pays for the import.
DbState& ledger(int count) {
    static std::map<int, std::unique_ptr<DbState>> ledgers;
    auto& slot = ledgers[count];
    if (!slot) {
        const fs::path file = benchFolder() / ("report-" + std::to_string(count) + ".db");
        slot = std::make_unique<DbState>(initDatabase(file, "246810"));
        std::vector<MeterInput> list;
        list.reserve(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i)
            list.push_back(reportRecord(i));
        // Without its records a ledger would give meaningless timings, so a failed import ends the
        // whole run.
        if (!importMeters(slot->db, list).ok()) std::abort();
    }
    return *slot;
}

// Holds one regular and one bold face, each looked up through fontconfig on first use and then
// reused, so the text calls don't repeat the font search.
cairo_font_face_t* face(bool bold) {
    static cairo_font_face_t* faces[2] = {};
    cairo_font_face_t*& f = faces[bold ? 1 : 0];
    if (!f) {
        FcPattern* p = FcNameParse(reinterpret_cast<const FcChar8*>(bold ? "Noto Sans CJK SC:weight=bold"
                                                                         : "Noto Sans CJK SC:weight=regular"));
        // Both substitutions must come before FcFontMatch, which expects a completed pattern. The
        // match is the closest installed font, so another family may be drawn where this one is
        // absent.
        FcConfigSubstitute(nullptr, p, FcMatchPattern);
        FcDefaultSubstitute(p);
        FcResult r;
        FcPattern* match = FcFontMatch(nullptr, p, &r);
        // The cairo face keeps its own hold on the matched pattern, which is why both patterns can
        // be released straight after.
        f = cairo_ft_font_face_create_for_pattern(match);
        FcPatternDestroy(match);
        FcPatternDestroy(p);
    }
    return f;
}

// Cairo hands over the PDF in pieces; a short write is returned as an error, which puts the
// surface into its error state.
cairo_status_t toFile(void* closure, const unsigned char* data, unsigned int length) {
    return std::fwrite(data, 1, length, static_cast<std::FILE*>(closure)) == length ? CAIRO_STATUS_SUCCESS
                                                                                    : CAIRO_STATUS_WRITE_ERROR;
}

// A PDF written by cairo to a plain file.
template <typename DrawPages> void floorPdf(const fs::path& target, double w, double h, DrawPages draw) {
    std::FILE* file = std::fopen(target.c_str(), "wb");
    // Width and height are in points. Cairo calls toFile with the open file as its closure.
    cairo_surface_t* surface = cairo_pdf_surface_create_for_stream(toFile, file, w, h);
    cairo_t* cr = cairo_create(surface);
    draw(cr);
    cairo_destroy(cr);
    // Finishing the surface writes out the rest of the PDF through toFile, so the file has to stay
    // open until after this step.
    cairo_surface_finish(surface);
    cairo_surface_destroy(surface);
    std::fclose(file);
}

// Here y is the baseline of the text, not its top edge, and s must be UTF-8.
void text(cairo_t* cr, bool bold, double size, double x, double y, const std::string& s) {
    cairo_set_font_face(cr, face(bold));
    cairo_set_font_size(cr, size);
    cairo_move_to(cr, x, y);
    cairo_show_text(cr, s.c_str());
}

// ---- Labels

struct FloorLabel {
    std::array<std::string, 6> lines;     // status, name, code, department, last, next
    // Neighbouring dark modules are joined: the top edge of a QR code's upper left corner square,
    // seven modules wide, is the single run {0, 0, 7}.
    std::vector<std::array<int, 3>> runs; // QR: row, first column, length
    int modules = 0;
};

// Builds the texts and QR runs once per count and caches them; BM_LabelsFloor fetches them before
// its loop, so none of this work is timed.
const std::vector<FloorLabel>& floorLabels(int count) {
    static std::map<int, std::vector<FloorLabel>> cache;
    auto& labels = cache[count];
    if (labels.empty()) {
        const std::string today = localDate();
        for (int i = count - 1; i >= 0; --i) { // list order: newest first
            Meter m;
            m.fields = reportRecord(i);
            LabelText t;
            fillLabel(m, today, t);
            FloorLabel f;
            f.lines = {statusWord(t.status), t.name, "编号 " + t.code, "部门 " + t.department, "上次 " + t.lastDate,
                       "下次 " + t.nextDate};
            // Version 0 lets libqrencode choose the smallest symbol that holds the code, so the
            // module count can differ between labels. The length passed is in bytes, not
            // characters.
            QRcode* qr = QRcode_encodeData(static_cast<int>(t.code.size()),
                                           reinterpret_cast<const unsigned char*>(t.code.data()), 0, QR_ECLEVEL_M);
            f.modules = qr->width;
            for (int y = 0; y < qr->width; ++y)
                for (int x = 0; x < qr->width;) {
                    // Only the lowest bit of a module byte tells dark from light; libqrencode uses
                    // the other bits for the module's role, so comparing the whole byte would
                    // misread it.
                    if (!(qr->data[y * qr->width + x] & 1)) {
                        ++x;
                        continue;
                    }
                    int end = x + 1;
                    while (end < qr->width && (qr->data[y * qr->width + end] & 1))
                        ++end;
                    f.runs.push_back({y, x, end - x});
                    x = end;
                }
            QRcode_free(qr);
            labels.push_back(std::move(f));
        }
    }
    return labels;
}

void BM_LabelsPdf(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    // The ledger is filled here, ahead of the loop, which leaves reading, drawing and writing in
    // the measured time.
    DbState& db = ledger(count);
    const std::string target = (benchFolder() / "labels.pdf").string();
    const LabelLayout& layout = kLabelLayouts[0];
    for (auto _ : state) {
        const Answer a = printLabels(db, QueryParams{}, layout, target, nullptr);
        if (!a.ok()) state.SkipWithError(a.message().c_str());
    }
    state.counters["labels"] = count;
    state.counters["MB"] = static_cast<double>(fs::file_size(target)) / (1 << 20);
}

void BM_LabelsFloor(benchmark::State& state) {
    const auto& labels = floorLabels(static_cast<int>(state.range(0)));
    const LabelLayout& layout = kLabelLayouts[0];
    const fs::path target = benchFolder() / "labels-floor.pdf";
    const double w = layout.labelWidth * kPointsPerMm;
    const double h = layout.labelHeight * kPointsPerMm;
    for (auto _ : state) {
        floorPdf(target, layout.pageWidth * kPointsPerMm, layout.pageHeight * kPointsPerMm, [&](cairo_t* cr) {
            for (std::size_t i = 0; i < labels.size(); ++i) {
                // A page holds 24 labels, 3 across and 8 down: label 28 gets slot 4, the second
                // column of the second row on page two.
                const int slot = static_cast<int>(i % 24);
                const double x = (slot % 3) * w;
                const int row = slot / 3;
                const double y = (layout.top + row * layout.labelHeight) * kPointsPerMm;
                const FloorLabel& l = labels[i];
                cairo_set_source_rgb(cr, 0.78, 0.78, 0.78);
                cairo_rectangle(cr, x, y, w, h);
                cairo_stroke(cr);
                cairo_set_source_rgb(cr, 0, 0, 0);
                // The symbol's width plus four modules fills 83 points. With 21 modules, one
                // module is 83 / 25 = 3.32 points and the symbol about 69.7.
                const double module = 83.0 / (l.modules + 4);
                // The rectangles gather in one path, filled once after the loop. The preceding
                // stroke emptied the path, so the label's outline is not filled too.
                for (const auto& r : l.runs)
                    cairo_rectangle(cr, x + 110 + r[1] * module, y + 12 + r[0] * module, r[2] * module, module);
                cairo_fill(cr);
                const double unit = 13.7;
                text(cr, true, unit * 1.3, x + 7, y + 24, l.lines[0]);
                cairo_move_to(cr, x + 7, y + 28);
                cairo_line_to(cr, x + 100, y + 28);
                cairo_stroke(cr);
                text(cr, true, unit * 0.8, x + 7, y + 42, l.lines[1]);
                // The four smaller lines have baselines 14 points apart, from y + 56 to y + 98.
                for (int k = 2; k < 6; ++k)
                    text(cr, false, unit * 0.68, x + 7, y + 42 + (k - 1) * 14, l.lines[static_cast<std::size_t>(k)]);
                // The page is closed after its last slot or after the last label. For 1,000 labels
                // that is 41 full pages and one of 16; a multiple of 24 adds no blank page.
                if (slot == 23 || i + 1 == labels.size()) cairo_show_page(cr);
            }
        });
    }
    state.counters["labels"] = static_cast<double>(labels.size());
    state.counters["MB"] = static_cast<double>(fs::file_size(target)) / (1 << 20);
}

// ---- The 送检计划

struct FloorReport {
    std::vector<std::array<std::string, 9>> rows;
    std::vector<std::pair<std::size_t, std::string>> groups; // first row, heading
};

const FloorReport& floorReport(int count) {
    static std::map<int, FloorReport> cache;
    FloorReport& r = cache[count];
    if (r.rows.empty()) {
        // The query reads through the snapshot's database, so the snapshot is declared first and
        // is destroyed last.
        LedgerSnapshot snapshot(ledger(count));
        DueReportQuery query(snapshot.db(), {fromToday(0), fromToday(60), localDate()});
        DueRow row;
        // A starting value meant to differ from any real group, so that the first row opens a
        // heading even if its group is empty.
        std::string group = "\x01";
        while (query.nextRow(row)) {
            // Compared with the previous row only, so a group gets a single heading as long as its
            // rows arrive together.
            if (row.group != group) {
                group = row.group;
                // The size before the row is added is that row's index, which the drawing loop
                // later matches to place the heading above it.
                r.groups.emplace_back(r.rows.size(), "部门: " + row.department);
            }
            r.rows.push_back({std::to_string(r.rows.size() + 1), row.name, row.model, row.code, row.specification,
                              row.department, row.location, row.nextDate, dueStatusText(row.days)});
        }
    }
    return r;
}

void BM_DueReportPdf(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    DbState& db = ledger(count);
    const std::string target = (benchFolder() / "plan.pdf").string();
    for (auto _ : state) {
        const Answer a = printDueReport(db, {fromToday(0), fromToday(60), localDate()}, target, false, nullptr);
        if (!a.ok()) state.SkipWithError(a.message().c_str());
    }
    state.counters["rows"] = count;
    state.counters["MB"] = static_cast<double>(fs::file_size(target)) / (1 << 20);
}

void BM_DueReportFloor(benchmark::State& state) {
    const FloorReport& report = floorReport(static_cast<int>(state.range(0)));
    const fs::path target = benchFolder() / "plan-floor.pdf";
    // The widths add up to 758 points, the width of the header band and of the rules from 42 to
    // 800; changing one means adjusting the others.
    static constexpr double kColumns[9] = {34, 126, 86, 100, 86, 86, 86, 70, 84};
    for (auto _ : state) {
        // A4 landscape, in points.
        floorPdf(target, 841.89, 595.28, [&](cairo_t* cr) {
            int slot = 0;
            int page = 1;
            std::size_t group = 0;
            const auto top = [&] {
                text(cr, true, 16, 300, 50, "东方机械厂 计量器具送检计划");
                text(cr, false, 9, 250, 72, "送检期间: 2025-06-01 至 2025-07-31（另列全部已超期器具）");
                cairo_rectangle(cr, 42, 84, 758, 20);
                cairo_fill(cr);
                double x = 42;
                for (int c = 0; c < 9; ++c) {
                    text(cr, true, 9, x + 3, 98, kDueReportHeaders[c]);
                    x += kColumns[c];
                }
            };
            // Takes the next 18-point row, draws its bottom rule and returns the baseline for its
            // text. Each call uses up a row, so it must be called once per printed line.
            const auto line = [&] {
                // The page turns only when a 26th row is asked for, so a full last page is not
                // followed by an empty one. 25 rows end at 104 + 450 = 554, above the footer at
                // 571.
                if (slot == 25) {
                    text(cr, false, 9, 390, 571, "第 " + std::to_string(page) + " 页 / 共 99 页");
                    cairo_show_page(cr);
                    ++page;
                    slot = 0;
                    top();
                }
                // Slot 0 starts at 104, directly under the header band; its rule is at 122 and its
                // text baseline at 116.5.
                const double y = 104 + slot * 18;
                cairo_move_to(cr, 42, y + 18);
                cairo_line_to(cr, 800, y + 18);
                cairo_stroke(cr);
                ++slot;
                return y + 12.5;
            };
            top();
            for (std::size_t i = 0; i < report.rows.size(); ++i) {
                // A heading takes a row of its own. line() finishes any page turn before text()
                // draws, so the heading lands on the new page.
                if (group < report.groups.size() && report.groups[group].first == i)
                    text(cr, true, 9, 46, line(), report.groups[group++].second);
                const double y = line();
                double x = 42;
                for (int c = 0; c < 9; ++c) {
                    text(cr, false, 9, x + 3, y, report.rows[i][static_cast<std::size_t>(c)]);
                    x += kColumns[c];
                }
            }
            // The total also takes a row and can therefore start a page; the last page's footer is
            // drawn afterwards, since line() writes footers only when it turns a page.
            text(cr, true, 10, 46, line(), "合计: 10000 台");
            text(cr, false, 9, 390, 571, "第 " + std::to_string(page) + " 页 / 共 99 页");
            cairo_show_page(cr);
        });
    }
    state.counters["rows"] = static_cast<double>(report.rows.size());
    state.counters["MB"] = static_cast<double>(fs::file_size(target)) / (1 << 20);
}

} // namespace

// Command and floor get the same count, so both start from the same records; keep the arguments of
// each pair equal or their times can't be compared.
BENCHMARK(BM_LabelsPdf)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LabelsFloor)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DueReportPdf)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DueReportFloor)->Arg(10000)->Unit(benchmark::kMillisecond);
