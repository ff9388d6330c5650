// Workbook import and export against their floors, measured in the same run:
// - reading: the bare minizip + expat pass over the same sheet and shared strings (no cells built, no records);
// - writing: libxlsxwriter in constant-memory mode writing the same 14 columns from the same records, deflating at
//   the writer's level (Z_BEST_SPEED; see FloorDeflate.h).
#include "BenchFolder.h"
#include "FloorDeflate.h"
#include "core/excel/CalibrationRows.h"
#include "core/excel/LedgerWorkbookWriter.h"
#include "core/excel/MeterRows.h"

#include <benchmark/benchmark.h>
#include <expat.h>
#include <minizip/unzip.h>
#include <xlsxwriter.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace orvessa;
namespace fs = std::filesystem;

namespace {

Meter sampleRecord(int i) {
    static const char* names[] = {"压力表", "温度计", "流量计", "压力变送器", "万用表", "游标卡尺"};
    static const char* departments[] = {"动力车间", "质检部", "一车间", "仓库", "实验室"};
    Meter m;
    m.id = i + 1;
    MeterInput& f = m.fields;
    f.name = std::string(names[i % 6]) + "-" + std::to_string(i);
    f.type = i % 3 ? "弹簧管" : "";
    f.model = "Y-" + std::to_string(100 + i % 50);
    f.code = "BM-" + std::to_string(100000 + i);
    f.precision_val = i % 2 ? "1.6级" : "0.5";
    f.specification = "0-1.6MPa";
    f.department = departments[i % 5];
    f.location = "A区" + std::to_string(i % 20) + "号柜";
    f.cycle_days = 365;
    f.last_calibration_date = "2024-01-05";
    f.next_calibration_date = "2025-01-04";
    f.result = i % 7 ? "正常" : "";
    f.conclusion = i % 11 ? "合格" : "不合格";
    return m;
}

const std::vector<Meter>& records(int count) {
    static std::map<int, std::vector<Meter>> cache;
    auto& v = cache[count];
    if (v.empty())
        for (int i = 0; i < count; ++i)
            v.push_back(sampleRecord(i));
    return v;
}

struct WorkbookCloser {
    void operator()(lxw_workbook* wb) const { workbook_close(wb); }
};

// The floor writer: the same layout through libxlsxwriter (empty texts become missing cells there).
// `more` adds further sheets before the book is closed.
void writeWithLibxlsxwriter(const fs::path& path, const std::vector<Meter>& rows, bool constantMemory,
                            const std::function<void(lxw_workbook*)>& more = {}) {
    lxw_workbook_options options{};
    options.constant_memory = constantMemory ? LXW_TRUE : LXW_FALSE;
    lxw_workbook* book = workbook_new_opt(path.c_str(), &options);
    lxw_worksheet* sheet = workbook_add_worksheet(book, excel::kExportSheetName);
    for (int c = 0; c < 14; ++c) {
        worksheet_set_column(sheet, static_cast<lxw_col_t>(c), static_cast<lxw_col_t>(c), excel::kExportWidths[c],
                             nullptr);
        worksheet_write_string(sheet, 0, static_cast<lxw_col_t>(c), excel::kExportHeaders[c], nullptr);
    }
    lxw_row_t r = 1;
    for (const Meter& m : rows) {
        const MeterInput& f = m.fields;
        worksheet_write_number(sheet, r, 0, r, nullptr);
        const std::string* texts[] = {&f.name,          &f.type,          &f.model,      &f.code,
                                      &f.precision_val, &f.specification, &f.department, &f.location};
        for (int c = 0; c < 8; ++c)
            worksheet_write_string(sheet, r, static_cast<lxw_col_t>(c + 1), texts[c]->c_str(), nullptr);
        worksheet_write_number(sheet, r, 9, static_cast<double>(f.cycle_days), nullptr);
        worksheet_write_string(sheet, r, 10, f.last_calibration_date.c_str(), nullptr);
        worksheet_write_string(sheet, r, 11, f.next_calibration_date.c_str(), nullptr);
        worksheet_write_string(sheet, r, 12, f.result.c_str(), nullptr);
        worksheet_write_string(sheet, r, 13, f.conclusion.c_str(), nullptr);
        ++r;
    }
    if (more) more(book);
    workbook_close(book);
}

// An import workbook as a spreadsheet program writes one: shared strings, written once per size.
const fs::path& importWorkbook(int count) {
    static std::map<int, fs::path> cache;
    auto& p = cache[count];
    if (p.empty()) {
        p = benchFolder() / ("import-" + std::to_string(count) + ".xlsx");
        writeWithLibxlsxwriter(p, records(count), false);
    }
    return p;
}

void BM_ExcelImportRead(benchmark::State& state) {
    const fs::path& path = importWorkbook(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        std::uint64_t n = 0;
        excel::readMeterInputs(path, [&](std::vector<MeterInput>& batch) {
            n += batch.size();
            benchmark::DoNotOptimize(batch.data());
        });
        if (n != static_cast<std::uint64_t>(state.range(0))) state.SkipWithError("wrong record count");
    }
    state.counters["rows"] = static_cast<double>(state.range(0));
}

struct CountingParser {
    std::uint64_t elements = 0;
    std::uint64_t textBytes = 0;
};

// The floor: inflate the shared strings and the sheet and run expat over them, doing nothing per element.
void bareRead(const fs::path& path, CountingParser& counts) {
    std::unique_ptr<void, int (*)(unzFile)> zip(unzOpen64(path.c_str()), unzClose);
    std::vector<char> buffer(64 * 1024);
    for (const char* name : {"xl/sharedStrings.xml", "xl/worksheets/sheet1.xml"}) {
        if (unzLocateFile(zip.get(), name, 0) != UNZ_OK || unzOpenCurrentFile(zip.get()) != UNZ_OK) return;
        std::unique_ptr<XML_ParserStruct, void (*)(XML_Parser)> parser(XML_ParserCreate(nullptr), XML_ParserFree);
        XML_SetUserData(parser.get(), &counts);
        XML_SetElementHandler(
            parser.get(),
            [](void* d, const XML_Char*, const XML_Char**) { ++static_cast<CountingParser*>(d)->elements; },
            [](void*, const XML_Char*) {});
        XML_SetCharacterDataHandler(parser.get(), [](void* d, const XML_Char*, int len) {
            static_cast<CountingParser*>(d)->textBytes += static_cast<std::uint64_t>(len);
        });
        int n = 0;
        while ((n = unzReadCurrentFile(zip.get(), buffer.data(), static_cast<unsigned>(buffer.size()))) > 0)
            XML_Parse(parser.get(), buffer.data(), n, XML_FALSE);
        XML_Parse(parser.get(), nullptr, 0, XML_TRUE);
        unzCloseCurrentFile(zip.get());
    }
}

void BM_ExcelImportReadFloor(benchmark::State& state) {
    const fs::path& path = importWorkbook(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        CountingParser counts;
        bareRead(path, counts);
        benchmark::DoNotOptimize(counts.elements);
    }
    state.counters["rows"] = static_cast<double>(state.range(0));
}

void BM_ExcelExportWrite(benchmark::State& state) {
    const auto& rows = records(static_cast<int>(state.range(0)));
    const fs::path target = benchFolder() / "export.xlsx";
    for (auto _ : state) {
        std::size_t next = 0;
        excel::writeLedgerWorkbook(target, [&](Meter& m) {
            if (next == rows.size()) return false;
            m = rows[next++];
            return true;
        });
    }
    state.counters["rows"] = static_cast<double>(rows.size());
    state.counters["MB"] = static_cast<double>(fs::file_size(target)) / (1 << 20);
}

void BM_ExcelExportWriteFloor(benchmark::State& state) {
    const auto& rows = records(static_cast<int>(state.range(0)));
    const fs::path target = benchFolder() / "floor.xlsx";
    const FloorDeflateLevel level(Z_BEST_SPEED);
    for (auto _ : state)
        writeWithLibxlsxwriter(target, rows, true);
    state.counters["rows"] = static_cast<double>(rows.size());
    state.counters["MB"] = static_cast<double>(fs::file_size(target)) / (1 << 20);
}

// Record k of instrument i, made on the fly on both sides so that neither holds the million rows.
void fillCalibration(CalibrationRow& row, int i, int k) {
    row.code = "BM-" + std::to_string(100000 + i);
    row.fields.date = std::to_string(2016 + k) + "-01-15";
    row.fields.kind = "检定";
    row.fields.body = "市计量院";
    row.fields.certificateNo = "JD-" + std::to_string(i) + "-" + std::to_string(k);
    row.fields.result = "示值误差合格";
    row.fields.conclusion = "合格";
    row.fields.nextDate = std::to_string(2017 + k) + "-01-15";
    row.fields.note = "";
}

constexpr int kRecordsEach = 10;

// The ledger workbook with its 校准记录 sheet: 100,000 instruments and 1,000,000 records.
void BM_ExcelExportTwoSheets(benchmark::State& state) {
    const auto& rows = records(static_cast<int>(state.range(0)));
    const fs::path target = benchFolder() / "export-two.xlsx";
    for (auto _ : state) {
        std::size_t next = 0;
        int instrument = 0;
        int k = 0;
        excel::writeLedgerWorkbook(
            target,
            [&](Meter& m) {
                if (next == rows.size()) return false;
                m = rows[next++];
                return true;
            },
            [&](CalibrationRow& row) {
                if (instrument == static_cast<int>(rows.size())) return false;
                fillCalibration(row, instrument, k);
                if (++k == kRecordsEach) {
                    k = 0;
                    ++instrument;
                }
                return true;
            });
    }
    state.counters["MB"] = static_cast<double>(fs::file_size(target)) / (1 << 20);
}

// The floor: libxlsxwriter in constant-memory mode writing the same two sheets.
void BM_ExcelExportTwoSheetsFloor(benchmark::State& state) {
    const auto& rows = records(static_cast<int>(state.range(0)));
    const fs::path target = benchFolder() / "floor-two.xlsx";
    const auto addRecords = [&](lxw_workbook* book) {
        lxw_worksheet* sheet = workbook_add_worksheet(book, "校准记录");
        for (int c = 0; c < 9; ++c)
            worksheet_write_string(sheet, 0, static_cast<lxw_col_t>(c), excel::kCalibrationHeaders[c], nullptr);
        CalibrationRow row;
        lxw_row_t r = 1;
        for (int i = 0; i < static_cast<int>(rows.size()); ++i) {
            for (int k = 0; k < kRecordsEach; ++k) {
                fillCalibration(row, i, k);
                const std::string* texts[] = {&row.code,
                                              &row.fields.date,
                                              &row.fields.kind,
                                              &row.fields.body,
                                              &row.fields.certificateNo,
                                              &row.fields.result,
                                              &row.fields.conclusion,
                                              &row.fields.nextDate,
                                              &row.fields.note};
                for (int c = 0; c < 9; ++c)
                    worksheet_write_string(sheet, r, static_cast<lxw_col_t>(c), texts[c]->c_str(), nullptr);
                ++r;
            }
        }
    };
    const FloorDeflateLevel level(Z_BEST_SPEED);
    for (auto _ : state)
        writeWithLibxlsxwriter(target, rows, true, addRecords);
    state.counters["MB"] = static_cast<double>(fs::file_size(target)) / (1 << 20);
}

} // namespace

BENCHMARK(BM_ExcelImportRead)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExcelImportReadFloor)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExcelExportWrite)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExcelExportWriteFloor)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExcelExportTwoSheets)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ExcelExportTwoSheetsFloor)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1);
