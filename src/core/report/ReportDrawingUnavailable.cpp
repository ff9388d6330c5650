// The Windows build has no cairo, fontconfig or libqrencode: the printed outputs answer that they are not available.

#include "core/report/LabelDrawing.h"
#include "core/report/ReportDrawing.h"

namespace orvessa::report {

bool writeLabelsPdf(const std::filesystem::path&, const LabelLayout&, const NextLabel&, const excel::ExportOptions&) {
    throw Error(kDrawingUnavailable);
}

void drawLabelPage(cairo_t*, const LabelLayout&, std::span<const LabelText>) {
    throw Error(kDrawingUnavailable);
}

std::string labelPreviewPng(const LabelLayout&, std::span<const LabelText>) {
    throw Error(kDrawingUnavailable);
}

bool writeDueReportPdf(const std::filesystem::path&, const DueReportHeading&, DueReportQuery&,
                       const excel::ExportOptions&) {
    throw Error(kDrawingUnavailable);
}

} // namespace orvessa::report
