// The workbook reader and the row-to-record mapping on any bytes a user could pick: only WorkbookError and
// MappingError may come out (anything else escapes and ends the run), each row's cells come by ascending column,
// and every record text is valid UTF-8.
#include "core/excel/MeterRows.h"
#include "core/excel/Workbook.h"
#include "core/ledger/Records.h"
#include "core/text/Utf8.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

bool allUtf8(const orvessa::MeterInput& m) {
    for (const std::string* s :
         {&m.name, &m.type, &m.model, &m.code, &m.precision_val, &m.specification, &m.department, &m.location,
          &m.last_calibration_date, &m.next_calibration_date, &m.result, &m.conclusion})
        if (!orvessa::isWellFormedUtf8(*s)) return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvessa::excel;
    ReadLimits limits;
    limits.maxInflatedBytes = 16u << 20; // small enough that no input can take the fuzzer's memory
    limits.maxRows = 100000;
    limits.maxSharedStrings = 100000;
    limits.maxSharedStringBytes = 4u << 20;
    // .xls goes to FreeXL in a child process (see XlsReader.cpp); its faults are FreeXL's and stay in the child,
    // and a child forked from the fuzzer would report them as the fuzzer's own.
    if (sniffFormat(std::string_view(reinterpret_cast<const char*>(data), size)) == WorkbookFormat::Xls) return 0;
    MeterRowMapper mapper([](orvessa::MeterInput&& m) { require(allUtf8(m)); });
    try {
        readWorkbookBytes(
            std::string_view(reinterpret_cast<const char*>(data), size),
            [&](const Row& row) {
                require(!row.cells.empty());
                for (std::size_t i = 1; i < row.cells.size(); ++i)
                    require(row.cells[i - 1].column < row.cells[i].column);
                mapper.addRow(row);
                return true;
            },
            limits);
        mapper.finish();
    } catch (const WorkbookError&) {
    } catch (const MappingError&) {
    }
    return 0;
}
