// .xls on Windows: the Linux core reads it through FreeXL in a helper process (FreeXL is not safe on crafted files)
// and FreeXL converts text through iconv, which is not linked here. Until both exist for Windows, such a workbook is
// answered with what the user can do instead.

#include "core/excel/Workbook.h"
#include "core/excel/WorkbookReaders.h"

namespace orvessa::excel {

namespace detail {

bool readXls(const std::filesystem::path&, std::string_view, const RowSink&, const ReadLimits&) {
    throw WorkbookError("此版本不能读取 .xls 工作簿，请另存为 .xlsx 后再导入");
}

} // namespace detail

void useXlsHelper(const std::filesystem::path&) {}

int runXlsHelper(int, char**) {
    return 2;
}

} // namespace orvessa::excel
