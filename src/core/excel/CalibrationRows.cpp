/*
 * Turns workbook rows into calibration records and drives the import of a whole workbook.
 * readImportWorkbook() feeds the first sheet's rows to the instrument mapper until a header row
 * settles which kind of sheet it is, then sends the rest to the one mapper that fits. When the
 * first sheet held instruments, the calibration sheet is read in a second pass. Each mapper learns
 * its columns from the header row, passes records on through its sink and needs finish() after the
 * last row.
 */
#include "core/excel/CalibrationRows.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <utility>

namespace orvessa::excel {

namespace {

constexpr std::size_t kHeaderRows = 10;
constexpr std::uint32_t kNoColumn = std::numeric_limits<std::uint32_t>::max();
constexpr std::size_t kFields = std::size(kCalibrationHeaders);
// The enumerators index kCalibrationHeaders, m_columns and the values of a row alike, so their
// order has to match that of the headers.
enum Field { Code, Date, Kind, Body, CertificateNo, Result, Conclusion, NextDate, Note };

bool isText(const Cell& cell, std::string_view text) {
    return cell.kind == CellKind::Text && cell.text == text;
}

const Cell* cellAt(const Row& row, std::uint32_t column) {
    if (column == kNoColumn) return nullptr;
    // The binary search relies on the cells standing in ascending column order. A column without a
    // cell gives nullptr.
    auto it = std::lower_bound(row.cells.begin(), row.cells.end(), column,
                               [](const Cell& c, std::uint32_t col) { return c.column < col; });
    return it != row.cells.end() && it->column == column ? &*it : nullptr;
}

std::string trimmedOr(const CellValue& value, const char* otherwise) {
    const std::string text = recordText(value);
    const std::string_view trimmed = trimWhiteSpace(text);
    return trimmed.empty() ? std::string(otherwise) : std::string(trimmed);
}

} // namespace

bool isCalibrationHeader(const Row& row) {
    const auto has = [&](std::string_view header) {
        return std::any_of(row.cells.begin(), row.cells.end(), [&](const Cell& c) { return isText(c, header); });
    };
    return has(kCalibrationHeaders[Code]) && has(kCalibrationHeaders[Date]);
}

CalibrationRowMapper::CalibrationRowMapper(RecordSink sink) : m_sink(std::move(sink)) {}

void CalibrationRowMapper::addRow(const Row& row) {
    if (!m_firstRow) m_firstRow = row.index;
    if (!m_headerFound) {
        // With the first row at index 2, rows 2 to 11 may be the header and row 12 throws. Indexes
        // are compared, not rows counted, so gaps between rows use up the limit too.
        if (row.index >= *m_firstRow + kHeaderRows) throw MappingError(kNoCalibrationHeaderMessage);
        if (!isCalibrationHeader(row)) return;
        m_headerFound = true;
        m_columns.assign(kFields, kNoColumn);
        for (const Cell& cell : row.cells)
            for (std::size_t f = 0; f < kFields; ++f)
                if (m_columns[f] == kNoColumn && isText(cell, kCalibrationHeaders[f])) m_columns[f] = cell.column;
        return;
    }

    CellValue values[kFields];
    bool blank = true;
    for (std::size_t f = 0; f < kFields; ++f) {
        values[f] = cellValueOf(cellAt(row, m_columns[f]));
        if (!isBlankValue(values[f])) blank = false;
    }
    if (blank) return;

    CalibrationRow record;
    record.sheetRow = std::uint64_t{row.index} + 1;
    record.code = recordText(values[Code]);
    CalibrationInput& in = record.fields;
    in.date = normalizeDate(values[Date]);
    in.kind = trimmedOr(values[Kind], "检定");
    in.body = recordText(values[Body]);
    in.certificateNo = recordText(values[CertificateNo]);
    in.result = recordText(values[Result]);
    in.conclusion = trimmedOr(values[Conclusion], "合格");
    in.nextDate = normalizeDate(values[NextDate]);
    in.note = recordText(values[Note]);
    ++m_records;
    m_sink(std::move(record));
}

void CalibrationRowMapper::finish() {
    if (m_firstRow && !m_headerFound) throw MappingError(kNoCalibrationHeaderMessage);
}

std::optional<ImportWorkbookCounts> readImportWorkbook(const std::filesystem::path& path,
                                                       const std::function<void(MeterInput&&)>& onMeter,
                                                       const std::function<void(CalibrationRow&&)>& onCalibration,
                                                       const std::function<bool(std::uint64_t rows)>& progress,
                                                       const ReadLimits& limits) {
    MeterRowMapper meters([&](MeterInput&& m) { onMeter(std::move(m)); });
    CalibrationRowMapper calibrations([&](CalibrationRow&& r) { onCalibration(std::move(r)); });
    enum class Holds { Unknown, Meters, Calibrations } first = Holds::Unknown;
    std::uint64_t rows = 0;
    bool cancelled = false;
    const auto counted = [&] {
        // Rows are counted only when progress is given. The count runs on across both sheets: with
        // 600 rows in the first, the 400th of the second triggers the call.
        if (progress && ++rows % 1000 == 0 && !progress(rows)) {
            cancelled = true;
            return false;
        }
        return true;
    };

    readWorkbookFile(
        path,
        [&](const Row& row) {
            switch (first) {
            case Holds::Unknown:
                // The records' header names 编号, a key of the instruments too: the row that would be the
                // instruments' header decides.
                if (isCalibrationHeader(row)) {
                    first = Holds::Calibrations;
                    calibrations.addRow(row);
                } else {
                    // Rows above the header go to the instrument mapper as well, so its ten-row
                    // limit also ends the search for a calibration header.
                    meters.addRow(row);
                    if (meters.headerFound()) first = Holds::Meters;
                }
                break;
            case Holds::Meters:
                meters.addRow(row);
                break;
            case Holds::Calibrations:
                calibrations.addRow(row);
                break;
            }
            return counted();
        },
        limits);
    if (cancelled) return std::nullopt;

    if (first == Holds::Calibrations) {
        calibrations.finish();
    } else {
        // Checked before the second pass, so an instrument sheet without a header fails before any
        // calibration record is delivered.
        meters.finish();
        readWorkbookSheet(
            path, kCalibrationSheetName,
            [&](const Row& row) {
                calibrations.addRow(row);
                return counted();
            },
            limits);
        // A cancel can come before this sheet's header row was seen; finish() would then throw
        // instead of the read ending as cancelled.
        if (cancelled) return std::nullopt;
        calibrations.finish();
    }
    // The last call can still cancel, although the records have been delivered by then.
    if (progress && !progress(rows)) return std::nullopt;
    return ImportWorkbookCounts{meters.records(), meters.skipped(), calibrations.records()};
}

} // namespace orvessa::excel
