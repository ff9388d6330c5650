// The floors of the application's workbook jobs, run by bench/page/run_workbook_bench.py on the same files:
//   orvessa_workbook_floor export LEDGER.db OUT.xlsx  libxlsxwriter (constant memory) straight from the query,
//                                                     deflating at the application's level (see FloorDeflate.h)
//   orvessa_workbook_floor import IN.xlsx LEDGER.db   minizip + expat reading the first sheet, each row written as it
//                                                     ends by the bare import (one transaction, code looked up,
//                                                     insert or update): flat memory, as the application's import
// Prints one JSON line: {"ms": wall, "read_ms": ..., "write_ms": ..., "rows": N, "peak_mb": peak RSS}.
// Nothing is checked or kept beyond what the job needs: no reader can do less.
#include <expat.h>
#include <minizip/unzip.h>
#include <sqlite3.h>
#include <xlsxwriter.h>

#include "FloorDeflate.h"
#include "core/ledger/Records.h"

#include <sys/resource.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Linux reports ru_maxrss in KiB, so the division gives MiB: 204800 becomes 200.0. The figure is
// the peak of the whole process so far and never falls.
double peakMb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Ends the process with status 1, so callers go on without a branch for the failed case. Nothing
// reaches stdout then: the JSON line is printed only at the end of a job that succeeded.
[[noreturn]] void fail(const char* what, const char* detail) {
    std::fprintf(stderr, "%s: %s\n", what, detail);
    std::exit(1);
}

// 序号 is the running number; the other 13 follow the order of the SELECT in exportFloor, so query
// column c belongs under header c + 1. endRow looks these same texts up, which lets an exported
// file be imported again.
constexpr const char* kHeaders[14] = {"序号", "名称", "类型",     "型号",         "编号",       "精度", "规格",
                                      "部门", "位置", "周期(天)", "上次校准日期", "待校准日期", "结果", "结论"};
constexpr int kWidths[14] = {6, 20, 10, 12, 14, 10, 12, 12, 12, 10, 14, 14, 10, 8};
// The 13 fields of the meters table, in the application's column order.
constexpr std::span<const char* const, 13> kColumns = orvessa::kFieldNames;

int exportFloor(const char* dbPath, const char* out) {
    const auto start = Clock::now();
    // A named local, so it stays alive until the function returns, past workbook_close, where
    // libxlsxwriter packs the file.
    const FloorDeflateLevel level(Z_BEST_SPEED);
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(dbPath, &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) fail("open", sqlite3_errmsg(db));
    sqlite3_stmt* s = nullptr;
    // The column order is fixed by kHeaders and by the test for c == 8 below, where cycle_days is
    // the one number. Changing it means changing all three.
    if (sqlite3_prepare_v2(db,
                           "SELECT name, type, model, code, precision_val, specification, department, location, "
                           "cycle_days, last_calibration_date, next_calibration_date, result, conclusion "
                           "FROM meters ORDER BY id DESC",
                           -1, &s, nullptr) != SQLITE_OK)
        fail("prepare", sqlite3_errmsg(db));
    lxw_workbook_options options{};
    // In this mode libxlsxwriter keeps only the current row and flushes it once a later one
    // begins. Rows must therefore be written in ascending order, the header first.
    options.constant_memory = LXW_TRUE;
    lxw_workbook* book = workbook_new_opt(out, &options);
    if (!book) fail("workbook", out);
    lxw_worksheet* sheet = workbook_add_worksheet(book, "计量器具台账");
    for (int c = 0; c < 14; ++c) {
        const auto col = static_cast<lxw_col_t>(c);
        worksheet_set_column(sheet, col, col, kWidths[c], nullptr);
        worksheet_write_string(sheet, 0, col, kHeaders[c], nullptr);
    }
    // r is both the sheet row and the running number in column 0, as the header takes row 0. It
    // ends one past the last row: three records leave it at 4, and r - 1 reports 3.
    lxw_row_t r = 1;
    while (sqlite3_step(s) == SQLITE_ROW) {
        worksheet_write_number(sheet, r, 0, r, nullptr);
        for (int c = 0; c < 13; ++c) {
            const auto col = static_cast<lxw_col_t>(c + 1);
            if (c == 8)
                worksheet_write_number(sheet, r, col, static_cast<double>(sqlite3_column_int64(s, c)), nullptr);
            else
                worksheet_write_string(sheet, r, col, reinterpret_cast<const char*>(sqlite3_column_text(s, c)),
                                       nullptr);
        }
        ++r;
    }
    // The statement goes first, because sqlite3_close refuses to close a connection that still has
    // open statements.
    sqlite3_finalize(s);
    sqlite3_close(db);
    // Closing assembles and writes the .xlsx, so the time is taken only afterwards.
    if (workbook_close(book) != LXW_NO_ERROR) fail("write", out);
    const double ms = msSince(start);
    std::printf("{\"ms\": %.1f, \"rows\": %u, \"peak_mb\": %.1f}\n", ms, r - 1, peakMb());
    return 0;
}

