#pragma once

#include "core/report/Labels.h"

#include <span>

// For printing through a toolkit's print dialog: the same pages the PDF holds, drawn on the toolkit's cairo context.
// Only where the build has cairo.

typedef struct _cairo cairo_t; // NOLINT(bugprone-reserved-identifier): cairo's own name, declared ahead

namespace orvessa::report {

/// Points per millimetre.
inline constexpr double kPointsPerMm = 72.0 / 25.4;

/// Draws one page of labels (at most layout.perPage(), filled row by row from the top-left) on `cr`, in points from
/// the page's top-left corner: a caller with other units scales `cr` first. Leaves `cr`'s state as it found it.
void drawLabelPage(cairo_t* cr, const LabelLayout& layout, std::span<const LabelText> labels);

} // namespace orvessa::report
