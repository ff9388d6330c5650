#pragma once

// The three readers behind readWorkbookFile/readWorkbookBytes; private to the excel folder.

#include "core/excel/Workbook.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace orvessa::excel::detail {

// The workbook readers read the sheet named `sheet`, or the first sheet when it is empty; they answer false when no
// sheet has that name.

/// Zip (.xlsx/.xlsm) from a file or from memory (exactly one of path and bytes is used).
bool readXlsx(const std::filesystem::path* path, std::string_view bytes, std::string_view sheet, const RowSink& sink,
              const ReadLimits& limits);
/// OLE compound file (.xls) at a path.
bool readXls(const std::filesystem::path& path, std::string_view sheet, const RowSink& sink, const ReadLimits& limits);
/// Bytes read in pieces from the start: a file, or bytes in memory.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    /// Up to `size` bytes into `out`; 0 at the end.
    /// @throw WorkbookError when the bytes cannot be read
    virtual std::size_t read(char* out, std::size_t size) = 0;
    /// Back to the first byte.
    virtual void rewind() = 0;
};

class MemorySource final : public ByteSource {
public:
    explicit MemorySource(std::string_view bytes) : m_bytes(bytes) {}
    std::size_t read(char* out, std::size_t size) override {
        const std::string_view piece = m_bytes.substr(m_at, size);
        piece.copy(out, piece.size());
        m_at += piece.size();
        return piece.size();
    }
    void rewind() override { m_at = 0; }

private:
    std::string_view m_bytes;
    std::size_t m_at = 0;
};

inline constexpr std::size_t kTextChunkBytes = std::size_t{1} << 20;

/// CSV or tab-separated text: UTF-16 by its byte-order mark, UTF-8 (mark or not) when valid, GB18030 otherwise.
/// Two passes of `chunkBytes` at a time, so that memory stays flat: the first decides the encoding and the separator
/// (and refuses a file of mixed encodings before any row is handed over), the second decodes and splits the rows.
void readText(ByteSource& source, const RowSink& sink, const ReadLimits& limits,
              std::size_t chunkBytes = kTextChunkBytes);

/// Text of an OOXML string: _xHHHH_ escapes decoded as UTF-16 units, unpaired surrogates becoming U+FFFD.
void appendUnescaped(std::string& out, std::string_view text);

/// Days from 1899-12-30 (the 1900 date system's serial, which counts a 29 February 1900) for a civil date.
double serialFromCivil(int year, int month, int day);

/// What a file that is neither a workbook nor text is answered with.
inline constexpr const char* kUnknownFormat = "文件不是可识别的工作簿或文本（支持 .xlsx、.xls 和 CSV 文件）";

/// The row-count message shared by every reader.
std::string tooManyRowsMessage(const ReadLimits& limits);

/// Counts the cell text a reader builds against the row and sheet caps of ReadLimits, before the text is copied.
class TextBudget {
public:
    explicit TextBudget(const ReadLimits& limits) : m_limits(limits) {}
    /// @throw WorkbookError when the row (0-based rowIndex) or the sheet goes over its cap
    void add(std::uint64_t rowIndex, std::uint64_t bytes);
    void endRow() { m_row = 0; }

private:
    const ReadLimits& m_limits;
    std::uint64_t m_row = 0;
    std::uint64_t m_total = 0;
};

} // namespace orvessa::excel::detail