// ------------------------------------------------------------------------------------------------ import

struct RecordWriter;

// The state expat's callbacks share, for both passes of an import. The first pass fills the shared
// strings; in the second, sheetStart and sheetEnd gather one row of cells, and endRow maps it to
// fields and hands it to the writer. Only one row is held at a time.
struct SheetReader {
    std::vector<std::string>* shared = nullptr; // filled while reading sharedStrings.xml, read in the sheet
    bool inText = false;
    std::string text;
    // sheet state
    int column = -1;
    char type = 'n'; // s: an index into the shared strings, other: the value itself
    std::array<std::string, 14> row;
    bool headerSeen = false;
    // Set from the header row, so columns may come in another order: with 编号 in column A,
    // fieldOf[0] is 3.
    std::array<int, 14> fieldOf{}; // sheet column -> field index (-1 none)
    RecordWriter* writer = nullptr;
    std::size_t records = 0;
};

void writeRecord(RecordWriter& w, const std::array<std::string, 13>& m);

// Reads the letters of a cell reference as a base-26 number without a zero digit, then makes it
// zero-based: C7 gives 2, AA1 gives 27 - 1 = 26. A reference without leading capitals gives -1,
// which sheetEnd drops.
int columnOf(const char* ref) {
    int c = 0;
    for (; *ref >= 'A' && *ref <= 'Z'; ++ref)
        c = c * 26 + (*ref - 'A' + 1);
    return c - 1;
}

// The first row to end is taken as the header, whatever it holds; each later one becomes a record.
// If no heading is recognised, every column maps to -1 and no record is written.
void endRow(SheetReader& r) {
    if (!r.headerSeen) {
        r.headerSeen = true;
        static const std::unordered_map<std::string, int> map = {
            {"名称", 0},         {"类型", 1},        {"型号", 2},  {"编号", 3}, {"精度", 4},
            {"规格", 5},         {"部门", 6},        {"位置", 7},  {"周期", 8}, {"周期(天)", 8},
            {"上次校准日期", 9}, {"待校准日期", 10}, {"结果", 11}, {"结论", 12}};
        for (int c = 0; c < 14; ++c) {
            const auto it = map.find(r.row[static_cast<std::size_t>(c)]);
            r.fieldOf[static_cast<std::size_t>(c)] = it == map.end() ? -1 : it->second;
        }
    } else {
        std::array<std::string, 13> record;
        bool any = false;
        for (std::size_t c = 0; c < 14; ++c)
            if (r.fieldOf[c] >= 0 && !r.row[c].empty()) {
                // When two columns carry the same heading, the rightmost cell that isn't empty
                // wins. The moved-from cell has no defined content until the loop at the end
                // clears it.
                record[static_cast<std::size_t>(r.fieldOf[c])] = std::move(r.row[c]);
                any = true;
            }
        // Rows with nothing in a mapped column, such as rows that only carry formatting or a
        // running number, are neither written nor counted.
        if (any) {
            writeRecord(*r.writer, record);
            ++r.records;
        }
    }
    // A sheet may leave out empty cells, so a value not cleared here would show up in the next
    // record.
    for (auto& cell : r.row)
        cell.clear();
}

void XMLCALL sheetStart(void* data, const XML_Char* name, const XML_Char** attrs) {
    auto& r = *static_cast<SheetReader*>(data);
    if (std::strcmp(name, "c") == 0) {
        // Both are reset for each cell, because the attributes are optional: without r the cell is
        // ignored, without t its text is taken as it stands.
        r.column = -1;
        r.type = 'n';
        for (int i = 0; attrs[i]; i += 2) {
            if (std::strcmp(attrs[i], "r") == 0) r.column = columnOf(attrs[i + 1]);
            if (std::strcmp(attrs[i], "t") == 0) r.type = std::strcmp(attrs[i + 1], "s") == 0 ? 's' : 't';
        }
    } else if (std::strcmp(name, "v") == 0 || std::strcmp(name, "t") == 0) {
        // Plain values and shared-string indexes arrive in v, inline strings in t.
        r.inText = true;
        r.text.clear();
    }
}

