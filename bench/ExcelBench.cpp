// Workbook import and export against their floors, measured in the same run:
// - reading: the bare minizip + expat pass over the same sheet and shared strings (no cells built, no records);
// - writing: libxlsxwriter in constant-memory mode writing the same 14 columns from the same records, deflating at
//   the writer's level (Z_BEST_SPEED; see FloorDeflate.h);
// - reading a CSV file (UTF-8, GB18030, UTF-16): a plain fread loop counting its lines;
// - reading the application's own export: the bare minizip + expat pass.
// Peak memory of a read is measured in fresh processes (orvessa_read_peak), against the same program reading nothing
// and the same floors run by it.
#include "BareXlsxRead.h"
#include "BenchFolder.h"
#include "FloorDeflate.h"
#include "core/excel/CalibrationRows.h"
#include "core/excel/LedgerWorkbookWriter.h"
#include "core/excel/MeterRows.h"
#include "core/excel/Workbook.h"

#include <benchmark/benchmark.h>
#include <expat.h>
#include <iconv.h>
#include <minizip/unzip.h>
#include <xlsxwriter.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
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

// The floor of reading a workbook: its sheet parsed by expat, every element counted and nothing kept.
void bareReadEveryElement(benchmark::State& state, const fs::path& path) {
    for (auto _ : state) {
        CountingParser counts;
        bareRead(path, counts);
        benchmark::DoNotOptimize(counts.elements);
    }
}

void BM_ExcelImportReadFloor(benchmark::State& state) {
    bareReadEveryElement(state, importWorkbook(static_cast<int>(state.range(0))));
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

// ---- CSV files

enum class CsvEncoding { Utf8, Gb18030, Utf16 };
constexpr const char* kIconvNames[] = {"UTF-8", "GB18030", "UTF-16LE"};

// One record as a spreadsheet saves it as CSV; every fifth specification holds a comma and is quoted.
void appendCsvLine(std::string& out, int i) {
    const MeterInput f = sampleRecord(i).fields;
    out += std::to_string(i + 1);
    const std::string spec = i % 5 ? f.specification : "\"" + f.specification + "，表盘直径100, 径向\"";
    for (const std::string* text :
         {&f.name, &f.type, &f.model, &f.code, &f.precision_val, &spec, &f.department, &f.location}) {
        out += ',';
        out += *text;
    }
    out += ',' + std::to_string(f.cycle_days) + ',' + f.last_calibration_date + ',' + f.next_calibration_date + ',' +
           f.result + ',' + f.conclusion + "\r\n";
}

void writeConverted(std::FILE* file, iconv_t cd, std::string& utf8) {
    std::string out(utf8.size() * 2 + 16, '\0');
    char* in = utf8.data();
    std::size_t inLeft = utf8.size();
    char* to = out.data();
    std::size_t outLeft = out.size();
    iconv(cd, &in, &inLeft, &to, &outLeft);
    std::fwrite(out.data(), 1, out.size() - outLeft, file);
    utf8.clear();
}

// The 14 headers and `count` records, written once per size and encoding.
const fs::path& csvFile(int count, CsvEncoding encoding) {
    static std::map<std::pair<int, int>, fs::path> cache;
    auto& p = cache[{count, static_cast<int>(encoding)}];
    if (!p.empty()) return p;
    p = benchFolder() / ("ledger-" + std::to_string(count) + "-" + kIconvNames[static_cast<int>(encoding)] + ".csv");
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(p.c_str(), "wb"), std::fclose);
    std::unique_ptr<void, int (*)(iconv_t)> cd(iconv_open(kIconvNames[static_cast<int>(encoding)], "UTF-8"),
                                               iconv_close);
    if (encoding == CsvEncoding::Utf16) std::fwrite("\xFF\xFE", 1, 2, file.get());
    std::string block;
    for (int c = 0; c < 14; ++c)
        block += std::string(c ? "," : "") + excel::kExportHeaders[c];
    block += "\r\n";
    for (int i = 0; i < count; ++i) {
        appendCsvLine(block, i);
        if (block.size() > (1u << 20)) writeConverted(file.get(), cd.get(), block);
    }
    writeConverted(file.get(), cd.get(), block);
    return p;
}

// Reads the file once per iteration, its rows counted: the header and state.range(0) records.
void readEveryRow(benchmark::State& state, const fs::path& path) {
    for (auto _ : state) {
        std::uint64_t rows = 0;
        excel::readWorkbookFile(path, [&](const excel::Row&) {
            ++rows;
            return true;
        });
        if (rows != static_cast<std::uint64_t>(state.range(0)) + 1) state.SkipWithError("wrong row count");
    }
}

