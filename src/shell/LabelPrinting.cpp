/*
 * Builds the print source that Shell::print calls with the page's arguments. Each call reads the
 * query and layout, prepares the label pages and returns a document whose drawPage callback
 * fetches and draws one sheet by index.
 */
#include "shell/LabelPrinting.h"

#include "core/CommandArgs.h"
#include "core/ledger/QueryParams.h"
#include "core/report/LabelDrawing.h"
#include "core/report/LabelPages.h"
#include "core/report/ReportCommands.h"
#include "core/report/ReportDrawing.h"

#include <memory>

namespace orvessa::shell {

PrintSource labelPrintSource(DbState& state) {
    return [&state](const nlohmann::json& args) {
        const std::string command = "shell.print";
        const CommandArgs in(command, args);
        QueryParams params = in.read("params", readQueryParams);
        const report::LabelLayout& layout = in.read("layout", report::readLabelLayout);
        std::shared_ptr<report::LabelPages> pages;
        try {
            pages = std::make_shared<report::LabelPages>(state, std::move(params), layout);
        } catch (const Error& e) {
            // Rethrown as Error, the type Shell::print turns into a rejection; argument errors
            // above stay outside this try and keep their own text.
            throw Error(std::string("生成标签失败: ") + e.what());
        }
        if (pages->labels() == 0) throw Error(report::kNoLabels);
        PrintDocument document;
        document.title = "计量器具状态标签";
        document.pageWidthMm = layout.pageWidth;
        document.pageHeightMm = layout.pageHeight;
        document.pages = pages->pages();
        // The shared pointer is captured by copy, since drawing happens after this function has
        // returned.
        document.drawPage = [pages](cairo_t* cr, std::int64_t index) {
            const std::vector<report::LabelText>& labels = pages->page(index);
            report::drawLabelPage(cr, pages->layout(), labels);
        };
        return document;
    };
}

} // namespace orvessa::shell