void XMLCALL sheetEnd(void* data, const XML_Char* name) {
    auto& r = *static_cast<SheetReader*>(data);
    if ((std::strcmp(name, "v") == 0 || std::strcmp(name, "t") == 0) && r.inText) {
        r.inText = false;
        // Columns past N, index 13, are dropped; without the check they would write outside the
        // array.
        if (r.column >= 0 && r.column < 14) {
            auto& cell = r.row[static_cast<std::size_t>(r.column)];
            if (r.type == 's') {
                // For a shared string the cell's text is a position in the list. One beyond its
                // end leaves the cell empty.
                const unsigned long i = std::strtoul(r.text.c_str(), nullptr, 10);
                if (i < r.shared->size()) cell = (*r.shared)[i];
            } else {
                cell = r.text;
            }
        }
    } else if (std::strcmp(name, "row") == 0) {
        endRow(r);
    }
}

// Each si adds an entry even if it has no text, so that positions keep matching the indexes in the
// sheet. Several t runs within one si join into one string.
void XMLCALL sharedStart(void* data, const XML_Char* name, const XML_Char**) {
    auto& r = *static_cast<SheetReader*>(data);
    if (std::strcmp(name, "si") == 0)
        r.shared->emplace_back();
    else if (std::strcmp(name, "t") == 0)
        r.inText = true;
}

void XMLCALL sharedEnd(void* data, const XML_Char* name) {
    if (std::strcmp(name, "t") == 0) static_cast<SheetReader*>(data)->inText = false;
}

// Expat may deliver one text in several pieces, none of them null-terminated, hence the append
// with an explicit length.
void XMLCALL textData(void* data, const XML_Char* s, int len) {
    auto& r = *static_cast<SheetReader*>(data);
    if (r.inText) r.text.append(s, static_cast<std::size_t>(len));
}

// Shared strings collect into their own entry; the sheet's texts into r.text.
void XMLCALL sharedText(void* data, const XML_Char* s, int len) {
    auto& r = *static_cast<SheetReader*>(data);
    if (r.inText && !r.shared->empty()) r.shared->back().append(s, static_cast<std::size_t>(len));
}

// Streams one zip entry through expat in 64 KiB blocks, so its unpacked size does not matter for
// memory. False means only that the entry is absent; any failure after that ends the process.
bool parseEntry(unzFile zip, const char* name, SheetReader& reader, XML_StartElementHandler start,
                XML_EndElementHandler end, XML_CharacterDataHandler text) {
    if (unzLocateFile(zip, name, 0) != UNZ_OK) return false;
    if (unzOpenCurrentFile(zip) != UNZ_OK) fail("unzip", name);
    std::unique_ptr<XML_ParserStruct, void (*)(XML_Parser)> parser(XML_ParserCreate(nullptr), XML_ParserFree);
    XML_SetUserData(parser.get(), &reader);
    XML_SetElementHandler(parser.get(), start, end);
    XML_SetCharacterDataHandler(parser.get(), text);
    std::vector<char> buffer(64 * 1024);
    int n = 0;
    while ((n = unzReadCurrentFile(zip, buffer.data(), static_cast<unsigned>(buffer.size()))) > 0)
        if (XML_Parse(parser.get(), buffer.data(), n, XML_FALSE) != XML_STATUS_OK) fail("xml", name);
    // A negative n is a read error. The empty final call tells expat the document is over, which
    // is how a truncated one is noticed.
    if (n < 0 || XML_Parse(parser.get(), nullptr, 0, XML_TRUE) != XML_STATUS_OK) fail("xml", name);
    unzCloseCurrentFile(zip);
    return true;
}

// The bare import: one transaction, the code looked up, then an insert or an update by code.
struct RecordWriter {
    sqlite3* db = nullptr;
    sqlite3_stmt* test = nullptr;
    sqlite3_stmt* insert = nullptr;
    sqlite3_stmt* update = nullptr;

