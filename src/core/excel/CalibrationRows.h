#pragma once

#include "core/excel/MeterRows.h"
#include "core/excel/Workbook.h"
#include "core/ledger/Records.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

namespace orvessa::excel {

/// The sheet of calibration records that the export writes and the import reads, and its column headers.
inline constexpr const char* kCalibrationSheetName = "校准记录";
inline constexpr const char* kCalibrationHeaders[9] = {"编号", "校准日期", "类型",         "机构", "证书编号",
                                                       "结果", "结论",     "下次校准日期", "备注"};

/// The failure when a sheet of calibration records has rows but none of its first 10 holds the headers.
inline constexpr const char* kNoCalibrationHeaderMessage =
    "校准记录工作表未找到列名 编号 和 校准日期，请检查工作表第一行";

/// Whether a row is the header row of calibration records: it holds the text cells 编号 and 校准日期.
bool isCalibrationHeader(const Row& row);

/// Turns the rows of a sheet of calibration records, fed in order, into CalibrationRows. The header row is the first
/// of the first 10 rows (counted from the first that holds a cell) for which isCalibrationHeader holds; each column
/// is found by its header's exact text, the leftmost of equal headers. Every row below with a value in one of those
/// columns becomes a record with its sheet row; blank rows are left out. The dates go through normalizeDate; kind and
/// conclusion are trimmed, empty ones becoming 检定 and 合格; the other texts are kept as the cells hold them.
/// Whether a record is valid is the import's to judge.
class CalibrationRowMapper {
public:
    using RecordSink = std::function<void(CalibrationRow&&)>;
    explicit CalibrationRowMapper(RecordSink sink);

    /// @throw MappingError kNoCalibrationHeaderMessage once 10 rows passed without the header row
    void addRow(const Row& row);
    /// Ends the sheet. @throw MappingError kNoCalibrationHeaderMessage when rows were seen but no header row
    void finish();

    std::uint64_t records() const { return m_records; }

private:
    RecordSink m_sink;
    std::vector<std::uint32_t> m_columns; // by field (kCalibrationHeaders' order); kNoColumn when absent
    std::optional<std::uint32_t> m_firstRow;
    bool m_headerFound = false;
    std::uint64_t m_records = 0;
};

struct ImportWorkbookCounts {
    std::uint64_t meters = 0;       // instrument records
    std::uint64_t skipped = 0;      // blank rows below the instruments' header
    std::uint64_t calibrations = 0; // calibration records
};

/// Reads a workbook to import. Its first sheet holds instruments, read as readMeterInputs reads them, unless its
/// header row (found as the instruments' is) is the header row of calibration records: then that sheet holds
/// calibration records and nothing else is read. Otherwise the sheet named 校准记录, when there is one, gives the
/// calibration records. progress, when given, receives the rows read so far every 1000 rows and at the end, and
/// returns false to cancel; a cancelled read returns std::nullopt.
/// @throw WorkbookError, MappingError; std::bad_alloc
std::optional<ImportWorkbookCounts> readImportWorkbook(const std::filesystem::path& path,
                                                       const std::function<void(MeterInput&&)>& onMeter,
                                                       const std::function<void(CalibrationRow&&)>& onCalibration,
                                                       const std::function<bool(std::uint64_t rows)>& progress = {},
                                                       const ReadLimits& limits = {});

} // namespace orvessa::excel
