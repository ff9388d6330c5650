#pragma once

#include "core/excel/XlsxStreamWriter.h"
#include "core/report/DueReport.h"
#include "core/report/Labels.h"

#include <filesystem>
#include <functional>
#include <span>
#include <string>

// The printed outputs: PDF files and the preview image. Drawn with cairo where the build has it
// (ReportDrawingCairo.cpp); elsewhere every function throws Error(kDrawingUnavailable) (ReportDrawingUnavailable.cpp).

namespace orvessa::report {

/// The answer of the printed outputs on a platform without the drawing libraries.
inline constexpr const char* kDrawingUnavailable = "本平台暂不支持打印标签与报表";

/// Fills the next label; false after the last.
using NextLabel = std::function<bool(LabelText&)>;

/// Writes the labels as a PDF, one sheet of `layout` at a time (one page's labels in memory), to a temporary file
/// renamed over `target`. Progress counts labels. @return false when cancelled (no file left behind)
/// @throw Error (kDrawingUnavailable), excel::ExportError for the file
bool writeLabelsPdf(const std::filesystem::path& target, const LabelLayout& layout, const NextLabel& next,
                    const excel::ExportOptions& options);

/// The first page of labels as a PNG: `labels` are that page's (at most layout.perPage()). Sheets are drawn at 96
/// dots per inch; the small roll label larger, so that it can be read in a dialog. @throw Error
std::string labelPreviewPng(const LabelLayout& layout, std::span<const LabelText> labels);

/// Writes the 送检计划 as an A4 landscape PDF: the query's groups are read once to count the pages ("第 N 页 / 共 M
/// 页"), then its rows are drawn page by page. Progress counts rows. @return false when cancelled
/// @throw Error (kDrawingUnavailable, the query's), excel::ExportError for the file
bool writeDueReportPdf(const std::filesystem::path& target, const DueReportHeading& heading, DueReportQuery& query,
                       const excel::ExportOptions& options);

} // namespace orvessa::report
