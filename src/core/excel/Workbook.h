#pragma once

#include "core/Error.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orvessa::excel {

/// A workbook that cannot be read, or one beyond a limit; what() is plain Chinese words for the user
/// (shown after "导入失败: "), e.g. "工作簿解压后超过 512 MB，文件可能是压缩炸弹".
class WorkbookError : public orvessa::Error {
public:
    using orvessa::Error::Error;
};

enum class CellKind { Empty, Text, Number, Boolean, Error };

/// One cell that holds something. Numbers in a date format are serial day numbers counted from 1899-12-30
/// (the 1900 system, whatever system the workbook uses), with isDate set.
struct Cell {
    std::uint32_t column = 0; // 0 is column A
    CellKind kind = CellKind::Empty;
    std::string text;     // Text: the value; Error: the error's text such as "#N/A"
    double number = 0;    // Number
    bool boolean = false; // Boolean
    bool isDate = false;  // Number in a date or time format
};

/// One row of the first sheet: the cells present, by ascending column.
struct Row {
    std::uint32_t index = 0; // 0 is row 1
    std::vector<Cell> cells;
};

/// The largest sheet of the ledger's layout, from which the reader's limits follow: every row a sheet can have
/// (the header and 1,048,575 records), 14 columns, each cell up to 1,000 characters.
inline constexpr std::uint64_t kSheetRows = 1'048'576;
inline constexpr std::uint64_t kSheetColumns = 14;
inline constexpr std::uint64_t kCellCharacters = 1'000;
/// UTF-8 takes at most 3 bytes for a character as a spreadsheet counts them (one outside the BMP counts as two).
inline constexpr std::uint64_t kCellTextBytes = kCellCharacters * 3;
/// The longest markup around one cell's text, with room to spare: <c r="XFD1048576" s="65535" t="inlineStr"><is>
/// <t xml:space="preserve"> … </t></is></c> is 83 bytes; a row's <row r="1048576" spans="1:14" …> and </row> as much.
inline constexpr std::uint64_t kCellMarkupBytes = 128;
inline constexpr std::uint64_t kRowMarkupBytes = 128;
/// The XML of such a sheet plus the small parts read with it (workbook, relationships, styles).
inline constexpr std::uint64_t kLargestSheetXml =
    kSheetRows * (kSheetColumns * (kCellTextBytes + kCellMarkupBytes) + kRowMarkupBytes) + (std::uint64_t{64} << 20);
/// The text of such a sheet's cells (about 41 GB).
inline constexpr std::uint64_t kLargestSheetText = kSheetRows * kSheetColumns * kCellTextBytes;
/// A .xls (BIFF8) sheet has at most 65,536 rows and keeps a cell's text as UTF-16, 2 bytes a character as a
/// spreadsheet counts them; around it a LABELSST record and the string's header in the shared-string table (with its
/// share of the CONTINUE records that split the table) take well under 64 bytes, and a ROW record less than that.
inline constexpr std::uint64_t kXlsSheetRows = 65'536;
inline constexpr std::uint64_t kXlsRecordBytes = 64;
/// The largest .xls of the ledger's layout (about 1.9 GB): such a sheet plus the workbook's other records.
inline constexpr std::uint64_t kLargestXlsFile =
    kXlsSheetRows * (kSheetColumns * (kCellCharacters * 2 + kXlsRecordBytes) + kXlsRecordBytes) +
    (std::uint64_t{64} << 20);

