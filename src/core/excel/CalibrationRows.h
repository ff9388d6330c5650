#pragma once

namespace orvessa::excel {

/// The sheet of calibration records that the export writes and the import reads, and its column headers.
inline constexpr const char* kCalibrationSheetName = "校准记录";
inline constexpr const char* kCalibrationHeaders[9] = {"编号", "校准日期", "类型",         "机构", "证书编号",
                                                       "结果", "结论",     "下次校准日期", "备注"};

} // namespace orvessa::excel
