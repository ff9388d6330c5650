// Labels and the 送检计划 drawn with cairo: text through cairo's own glyph API on a FreeType face that fontconfig
// finds (no text layout library: one line per field, CJK needs no shaping), QR codes from libqrencode as filled
// rectangles. The PDF surface embeds the font subsets and keeps the text as text.

#include "core/report/LabelDrawing.h"
#include "core/report/ReportDrawing.h"
#include "core/report/ReportFile.h"

#include <cairo-ft.h>
#include <cairo-pdf.h>
#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <qrencode.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace orvessa::report {

namespace {

struct Rgb {
    double r, g, b;
};
constexpr Rgb kBlack{0.1, 0.1, 0.1};
constexpr Rgb kGrey{0.45, 0.45, 0.45};
constexpr Rgb kGuide{0.78, 0.78, 0.78};
constexpr Rgb kGreen{0.18, 0.55, 0.24};
constexpr Rgb kAmber{0xf5 / 255.0, 0x9e / 255.0, 0x0b / 255.0};
constexpr Rgb kRed{0xe5 / 255.0, 0x39 / 255.0, 0x35 / 255.0};

Rgb statusColour(LabelStatus status) {
    switch (status) {
    case LabelStatus::Limited:
        return kAmber;
    case LabelStatus::Stopped:
        return kRed;
    case LabelStatus::Pass:
        break;
    }
    return kGreen;
}

void setColour(cairo_t* cr, Rgb c) {
    cairo_set_source_rgb(cr, c.r, c.g, c.b);
}

struct FaceDeleter {
    void operator()(cairo_font_face_t* face) const { cairo_font_face_destroy(face); }
};
using FacePtr = std::unique_ptr<cairo_font_face_t, FaceDeleter>;

// Asks fontconfig for the best match to `name` and wraps it as a cairo face; null on failure.
// FcFontMatch settles for the nearest font when the named one is absent, so a face does not prove
// that this very font is installed.
FacePtr loadFace(const char* name) {
    FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>(name));
    if (!pattern) return nullptr;
    // Both substitutions have to come before the match: they apply the configured rules and fill
    // in the properties the name leaves open.
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcPattern* match = FcFontMatch(nullptr, pattern, &result);
    FcPatternDestroy(pattern);
    if (!match) return nullptr;
    FacePtr face(cairo_ft_font_face_create_for_pattern(match)); // holds its own reference to the pattern
    FcPatternDestroy(match);
    // Cairo reports a failed creation through the status of the returned object, not through a
    // null pointer.
    if (cairo_font_face_status(face.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
    return face;
}

// The two faces, found once for the process (fontconfig's matching takes milliseconds).
struct Faces {
    FacePtr regular = loadFace("Noto Sans CJK SC:weight=regular");
    FacePtr bold = loadFace("Noto Sans CJK SC:weight=bold");
};

// The static is filled once, whatever the outcome: after a failed lookup each later call throws
// again without searching, and a font installed meanwhile is found only by a new process.
const Faces& faces() {
    static const Faces f;
    if (!f.regular || !f.bold) throw Error("找不到字体 Noto Sans CJK SC（请安装 fonts-noto-cjk）");
    return f;
}

// Outline metrics, so that the PDF and the preview measure text alike.
void useTextOptions(cairo_t* cr) {
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    cairo_set_font_options(cr, options);
    cairo_font_options_destroy(options);
}

// What the x given to drawLine() marks: the line's left end, its middle or its right end.
enum class Align { Left, Centre, Right };

// Owns the glyph and cluster arrays that cairo allocates. Copying is ruled out because two owners
// would free the same arrays.
struct Glyphs {
    cairo_glyph_t* glyphs = nullptr;
    int glyphCount = 0;
    cairo_text_cluster_t* clusters = nullptr;
    int clusterCount = 0;
    cairo_text_cluster_flags_t flags{};
    Glyphs() = default;
    Glyphs(const Glyphs&) = delete;
    Glyphs& operator=(const Glyphs&) = delete;
    ~Glyphs() {
        cairo_glyph_free(glyphs);
        cairo_text_cluster_free(clusters);
    }
    // Call it on a fresh object: the null pointers make cairo allocate the arrays. The glyphs are
    // laid out from the origin, and drawLine() shifts them to their place afterwards.
    bool make(cairo_scaled_font_t* font, std::string_view text) {
        return cairo_scaled_font_text_to_glyphs(font, 0, 0, text.data(), static_cast<int>(text.size()), &glyphs,
                                                &glyphCount, &clusters, &clusterCount, &flags) == CAIRO_STATUS_SUCCESS;
    }
    // The pen's advance rather than the inked width, so blanks at the end count as well.
    double width(cairo_scaled_font_t* font) const {
        cairo_text_extents_t extents;
        cairo_scaled_font_glyph_extents(font, glyphs, glyphCount, &extents);
        return extents.x_advance;
    }
};

constexpr std::string_view kEllipsis = "…";

// One line of text in the current face and size, never wider than maxWidth: a longer text loses its end to "…",
// cut between characters. Drawn with its text attached, so that the PDF's text can be selected and searched.
void drawLine(cairo_t* cr, std::string_view text, double x, double baseline, double maxWidth,
              Align align = Align::Left) {
    if (text.empty() || maxWidth <= 0) return;
    cairo_scaled_font_t* font = cairo_get_scaled_font(cr);
    Glyphs full;
    if (!full.make(font, text)) return;
    Glyphs* g = &full;
    double width = full.width(font);
    // Declared outside the branch because `text` and `g` point into these two until the glyphs are
    // shown.
    std::string shortened;
    Glyphs cut;
    if (width > maxWidth) {
        Glyphs ellipsis;
        if (!ellipsis.make(font, kEllipsis)) return;
        // The room left for text once the ellipsis is in. When not even the ellipsis fits, nothing
        // is drawn.
        const double room = maxWidth - ellipsis.width(font);
        if (room < 0) return;
        // The longest run of whole clusters whose advance fits; the glyphs' x are their pens from 0.
        std::size_t bytes = 0;
        int glyph = 0;
        // With a maxWidth of 50 and an ellipsis and characters each 9 wide, room is 41: advances
        // of 9, 18, 27 and 36 fit and 45 stops the loop. Four characters stay, 12 bytes if each
        // takes three, and with the ellipsis the line is 45 wide.
        for (int c = 0; c < full.clusterCount; ++c) {
            const int end = glyph + full.clusters[c].num_glyphs;
            // The next glyph's x is the pen position after this cluster; the last cluster has no
            // next glyph and takes the full width.
            const double advance = end < full.glyphCount ? full.glyphs[end].x : width;
            if (advance > room) break;
            bytes += static_cast<std::size_t>(full.clusters[c].num_bytes);
            glyph = end;
        }
        shortened.assign(text.substr(0, bytes));
        shortened += kEllipsis;
        text = shortened;
        if (!cut.make(font, text)) return;
        g = &cut;
        width = cut.width(font);
    }
    const double left = align == Align::Left ? x : align == Align::Centre ? x - width / 2 : x - width;
    for (int i = 0; i < g->glyphCount; ++i) {
        // Moves the glyphs in place, so a Glyphs object is good for one drawing only.
        g->glyphs[i].x += left;
        g->glyphs[i].y += baseline;
    }
    cairo_show_text_glyphs(cr, text.data(), static_cast<int>(text.size()), g->glyphs, g->glyphCount, g->clusters,
                           g->clusterCount, g->flags);
}

// drawLine() measures and draws with whatever font is current, so this has to come before it.
// Throws through faces() when the font could not be loaded.
void useFont(cairo_t* cr, bool bold, double size) {
    cairo_set_font_face(cr, bold ? faces().bold.get() : faces().regular.get());
    cairo_set_font_size(cr, size);
}

struct QrDeleter {
    void operator()(QRcode* code) const { QRcode_free(code); }
};

// The code's QR symbol, its bytes in 8-bit mode (any UTF-8 text comes back as it was), as dark squares in a square
// of `size` whose border of two modules stays light.
void drawQr(cairo_t* cr, const std::string& data, double x, double y, double size) {
    if (data.empty()) return;
    // Version 0 lets libqrencode pick the smallest symbol that holds the data, so the module count
    // varies with the length of the code.
    const std::unique_ptr<QRcode, QrDeleter> code(QRcode_encodeData(
        static_cast<int>(data.size()), reinterpret_cast<const unsigned char*>(data.data()), 0, QR_ECLEVEL_M));
    if (!code) return; // too long for a QR code: the label keeps its printed code
    const int n = code->width;
    // The two light modules on either side make it n + 4 modules across. A symbol of 21 modules in
    // a square of 100 gets modules of 4 and starts 8 in from the edge.
    const double module = size / (n + 4);
    const double left = x + 2 * module;
    const double top = y + 2 * module;
    cairo_save(cr);
    setColour(cr, {0, 0, 0});
    cairo_new_path(cr);
    for (int row = 0; row < n; ++row) {
        const unsigned char* line = code->data + static_cast<std::ptrdiff_t>(row) * n;
        for (int col = 0; col < n;) {
            // The lowest bit of a module's byte says whether it is dark; the other bits describe
            // its role in the symbol and are masked off.
            if (!(line[col] & 1)) {
                ++col;
                continue;
            }
            // Joins neighbouring dark modules of a row into one rectangle, which keeps the path
            // short and leaves no seams between them. The whole symbol is then filled in one go.
            int end = col + 1;
            while (end < n && (line[end] & 1))
                ++end;
            cairo_rectangle(cr, left + col * module, top + row * module, (end - col) * module, module);
            col = end;
        }
    }
    cairo_fill(cr);
    cairo_restore(cr);
}

void drawLabel(cairo_t* cr, const LabelText& label, double x, double y, double w, double h) {
    // The cut guide.
    setColour(cr, kGuide);
    cairo_set_line_width(cr, 0.4);
    cairo_rectangle(cr, x + 0.2, y + 0.2, w - 0.4, h - 0.4);
    cairo_stroke(cr);

    const double pad = std::min(w, h) * 0.07;
    // The symbol takes the smaller of the free height and 42% of the width. A label of 70 x 37 mm
    // is about 198.4 x 104.9 points with a pad of 7.3, so the limits are 90.2 and 83.3 and the
    // width decides.
    const double qrSize = std::min(h - 2 * pad, w * 0.42);
    const double qrX = x + w - pad * 0.6 - qrSize;
    drawQr(cr, label.code, qrX, y + (h - qrSize) / 2, qrSize);

    const double textX = x + pad;
    const double textWidth = qrX - textX;
    // The unit divides the free height so that the lines fit: the baselines go down 1.25 + 1.35 +
    // 4 x 1.02 = 6.68 units, just within 6.7. Another line, or wider spacing, needs a larger
    // divisor.
    const double unit = (h - 2 * pad) / 6.7;
    double baseline = y + pad + unit * 1.25;

    const Rgb colour = statusColour(label.status);
    useFont(cr, true, unit * 1.3);
    setColour(cr, colour);
    drawLine(cr, statusWord(label.status), textX, baseline, textWidth);
    cairo_set_line_width(cr, std::max(0.8, unit * 0.09));
    cairo_move_to(cr, textX, baseline + unit * 0.32);
    cairo_line_to(cr, textX + textWidth, baseline + unit * 0.32);
    cairo_stroke(cr);

    baseline += unit * 1.35;
    useFont(cr, true, unit * 0.8);
    setColour(cr, kBlack);
    drawLine(cr, label.name, textX, baseline, textWidth);

    useFont(cr, false, unit * 0.68);
    // fillLabel() leaves the code as stored, so its line breaks are taken out here, for the
    // printed line alone. It is a named local because the array below keeps its address.
    const std::string code = oneLine(label.code);
    const std::pair<const char*, const std::string*> fields[] = {
        {"编号 ", &code}, {"部门 ", &label.department}, {"上次 ", &label.lastDate}, {"下次 ", &label.nextDate}};
    for (const auto& [caption, value] : fields) {
        baseline += unit * 1.02;
        drawLine(cr, caption + *value, textX, baseline, textWidth);
    }
}

// Cairo's writes into the temporary file; the first failure is kept and stops every later write.
struct StreamTarget {
    ReportFile* file = nullptr;
    std::string error;
};

// An exception must not travel through cairo's C code, so it is turned into a status here and its
// text kept. PdfDocument::check() throws it again once cairo has returned.
cairo_status_t writeToFile(void* closure, const unsigned char* data, unsigned int length) {
    auto* target = static_cast<StreamTarget*>(closure);
    if (!target->error.empty()) return CAIRO_STATUS_WRITE_ERROR;
    try {
        target->file->write(std::string_view(reinterpret_cast<const char*>(data), length));
        return CAIRO_STATUS_SUCCESS;
    } catch (const std::exception& e) {
        target->error = e.what();
        return CAIRO_STATUS_WRITE_ERROR;
    }
}

cairo_status_t appendToString(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

struct SurfaceDeleter {
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct ContextDeleter {
    void operator()(cairo_t* cr) const { cairo_destroy(cr); }
};
using SurfacePtr = std::unique_ptr<cairo_surface_t, SurfaceDeleter>;
using ContextPtr = std::unique_ptr<cairo_t, ContextDeleter>;

// A PDF document streamed into a file renamed over its target once complete.
class PdfDocument {
public:
    // Cairo objects remember their first error, so the one check at the end covers all the calls
    // before it.
    PdfDocument(const std::filesystem::path& target, double width, double height, const char* title) : m_file(target) {
        m_stream.file = &m_file;
        m_surface.reset(cairo_pdf_surface_create_for_stream(writeToFile, &m_stream, width, height));
        cairo_pdf_surface_set_metadata(m_surface.get(), CAIRO_PDF_METADATA_TITLE, title);
        cairo_pdf_surface_set_metadata(m_surface.get(), CAIRO_PDF_METADATA_CREATOR, "Orvessa");
        m_cr.reset(cairo_create(m_surface.get()));
        check();
    }
    // This body runs before the members are destroyed. Destroying an unfinished surface makes
    // cairo write out the rest of the PDF, and the error set here turns those writes away. After
    // commit() the surface is already gone and the text has no effect.
    ~PdfDocument() {
        // Abandoned: later writes are refused at once, and the file removes itself.
        if (m_stream.error.empty()) m_stream.error = "abandoned";
    }
    PdfDocument(const PdfDocument&) = delete;
    PdfDocument& operator=(const PdfDocument&) = delete;

    cairo_t* cr() const { return m_cr.get(); }
    void showPage() {
        cairo_show_page(m_cr.get());
        check();
    }
    // The order matters: finishing the surface writes the end of the PDF, and the check has to
    // follow it and precede the file's commit, or an incomplete document could replace the target.
    void commit() {
        m_cr.reset();
        cairo_surface_finish(m_surface.get());
        check();
        m_surface.reset();
        m_file.commit();
    }

private:
    // The stream's own error goes first because it holds the cause, while cairo would only report
    // a write error. The context may already be released, as it is during commit().
    void check() {
        if (!m_stream.error.empty()) throw excel::ExportError(m_stream.error);
        cairo_status_t status = m_cr ? cairo_status(m_cr.get()) : CAIRO_STATUS_SUCCESS;
        if (status == CAIRO_STATUS_SUCCESS && m_surface) status = cairo_surface_status(m_surface.get());
        if (status != CAIRO_STATUS_SUCCESS)
            throw excel::ExportError(std::string("写入文件失败: ") + cairo_status_to_string(status));
    }

    // Members are destroyed from the last to the first: the context, then the surface, which may
    // still call writeToFile(), and only then the stream and the file it writes to. Keep this
    // order.
    ReportFile m_file;
    StreamTarget m_stream;
    SurfacePtr m_surface;
    ContextPtr m_cr;
};

bool cancelled(const excel::ExportOptions& options) {
    return options.cancel && options.cancel->load(std::memory_order_relaxed);
}

// The 送检计划's page: A4 landscape, in points.
namespace sheet {
constexpr double kWidth = 841.89;
constexpr double kHeight = 595.28;
// The widths add up to kTableWidth and follow the order of kDueReportHeaders; changing one means
// adjusting another or the table's width.
constexpr double kColumns[9] = {34, 126, 86, 100, 86, 86, 86, 70, 84};
constexpr double kTableWidth = 758;
constexpr double kLeft = (kWidth - kTableWidth) / 2;
constexpr double kTitleBaseline = 50;
constexpr double kPeriodBaseline = 72;
constexpr double kHeaderTop = 84;
constexpr double kHeaderHeight = 20;
constexpr double kTableTop = kHeaderTop + kHeaderHeight;
constexpr double kSlot = 18;
constexpr double kFooterBaseline = kHeight - 24;
// The whole slots between the table's top and 22 points above the footer: (571.28 - 22 - 104) / 18
// = 24.7, so 24. They end at 104 + 24 x 18 = 536.
constexpr int kSlots = static_cast<int>((kFooterBaseline - 22 - kTableTop) / kSlot);
constexpr double kFont = 9;
} // namespace sheet

// Draws the report's parts into slots that a ReportPaginator has assigned. It decides no breaks
// itself: the caller passes each place's page to reach() before drawing in its slot, and ends with
// finish(). It keeps a reference to the heading, which must outlive it.
class ReportPainter {
public:
    ReportPainter(cairo_t* cr, const DueReportHeading& heading, int pages)
        : m_cr(cr), m_heading(heading), m_pages(pages) {}

    // Moves to `page`, closing the pages before it.
    void reach(int page, const std::function<void()>& showPage) {
        // From -1 the first call draws only the top of page 0. Going from page 0 to 1 draws the
        // footer of page 0 while m_page still names it, shows that page and then starts the next.
        while (m_page < page) {
            if (m_page >= 0) {
                footer();
                showPage();
            }
            ++m_page;
            top();
        }
    }
    // Adds the last page's footer, which reach() draws only when it moves on. Showing that page is
    // left to the caller.
    void finish() { footer(); }

    void heading(int slot, const std::string& department, std::int64_t count, bool continued) {
        const double baseline = slotBaseline(slot);
        cairo_set_source_rgb(m_cr, 0.94, 0.95, 0.97);
        cairo_rectangle(m_cr, sheet::kLeft, slotTop(slot), sheet::kTableWidth, sheet::kSlot);
        cairo_fill(m_cr);
        useFont(m_cr, true, sheet::kFont);
        setColour(m_cr, kBlack);
        // The count is given where the group begins; a heading repeated after a page break carries
        // （续） in its place.
        const std::string text = continued ? "部门: " + department + "（续）"
                                           : "部门: " + department + "（" + std::to_string(count) + " 台）";
        drawLine(m_cr, text, sheet::kLeft + 4, baseline, sheet::kTableWidth - 8);
        rule(slot);
    }
    void row(int slot, std::int64_t number, const DueRow& r) {
        useFont(m_cr, false, sheet::kFont);
        setColour(m_cr, kBlack);
        const std::string cells[9] = {std::to_string(number), oneLine(r.name),          oneLine(r.model),
                                      oneLine(r.code),        oneLine(r.specification), oneLine(r.department),
                                      oneLine(r.location),    oneLine(r.nextDate),      dueStatusText(r.days)};
        double x = sheet::kLeft;
        for (int c = 0; c < 9; ++c) {
            // The status is the last cell, so the red reaches no other text of this row, and the
            // next row sets black again.
            if (c == 8 && r.days < 0) setColour(m_cr, kRed);
            drawLine(m_cr, cells[c], x + 3, slotBaseline(slot), sheet::kColumns[c] - 6);
            x += sheet::kColumns[c];
        }
        rule(slot);
    }
    void groupTotal(int slot, std::int64_t count) {
        useFont(m_cr, true, sheet::kFont);
        setColour(m_cr, kBlack);
        drawLine(m_cr, "小计: " + std::to_string(count) + " 台", sheet::kLeft + sheet::kTableWidth - 4,
                 slotBaseline(slot), sheet::kTableWidth / 2, Align::Right);
        rule(slot);
    }
    void note(int slot, const std::string& text) {
        useFont(m_cr, false, sheet::kFont);
        setColour(m_cr, kGrey);
        drawLine(m_cr, text, sheet::kWidth / 2, slotBaseline(slot), sheet::kTableWidth, Align::Centre);
    }
    // Takes three slots, as ReportPaginator::kClosingSlots reserves: the total in the first, a
    // blank one, and the signature line in the third.
    void closing(int slot, std::int64_t total, std::int64_t overdue) {
        useFont(m_cr, true, 10);
        setColour(m_cr, kBlack);
        drawLine(m_cr, "合计: " + std::to_string(total) + " 台，其中已超期 " + std::to_string(overdue) + " 台",
                 sheet::kLeft + 4, slotBaseline(slot), sheet::kTableWidth - 8);
        useFont(m_cr, false, 10);
        const double baseline = slotBaseline(slot + 2);
        const char* captions[3] = {"编制:", "审核:", "日期:"};
        for (int k = 0; k < 3; ++k) {
            // Each caption gets a third of the table, about 252.7 points, and its line runs from
            // 34 to about 212.7 points after the caption's start.
            const double x = sheet::kLeft + 4 + k * (sheet::kTableWidth / 3);
            drawLine(m_cr, captions[k], x, baseline, 40);
            cairo_set_line_width(m_cr, 0.6);
            cairo_move_to(m_cr, x + 34, baseline + 2);
            cairo_line_to(m_cr, x + sheet::kTableWidth / 3 - 40, baseline + 2);
            cairo_stroke(m_cr);
        }
    }

private:
    static double slotTop(int slot) { return sheet::kTableTop + slot * sheet::kSlot; }
    // The baseline lies 5.5 points above the slot's lower edge: slot 0 spans 104 to 122 and its
    // text stands on 116.5.
    static double slotBaseline(int slot) { return slotTop(slot) + sheet::kSlot - 5.5; }
    // Drawn at the top of the following slot, which is the lower edge of this one.
    void rule(int slot) {
        cairo_set_source_rgb(m_cr, 0.8, 0.8, 0.8);
        cairo_set_line_width(m_cr, 0.4);
        cairo_move_to(m_cr, sheet::kLeft, slotTop(slot + 1));
        cairo_line_to(m_cr, sheet::kLeft + sheet::kTableWidth, slotTop(slot + 1));
        cairo_stroke(m_cr);
    }
    void top() {
        useTextOptions(m_cr);
        useFont(m_cr, true, 16);
        setColour(m_cr, kBlack);
        drawLine(m_cr, m_heading.title, sheet::kWidth / 2, sheet::kTitleBaseline, sheet::kTableWidth, Align::Centre);
        useFont(m_cr, false, 9);
        setColour(m_cr, kGrey);
        drawLine(m_cr, m_heading.period, sheet::kWidth / 2, sheet::kPeriodBaseline, sheet::kTableWidth, Align::Centre);
        cairo_set_source_rgb(m_cr, 0.88, 0.9, 0.93);
        cairo_rectangle(m_cr, sheet::kLeft, sheet::kHeaderTop, sheet::kTableWidth, sheet::kHeaderHeight);
        cairo_fill(m_cr);
        useFont(m_cr, true, sheet::kFont);
        setColour(m_cr, kBlack);
        double x = sheet::kLeft;
        for (int c = 0; c < 9; ++c) {
            drawLine(m_cr, kDueReportHeaders[c], x + 3, sheet::kHeaderTop + 14, sheet::kColumns[c] - 6);
            x += sheet::kColumns[c];
        }
    }
    void footer() {
        useFont(m_cr, false, 9);
        setColour(m_cr, kGrey);
        drawLine(m_cr, "第 " + std::to_string(m_page + 1) + " 页 / 共 " + std::to_string(m_pages) + " 页",
                 sheet::kWidth / 2, sheet::kFooterBaseline, 200, Align::Centre);
    }

    cairo_t* m_cr;
    const DueReportHeading& m_heading;
    int m_pages;
    // No page begun yet; reach() relies on this to skip the footer the first time.
    int m_page = -1;
};

} // namespace

void drawLabelPage(cairo_t* cr, const LabelLayout& layout, std::span<const LabelText> labels) {
    cairo_save(cr);
    useTextOptions(cr);
    const double w = layout.labelWidth * kPointsPerMm;
    const double h = layout.labelHeight * kPointsPerMm;
    // Labels beyond one sheet are ignored, and a shorter span leaves the remaining places blank.
    const std::size_t count = std::min(labels.size(), static_cast<std::size_t>(layout.perPage()));
    for (std::size_t i = 0; i < count; ++i) {
        // With three columns, label 7 falls in column 1 of row 2; on a4-3x8 that is 70 mm from the
        // left and 0.5 + 2 x 37 = 74.5 mm from the top.
        const int column = static_cast<int>(i) % layout.columns;
        const int row = static_cast<int>(i) / layout.columns;
        drawLabel(cr, labels[i], (layout.left + column * layout.labelWidth) * kPointsPerMm,
                  (layout.top + row * layout.labelHeight) * kPointsPerMm, w, h);
    }
    cairo_restore(cr);
}

bool writeLabelsPdf(const std::filesystem::path& target, const LabelLayout& layout, const NextLabel& next,
                    const excel::ExportOptions& options) {
    faces(); // a missing font is told before any file is made
    PdfDocument pdf(target, layout.pageWidth * kPointsPerMm, layout.pageHeight * kPointsPerMm, "计量器具状态标签");
    // The same LabelText objects serve every sheet. On a short last sheet those after `filled`
    // still hold old labels, which is why only the filled part is passed on.
    std::vector<LabelText> page(static_cast<std::size_t>(layout.perPage()));
    std::uint64_t done = 0;
    for (;;) {
        std::size_t filled = 0;
        while (filled < page.size() && next(page[filled]))
            ++filled;
        // With 48 labels at 24 a sheet the third round fills nothing and ends here, without a
        // blank page. With no labels at all `done` is still 0, so one sheet without labels is
        // written.
        if (filled == 0 && done > 0) break;
        if (cancelled(options)) return false;
        drawLabelPage(pdf.cr(), layout, std::span(page.data(), filled));
        pdf.showPage();
        done += filled;
        if (options.progress) options.progress(done);
        // A short sheet means that `next` has returned false, so it is not called again.
        if (filled < page.size()) break;
    }
    pdf.commit();
    return true;
}

std::string labelPreviewPng(const LabelLayout& layout, std::span<const LabelText> labels) {
    faces();
    const double pageWidth = layout.pageWidth * kPointsPerMm;
    const double pageHeight = layout.pageHeight * kPointsPerMm;
    // 96 dpi; a page narrower than 400 pixels so drawn is drawn larger.
    double scale = 96.0 / 72.0;
    // A4 is about 595.3 points wide and stays at 96 dpi, 794 pixels after rounding up. The 50 mm
    // roll is about 141.7 points, which would give 189 pixels, so its scale rises to 400 / 141.7 =
    // 2.82.
    scale = std::max(scale, 400.0 / pageWidth);
    const int width = static_cast<int>(std::ceil(pageWidth * scale));
    const int height = static_cast<int>(std::ceil(pageHeight * scale));
    const SurfacePtr surface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height));
    const ContextPtr cr(cairo_create(surface.get()));
    // A new image surface starts out black, so the paper has to be painted first.
    cairo_set_source_rgb(cr.get(), 1, 1, 1);
    cairo_paint(cr.get());
    // Lets drawLabelPage() work in points, as it does for the PDF.
    cairo_scale(cr.get(), scale, scale);
    drawLabelPage(cr.get(), layout, labels);
    cairo_surface_flush(surface.get());
    std::string png;
    if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS ||
        cairo_surface_write_to_png_stream(surface.get(), appendToString, &png) != CAIRO_STATUS_SUCCESS)
        throw Error(std::string("生成预览失败: ") + cairo_status_to_string(cairo_status(cr.get())));
    return png;
}

