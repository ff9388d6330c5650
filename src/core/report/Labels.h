#pragma once

#include "core/ledger/Records.h"

#include <nlohmann/json_fwd.hpp>

#include <span>
#include <string>
#include <string_view>

// What a status label says about one instrument, and the sheets the labels are printed on. Portable: the drawing
// itself is in LabelDrawing.h.

namespace orvessa::report {

/// A sheet of labels; lengths in millimetres, the labels in a grid from the top-left corner.
struct LabelLayout {
    std::string_view name;
    double pageWidth;
    double pageHeight;
    int columns;
    int rows;
    double labelWidth;
    double labelHeight;
    double left; // the grid's offset from the page's edges
    double top;
    int perPage() const { return columns * rows; }
};

/// A4 with 3 x 8 labels of 70 x 37 mm, A4 with 2 x 5 of 105 x 57 mm, and a roll of single 50 x 30 mm labels.
inline constexpr LabelLayout kLabelLayouts[] = {
    {"a4-3x8", 210, 297, 3, 8, 70, 37, 0, 0.5},
    {"a4-2x5", 210, 297, 2, 5, 105, 57, 0, 6},
    {"roll-50x30", 50, 30, 1, 1, 50, 30, 0, 0},
};

/// The argument `layout`. @throw Error "应为字符串", "应为 a4-3x8、a4-2x5 或 roll-50x30"
const LabelLayout& readLabelLayout(const nlohmann::json& value);

/// The status a label shows.
enum class LabelStatus { Pass, Limited, Stopped };

/// 合格, 准用 or 停用.
const char* statusWord(LabelStatus status);

/// 停用 when the next date is a calendar date before `today` or the conclusion is 不合格 or 停用; 准用 when the
/// conclusion is 准用; 合格 otherwise (an empty conclusion reads as 合格, as the list shows it).
LabelStatus labelStatus(const MeterInput& fields, std::string_view today);

/// The texts of one label, each fit to be printed on one line.
struct LabelText {
    LabelStatus status = LabelStatus::Pass;
    std::string name;
    std::string code;
    std::string department;
    std::string lastDate;
    std::string nextDate;
};

/// The label of one record. The code is kept as stored for its QR code; the printed texts pass through oneLine().
void fillLabel(const Meter& meter, std::string_view today, LabelText& out);

/// Text for one printed line: each run of control characters, line and paragraph separators becomes one blank, so
/// that nothing a field holds can break a line or move the pen.
std::string oneLine(std::string_view text);

/// Pages needed for `labels` labels (0 for none).
std::int64_t labelPages(const LabelLayout& layout, std::int64_t labels);

} // namespace orvessa::report