/// What the reader accepts before it refuses a workbook; checked while streaming, before memory grows. Sizes and
/// counts follow from the largest sheet above, so that any workbook the application writes is read back, and a zip
/// bomb still stops at a bound (about 45 GB inflated, inflating at hundreds of MB a second) rather than never.
/// Every reader hands rows over one at a time and holds no more than a row (and, for .xlsx, the shared strings),
/// whatever the file's size: .xlsx streams from the zip, CSV and text files are read in chunks, and a .xls is read by
/// a helper process that sends its rows over a pipe.
struct ReadLimits {
    std::uint64_t maxInflatedBytes = kLargestSheetXml; // all zip entries together
    // A .xls file's size. FreeXL reads the whole sheet in the helper (which has an address-space cap of its own)
    // while this process holds a row at a time, so the bound is the format's: a file beyond the largest sheet of the
    // layout is no ledger. Text files stream and have no size cap.
    std::uint64_t maxFileBytes = kLargestXlsFile;
    std::uint32_t maxRows = kSheetRows;                          // declared (<dimension>) and actual
    std::uint64_t maxSharedStrings = kSheetRows * kSheetColumns; // entries of the shared-string table: one a cell
    // The shared-string table is the one thing held whole while the sheet streams by, so its text has a cap of
    // memory rather than of the format: a few MB of deflated strings must not take gigabytes. Spreadsheet programs
    // write each distinct text once, and a ledger's table of a million rows stays far below it.
    std::uint64_t maxSharedStringBytes = 256ull << 20;
    // The text of the cells, counted as the reader hands it over (repeated references to one shared string make a
    // small file expand): a row, which is held whole, at what the longest text a spreadsheet cell allows (32,767
    // characters, at most 96 KB of UTF-8) in each of 14 columns comes to; the sheet at the largest sheet's text,
    // since no reader holds more than a row of it.
    std::uint64_t maxRowTextBytes = 4ull << 20;
    std::uint64_t maxTextBytes = kLargestSheetText;
};

enum class WorkbookFormat { Xlsx, Xls, Text, Unknown };

/// The format the leading bytes show: a zip (.xlsx/.xlsm), an OLE compound file (.xls), text, or none of these.
/// Text means no NUL byte and few control characters in the first 64 KB.
WorkbookFormat sniffFormat(std::string_view head);

/// Called once per row that holds at least one cell, in ascending row order; returning false stops reading
/// (cancellation), and the read then returns normally.
using RowSink = std::function<bool(const Row&)>;

/// Reads the first sheet (in the workbook's order) of an .xlsx/.xlsm, .xls or CSV/text file.
/// @throw WorkbookError for an unreadable, damaged or oversized workbook; std::bad_alloc
void readWorkbookFile(const std::filesystem::path& path, const RowSink& sink, const ReadLimits& limits = {});

/// Reads the sheet named `name` (the exact text of its tab; the first of that name) of an .xlsx/.xlsm or .xls file,
/// as readWorkbookFile reads the first sheet.
/// @return false, having handed over no row, when the workbook has no sheet of that name; a CSV or text file has
/// no named sheet, and an empty name names none
/// @throw WorkbookError, as readWorkbookFile, for any workbook that cannot be read; std::bad_alloc
bool readWorkbookSheet(const std::filesystem::path& path, std::string_view name, const RowSink& sink,
                       const ReadLimits& limits = {});

/// The first argument that makes the executable a .xls reading helper (see runXlsHelper).
inline constexpr const char* kXlsHelperFlag = "--read-xls";

/// Makes .xls files be read by `executable --read-xls <path> <rows> <bytes> [<sheet name>]`, a process of its own
/// started with posix_spawn, instead of a forked copy of this one. A multi-threaded process (the GUI) must use it:
/// after fork() it may do only async-signal-safe work until exec. The executable's main() passes that call on to
/// runXlsHelper.
void useXlsHelper(const std::filesystem::path& executable);
/// The helper's body: reads the .xls and writes its rows to the standard output for the parent.
/// @return 2 for arguments it does not understand; otherwise it does not return
int runXlsHelper(int argc, char** argv);

/// The same over bytes in memory.
/// @throw WorkbookError; std::bad_alloc
void readWorkbookBytes(std::string_view bytes, const RowSink& sink, const ReadLimits& limits = {});

} // namespace orvessa::excel
