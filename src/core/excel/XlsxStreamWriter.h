#pragma once

#include "core/Error.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace orvessa::excel {

/// An export that could not be written; what() is the message for the user (shown after "导出失败: "),
/// e.g. "创建文件失败: Permission denied".
class ExportError : public orvessa::Error {
public:
    using orvessa::Error::Error;
};

struct ExportOptions {
    /// Receives the number of records written so far, every few thousand rows and once at the end.
    std::function<void(std::uint64_t rows)> progress;
    /// Checked between rows; when it becomes true the export stops and leaves no file behind.
    const std::atomic<bool>* cancel = nullptr;
};

/// The data rows a sheet can take: its rows less the header row.
inline constexpr std::uint64_t kMaxDataRows = 1'048'575;

/// One sheet of a streamed workbook. At most 26 columns (each cell reference is one letter).
struct SheetLayout {
    std::string_view name;
    std::span<const char* const> headers;
    std::span<const int> widths; // in characters, one per column
    std::string_view rowsName;   // what its rows are, for the refusal of one too many: "记录"
};

/// An .xlsx written straight into a zip stream, sheet after sheet and row after row, so that memory stays constant
/// whatever the count. Every sheet starts with its header row of text cells; text cells are t="str" cells holding the
/// text as it is (empty ones included), numbers plain cells. The file is written beside the target under a temporary
/// name and renamed over it by commit(); destroyed before that, the writer removes the temporary file and the target
/// stays as it was. A missing folder is not created: "创建文件失败: No such file or directory".
class XlsxStreamWriter {
public:
    /// Writes the package parts that name the sheets. @throw ExportError
    XlsxStreamWriter(const std::filesystem::path& target, std::span<const SheetLayout> sheets);
    ~XlsxStreamWriter();
    XlsxStreamWriter(const XlsxStreamWriter&) = delete;
    XlsxStreamWriter& operator=(const XlsxStreamWriter&) = delete;

    /// Starts the next sheet with its header row. @throw ExportError
    void beginSheet();
    /// The same, with rows of one text cell each (a title) above the header row. @throw ExportError
    void beginSheet(std::span<const std::string> leadRows);
    /// Starts the next data row. @throw ExportError "<rowsName>超过工作表的最大行数 1048575" when the sheet is full
    void beginRow();
    void text(std::string_view value);
    void number(std::int64_t value);
    /// @throw ExportError
    void endRow();
    /// @throw ExportError
    void endSheet();
    /// The data rows of the current sheet so far.
    std::uint64_t rows() const;

    /// Closes the package, flushes it to the disk and renames it over the target. @throw ExportError
    void commit();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace orvessa::excel