void BM_CsvRead(benchmark::State& state) {
    const fs::path& path = csvFile(static_cast<int>(state.range(0)), static_cast<CsvEncoding>(state.range(1)));
    readEveryRow(state, path);
    state.counters["fileMB"] = static_cast<double>(fs::file_size(path)) / (1 << 20);
}

// The floor: the file read through a buffer of the reader's chunk size, its line breaks counted.
void BM_CsvReadFloor(benchmark::State& state) {
    const fs::path& path = csvFile(static_cast<int>(state.range(0)), static_cast<CsvEncoding>(state.range(1)));
    std::vector<char> buffer(std::size_t{1} << 20);
    for (auto _ : state) {
        std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
        std::uint64_t lines = 0;
        while (const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), file.get()))
            lines += static_cast<std::uint64_t>(std::count(buffer.data(), buffer.data() + n, '\n'));
        benchmark::DoNotOptimize(lines);
    }
}

// ---- the application's own export read back

const fs::path& exportedWorkbook(int count) {
    static std::map<int, fs::path> cache;
    auto& p = cache[count];
    if (p.empty()) {
        p = benchFolder() / ("exported-" + std::to_string(count) + ".xlsx");
        int next = 0;
        excel::writeLedgerWorkbook(p, [&](Meter& m) {
            if (next == count) return false;
            m = sampleRecord(next++);
            return true;
        });
    }
    return p;
}

void BM_ExcelExportReadBack(benchmark::State& state) {
    const fs::path& path = exportedWorkbook(static_cast<int>(state.range(0)));
    readEveryRow(state, path);
}

void BM_ExcelExportReadBackFloor(benchmark::State& state) {
    bareReadEveryElement(state, exportedWorkbook(static_cast<int>(state.range(0))));
}

// ---- peak memory, each read in a fresh process

struct PeakRun {
    double mb = 0;
    std::uint64_t count = 0;
};

PeakRun runReadPeak(const char* mode, const fs::path& path) {
    const std::string command = std::string(ORVESSA_READ_PEAK) + " " + mode + " '" + path.string() + "'";
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    long kb = -1;
    unsigned long long count = 0;
    if (!pipe || std::fscanf(pipe.get(), "%ld %llu", &kb, &count) != 2 || kb < 0) return {-1, 0};
    return {static_cast<double>(kb) / 1024, count};
}

// Peak resident size above the same program reading nothing: the reader's (readMB) and its floor's (floorMB), a
// plain fread loop for text and the bare minizip + expat pass for a workbook. Kinds: 0-2 the CSV encodings, 3 the
// application's own export.
void BM_ReadPeakMemory(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const int kind = static_cast<int>(state.range(1));
    const fs::path& path = kind < 3 ? csvFile(count, static_cast<CsvEncoding>(kind)) : exportedWorkbook(count);
    for (auto _ : state) {
        const PeakRun none = runReadPeak("none", path);
        const PeakRun read = runReadPeak("read", path);
        const PeakRun floor = runReadPeak(kind < 3 ? "fread" : "expat", path);
        if (none.mb < 0 || read.mb < 0 || floor.mb < 0) {
            state.SkipWithError("orvessa_read_peak failed");
            return;
        }
        if (read.count != static_cast<std::uint64_t>(count) + 1) state.SkipWithError("wrong row count");
        state.counters["readMB"] = read.mb - none.mb;
        state.counters["floorMB"] = floor.mb - none.mb;
        state.counters["bareMB"] = none.mb;
    }
}

} // namespace

// Sizes and encodings (0 UTF-8, 1 GB18030, 2 UTF-16) of the CSV reads.
void csvArguments(benchmark::internal::Benchmark* b) {
    for (int encoding : {0, 1, 2})
        for (int count : {10000, 100000, 1000000})
            b->Args({count, encoding});
}

BENCHMARK(BM_CsvRead)->Apply(csvArguments)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CsvReadFloor)->Apply(csvArguments)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadPeakMemory)
    ->Apply([](benchmark::internal::Benchmark* b) {
        for (int kind : {0, 1, 2, 3})
            for (int count : {10000, 100000, 1000000})
                b->Args({count, kind});
    })
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(BM_ExcelExportReadBack)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExcelExportReadBackFloor)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExcelImportRead)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExcelImportReadFloor)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExcelExportWrite)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExcelExportWriteFloor)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExcelExportTwoSheets)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ExcelExportTwoSheetsFloor)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1);