bool writeDueReportPdf(const std::filesystem::path& target, const DueReportHeading& heading, DueReportQuery& query,
                       const excel::ExportOptions& options) {
    faces();
    // First pass: the groups' sizes decide every break, so the page count is known before the first page.
    ReportPaginator counting(sheet::kSlots);
    DueGroup group;
    std::int64_t total = 0;
    std::int64_t overdue = 0;
    // This pass makes the same paginator calls in the same order as the drawing below. A change to
    // one loop has to be made in the other, or the page count in the footers goes wrong.
    while (query.nextGroup(group)) {
        counting.groupHeading();
        for (std::int64_t k = 0; k < group.count; ++k)
            counting.row();
        counting.groupTotal();
        total += group.count;
        overdue += group.overdue;
    }
    if (total == 0) counting.emptyNote();
    counting.closing();
    query.restartGroups();

    PdfDocument pdf(target, sheet::kWidth, sheet::kHeight, heading.title.c_str());
    ReportPainter painter(pdf.cr(), heading, counting.pages());
    ReportPaginator paging(sheet::kSlots);
    const auto showPage = [&] { pdf.showPage(); };
    // Turns to the place's page before anything is drawn in its slot, then hands the place back
    // for the slot and the continued flag.
    const auto place = [&](const ReportPaginator::Place& p) {
        painter.reach(p.page, showPage);
        return p;
    };
    DueRow row;
    // One row is read ahead because a DueGroup carries no name: the heading takes the department
    // from the first row of its group, which is already waiting here.
    bool haveRow = query.nextRow(row);
    std::int64_t number = 0;
    while (query.nextGroup(group)) {
        const std::string department = row.department.empty() ? kNoDepartment : oneLine(row.department);
        painter.heading(place(paging.groupHeading()).slot, department, group.count, false);
        // The group's count alone decides where the rows are divided, so both statements must
        // follow the same order over the same snapshot. haveRow stops the loop should the rows run
        // out first.
        for (std::int64_t k = 0; k < group.count && haveRow; ++k) {
            // Leaving here destroys the PdfDocument without a commit, so the target is not
            // replaced.
            if (cancelled(options)) return false;
            const ReportPaginator::Place p = place(paging.row());
            // The paginator has kept the slot before this row free for the repeated heading.
            if (p.continued) painter.heading(p.slot - 1, department, group.count, true);
            painter.row(p.slot, ++number, row);
            if (options.progress && number % 1000 == 0) options.progress(static_cast<std::uint64_t>(number));
            haveRow = query.nextRow(row);
        }
        // The subtotal can itself open a new page, so it needs the same test for a repeated
        // heading.
        const ReportPaginator::Place p = place(paging.groupTotal());
        if (p.continued) painter.heading(p.slot - 1, department, group.count, true);
        painter.groupTotal(p.slot, group.count);
    }
    if (total == 0) painter.note(place(paging.emptyNote()).slot, kNothingDue);
    // Placed ahead of finish() because the closing block may move to a new page, and the last
    // footer belongs on whichever page it ends up on.
    painter.closing(place(paging.closing()).slot, total, overdue);
    if (cancelled(options)) return false;
    painter.finish();
    pdf.showPage();
    pdf.commit();
    // Reports the rows since the last full thousand: 2500 rows give 1000, 2000 and, once the file
    // is committed, 2500.
    if (options.progress) options.progress(static_cast<std::uint64_t>(number));
    return true;
}

} // namespace orvessa::report