    // Parameter i + 1 stands for field i in both the insert and the update, so writeRecord can
    // bind either in the same way. The code, field 3, is left out of the SET list and serves as ?4
    // in the WHERE clause.
    explicit RecordWriter(sqlite3* database) : db(database) {
        auto prepare = [this](const std::string& sql) {
            sqlite3_stmt* s = nullptr;
            if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) fail("prepare", sqlite3_errmsg(db));
            return s;
        };
        std::string columns, places, sets;
        for (int i = 0; i < 13; ++i) {
            const std::string n = std::to_string(i + 1);
            columns += std::string(i ? ", " : "") + kColumns[i];
            places += (i ? ", ?" : "?") + n;
            if (i != 3) sets += std::string(sets.empty() ? "" : ", ") + kColumns[i] + "=?" + n;
        }
        // IMMEDIATE asks for the write lock now instead of at the first write. A single
        // transaction also spares a disk sync per row.
        sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        test = prepare("SELECT COUNT(*) > 0 FROM meters WHERE code = ?1");
        insert = prepare("INSERT INTO meters (" + columns + ") VALUES (" + places + ")");
        update = prepare("UPDATE meters SET " + sets + " WHERE code=?4");
    }
    // To be called once, after the last row. A run that ends earlier through fail leaves the
    // transaction uncommitted, and SQLite discards it.
    void commit() {
        sqlite3_finalize(test);
        sqlite3_finalize(insert);
        sqlite3_finalize(update);
        if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) fail("commit", sqlite3_errmsg(db));
    }
};

// The lookup sees rows written earlier in the same transaction, so a code repeated in the sheet
// updates its first row. Records without a code are always inserted. An update sets every other
// field, with empty text where the sheet had none.
void writeRecord(RecordWriter& w, const std::array<std::string, 13>& m) {
    bool known = false;
    if (!m[3].empty()) {
        // SQLITE_STATIC makes no copy; m outlives the step, and the parameter is bound anew before
        // the next lookup.
        sqlite3_bind_text(w.test, 1, m[3].data(), static_cast<int>(m[3].size()), SQLITE_STATIC);
        sqlite3_step(w.test);
        known = sqlite3_column_int64(w.test, 0) != 0;
        sqlite3_reset(w.test);
    }
    sqlite3_stmt* write = known ? w.update : w.insert;
    for (int i = 0; i < 13; ++i) {
        const std::string& v = m[static_cast<std::size_t>(i)];
        // Leading digits count and the rest is ignored: 365.0 is stored as 365, and an empty cell
        // as 0.
        if (i == 8)
            sqlite3_bind_int64(write, 9, std::strtoll(v.c_str(), nullptr, 10));
        else
            sqlite3_bind_text(write, i + 1, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
    }
    if (sqlite3_step(write) != SQLITE_DONE) fail("write", sqlite3_errmsg(w.db));
    sqlite3_reset(write);
}

int importFloor(const char* in, const char* dbPath) {
    const auto start = Clock::now();
    sqlite3* db = nullptr;
    if (sqlite3_open(dbPath, &db) != SQLITE_OK) fail("open", sqlite3_errmsg(db));
    // Must precede the RecordWriter, whose constructor begins the transaction and may have to wait
    // for another connection's lock.
    sqlite3_busy_timeout(db, 10000);
    std::vector<std::string> shared;
    SheetReader reader;
    reader.shared = &shared;
    RecordWriter writer(db);
    reader.writer = &writer;
    {
        std::unique_ptr<void, int (*)(unzFile)> zip(unzOpen64(in), unzClose);
        if (!zip) fail("unzip", in);
        // The result is ignored on purpose: a workbook with only inline strings may lack this
        // entry. It has to be read before the sheet, whose cells refer to it by index.
        parseEntry(zip.get(), "xl/sharedStrings.xml", reader, sharedStart, sharedEnd, sharedText);
        // Both passes use this flag, so the sheet starts with it cleared.
        reader.inText = false;
        if (!parseEntry(zip.get(), "xl/worksheets/sheet1.xml", reader, sheetStart, sheetEnd, textData))
            fail("unzip", "no first sheet");
    }
    writer.commit();
    sqlite3_close(db);
    std::printf("{\"ms\": %.1f, \"rows\": %zu, \"peak_mb\": %.1f}\n", msSince(start), reader.records, peakMb());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "export") == 0) return exportFloor(argv[2], argv[3]);
    if (argc == 4 && std::strcmp(argv[1], "import") == 0) return importFloor(argv[2], argv[3]);
    std::fprintf(stderr, "usage: %s export LEDGER.db OUT.xlsx | import IN.xlsx LEDGER.db\n", argv[0]);
    return 2;
}
