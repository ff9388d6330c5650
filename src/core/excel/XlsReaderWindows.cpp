// .xls on Windows: the Linux core reads it through FreeXL in a forked child (FreeXL is not safe on crafted files, and
// Windows has no fork); until that isolation exists here, such a workbook is answered with what the user can do.

#include "core/excel/WorkbookReaders.h"

namespace orvessa::excel::detail {

void readXls(const std::filesystem::path&, const RowSink&, const ReadLimits&) {
    throw WorkbookError("此版本不能读取 .xls 工作簿，请另存为 .xlsx 后再导入");
}

} // namespace orvessa::excel::detail
