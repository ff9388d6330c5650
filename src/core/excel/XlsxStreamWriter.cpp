// The package parts are the smallest set spreadsheets accept: content types, the two relationship parts, the
// workbook, one style and the sheets. The first sheet's relationship is rId1 and the style's rId2, as the ledger
// workbook has always had them; further sheets follow from rId3.

#include "core/excel/XlsxStreamWriter.h"

#include "core/platform/Platform.h"

#include <minizip/zip.h>
#include <zlib.h>

#include <cassert>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <system_error>
#include <vector>

namespace orvessa::excel {

namespace {

// Buffered XML goes to the zip once it reaches 256 KiB. endRow tests this after a whole row, so
// the buffer may pass the mark by up to one row.
constexpr std::size_t kFlushBytes = std::size_t{256} * 1024;

std::string systemText(int err) {
    return std::strerror(err);
}

// Runs when a ZipWriter is destroyed without a successful hand-over in close(), as after an
// exception. The result is ignored because the archive is being abandoned and a destructor has no
// way to report it.
struct ZipCloser {
    void operator()(void* zip) const { zipClose(zip, nullptr); }
};

// The temporary file beside the target: removed unless released after the rename.
class TempFile {
public:
    // When creation fails the constructor throws, so the destructor does not run and no path is
    // left to remove.
    explicit TempFile(const std::filesystem::path& target) {
        std::error_code ec;
        m_path = platform::createTemporaryFile(target, ec);
        if (ec) throw ExportError("创建文件失败: " + systemText(ec.value()));
    }
    ~TempFile() {
        if (!m_path.empty()) {
            std::error_code ignored; // never throw from a destructor
            std::filesystem::remove(m_path, ignored);
        }
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::filesystem::path& path() const { return m_path; }
    // An empty path is the sign that nothing is to be removed. Call it only once the rename has
    // succeeded, or a failed export would leave its temporary file behind.
    void release() { m_path.clear(); }

private:
    std::filesystem::path m_path;
};

// Writes the zip entries one after another: begin, then write as often as needed, then end. One
// entry is open at a time, so each has to be ended before the next begins. close() comes last and
// gives up the handle, after which no other method may be called.
class ZipWriter {
    static zipFile open(const std::filesystem::path& path) {
        zlib_filefunc64_def files{};
        platform::fillZipFileFunctions(files);
        return zipOpen2_64(path.c_str(), APPEND_STATUS_CREATE, nullptr, &files);
    }

public:
    explicit ZipWriter(const std::filesystem::path& path) : m_zip(open(path)) {
        if (!m_zip) throw ExportError("创建文件失败: " + systemText(errno ? errno : EIO));
    }

    // minizip takes the full year but counts months from 0 just as std::tm does, so only the year
    // is shifted: a tm_year of 125 becomes 2025. The last argument, 1, turns on zip64 for the
    // entry; its final size is unknown here, and without zip64 it could not grow past 4 GiB.
    void begin(const char* name) {
        zip_fileinfo info{};
        const std::time_t now = std::time(nullptr);
        const std::tm local = platform::localTime(now);
        info.tmz_date.tm_year = static_cast<uInt>(local.tm_year + 1900);
        info.tmz_date.tm_mon = static_cast<uInt>(local.tm_mon);
        info.tmz_date.tm_mday = static_cast<uInt>(local.tm_mday);
        info.tmz_date.tm_hour = static_cast<uInt>(local.tm_hour);
        info.tmz_date.tm_min = static_cast<uInt>(local.tm_min);
        info.tmz_date.tm_sec = static_cast<uInt>(local.tm_sec);
        // Fast deflate: the sheet is repetitive XML and compresses well even so.
        check(zipOpenNewFileInZip64(m_zip.get(), name, &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, Z_BEST_SPEED,
                                    1));
    }
    void write(std::string_view bytes) {
        while (!bytes.empty()) {
            // minizip takes the length as an unsigned int, so larger input goes out in pieces of
            // at most 1 GiB: 2.5 GiB takes three calls. Empty input makes no call at all.
            const auto n = static_cast<unsigned>(std::min<std::size_t>(bytes.size(), 1u << 30));
            check(zipWriteInFileInZip(m_zip.get(), bytes.data(), n));
            bytes.remove_prefix(n);
        }
    }
    void end() { check(zipCloseFileInZip(m_zip.get())); }
    void part(const char* name, std::string_view content) {
        begin(name);
        write(content);
        end();
    }
    // The handle is released before zipClose because that call frees it even when it fails; still
    // owned, it would be closed a second time by the deleter. The result matters here, since
    // closing writes the zip's central directory and a full disk may show only now.
    void close() {
        void* zip = m_zip.release();
        if (zipClose(zip, nullptr) != ZIP_OK) throw ExportError("写入文件失败: " + systemText(errno ? errno : EIO));
    }

private:
    static void check(int rc) {
        if (rc != ZIP_OK) throw ExportError("写入文件失败: " + systemText(errno ? errno : EIO));
    }
    std::unique_ptr<void, ZipCloser> m_zip;
};

constexpr std::string_view kXmlDeclaration = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
                                             "\n";

constexpr std::string_view kContentTypesHead =
    R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
    R"(<Default Extension="xml" ContentType="application/xml"/>)"
    R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
    R"(<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>)";
// contentTypes puts one override per sheet between the head and this tail, which closes the
// element the head opened.
constexpr std::string_view kContentTypesTail =
    R"(<Override PartName="/xl/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml"/>)"
    R"(</Types>)";

constexpr std::string_view kRootRels =
    R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/>)"
    R"(</Relationships>)";

// The id is fixed at rId2, which is why sheetRelId skips that number.
constexpr std::string_view kStylesRel =
    R"(<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/>)";

// Cells are written without a style attribute and so take format 0, the single entry of cellXfs.
// The two fills stay in this order because spreadsheets reserve the first two places for none and
// gray125. Each count attribute has to match the number of elements inside it.
constexpr std::string_view kStyles =
    R"(<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
    R"(<fonts count="1"><font><sz val="11"/><color theme="1"/><name val="Calibri"/><family val="2"/><scheme val="minor"/></font></fonts>)"
    R"(<fills count="2"><fill><patternFill patternType="none"/></fill><fill><patternFill patternType="gray125"/></fill></fills>)"
    R"(<borders count="1"><border><left/><right/><top/><bottom/><diagonal/></border></borders>)"
    R"(<cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs>)"
    R"(<cellXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/></cellXfs>)"
    R"(<cellStyles count="1"><cellStyle name="Normal" xfId="0" builtinId="0"/></cellStyles>)"
    R"(</styleSheet>)";

constexpr std::string_view kSheetTail = "</sheetData></worksheet>";

// Sheet n (from 1) and its relationship: rId1 for the first, rId(n+1) after the style's rId2 for the others.
std::string sheetPart(std::size_t n) {
    // The path is relative to xl/, as relationship targets in workbook.xml.rels need it.
    // contentTypes and beginSheet put the folder in front themselves, so all three uses have to
    // change together.
    return "worksheets/sheet" + std::to_string(n) + ".xml";
}
std::string sheetRelId(std::size_t n) {
    // Sheets 1, 2 and 3 give rId1, rId3 and rId4. workbookXml and sheetRel both take their ids
    // from here, which keeps every sheet pointing at its own part.
    return "rId" + std::to_string(n == 1 ? 1 : n + 1);
}

std::string contentTypes(std::size_t sheets) {
    std::string out(kXmlDeclaration);
    out += kContentTypesHead;
    for (std::size_t n = 1; n <= sheets; ++n)
        out += R"(<Override PartName="/xl/)" + sheetPart(n) +
               R"(" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>)";
    out += kContentTypesTail;
    return out;
}

std::string sheetRel(std::size_t n) {
    return R"(<Relationship Id=")" + sheetRelId(n) +
           R"(" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target=")" +
           sheetPart(n) + R"("/>)";
}

// The first sheet is written outside the loop so that the style's entry can follow it as rId2. At
// least one sheet is therefore expected.
std::string workbookRels(std::size_t sheets) {
    std::string out(kXmlDeclaration);
    out += R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
    out += sheetRel(1);
    out += kStylesRel;
    for (std::size_t n = 2; n <= sheets; ++n)
        out += sheetRel(n);
    out += R"(</Relationships>)";
    return out;
}

// The names are the program's own; escaped all the same, as an attribute value.
void appendAttribute(std::string& out, std::string_view text) {
    // One pass over the input, so the ampersand of an entity just written is not escaped again.
    // The quote is covered because the attribute is delimited by double quotes.
    for (const char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
        }
    }
}

std::string workbookXml(std::span<const SheetLayout> sheets) {
    std::string out(kXmlDeclaration);
    out += R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" )"
           R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">)"
           R"(<workbookPr/><bookViews><workbookView/></bookViews><sheets>)";
    // sheetId and the relationship id both count from 1 while the index counts from 0. The order
    // of the layouts is the order of the sheets and must be the order in which beginSheet writes
    // them.
    for (std::size_t i = 0; i < sheets.size(); ++i) {
        out += R"(<sheet name=")";
        appendAttribute(out, sheets[i].name);
        out += R"(" sheetId=")" + std::to_string(i + 1) + R"(" r:id=")" + sheetRelId(i + 1) + R"("/>)";
    }
    out += "</sheets></workbook>";
    return out;
}

bool isHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Element text: markup escaped; characters XML cannot carry (and a literal "_xHHHH_") as _xHHHH_ escapes, so
// that every reader gives back the stored text.
void appendEscaped(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Read as unsigned so that UTF-8 bytes from 0x80 up are neither taken for control
        // characters nor missed by the 0xEF case, as they would be where char is signed.
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '_':
            // Only an underscore that opens a full seven-character escape is replaced. "_x0041_"
            // becomes "_x005F_x0041_": a reader turns the first seven characters back into an
            // underscore and keeps the rest, where the bare text would be read as "A". The length
            // test comes first and guards the look-ahead.
            if (i + 6 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X') && isHex(text[i + 2]) &&
                isHex(text[i + 3]) && isHex(text[i + 4]) && isHex(text[i + 5]) && text[i + 6] == '_')
                out += "_x005F_";
            else
                out += '_';
            break;
        case 0xEF:
            // U+FFFE and U+FFFF are not XML characters.
            if (i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xBF &&
                (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xBE) {
                // In UTF-8 the two are EF BF BE and EF BF BF, so masking the lowest bit of the
                // third byte matches both. Two further bytes are skipped and the loop steps over
                // the first. Other characters starting with EF, such as full-width punctuation, go
                // through byte by byte.
                out += static_cast<unsigned char>(text[i + 2]) == 0xBE ? "_xFFFE_" : "_xFFFF_";
                i += 2;
            } else {
                out += static_cast<char>(c);
            }
            break;
        default:
            // A carriage return is escaped too, although XML allows it, because parsers turn a
            // bare one into a line feed. Byte 0x0D gives "_x000D_": high digit 0, low digit D.
            if (c < 0x20 && c != '\t' && c != '\n') {
                out += "_x00";
                out += kHex[c >> 4];
                out += kHex[c & 15];
                out += '_';
            } else {
                out += static_cast<char>(c);
            }
        }
    }
}

} // namespace

// Holds the state of the export. Cells and row tags collect in buffer, and only endRow and
// endSheet pass it to the zip. Members are initialised in the order they are declared, so temp has
// its path before zip opens it.
struct XlsxStreamWriter::Impl {
    Impl(const std::filesystem::path& target, std::span<const SheetLayout> layouts)
        : target(target), sheets(layouts.begin(), layouts.end()), temp(target), zip(temp.path()) {}

    void ref() {
        // One letter per column: 0 gives A and 25 gives Z. Beyond that the reference would no
        // longer be a letter, hence the limit of 26 columns.
        buffer += static_cast<char>('A' + column);
        buffer += std::to_string(row);
    }
    void text(std::string_view value) {
        buffer += "<c r=\"";
        ref();
        buffer += "\" t=\"str\"><v>";
        appendEscaped(buffer, value);
        buffer += "</v></c>";
        ++column;
    }
    void number(std::int64_t value) {
        buffer += "<c r=\"";
        ref();
        buffer += "\"><v>";
        buffer += std::to_string(value);
        buffer += "</v></c>";
        ++column;
    }
    // Opens the row element and leaves it open; endRow or beginSheet adds the closing tag.
    // Resetting the column makes the next cell an A cell.
    void startRow(std::uint64_t r) {
        row = r;
        column = 0;
        buffer += "<row r=\"" + std::to_string(r) + "\">";
    }

    std::filesystem::path target;
    // The vector copies the layouts, but their names, headers and widths are views. What they
    // point to has to outlive the writer.
    std::vector<SheetLayout> sheets;
    // The zip is closed before the temporary file is removed: declared after it.
    TempFile temp;
    ZipWriter zip;
    std::string buffer;
    std::size_t sheet = 0; // sheets begun
    std::uint64_t row = 0; // the sheet's row of the cells being written, from 1
    std::uint64_t headerRow = 1;
    int column = 0;
};

XlsxStreamWriter::XlsxStreamWriter(const std::filesystem::path& target, std::span<const SheetLayout> sheets)
    : m_impl(std::make_unique<Impl>(target, sheets)) {
    // The workbook parts go first because they need only the layouts, and a sheet entry then stays
    // open while its rows stream in. Every layout is named here, so beginSheet and endSheet must
    // be called once for each before commit().
    ZipWriter& zip = m_impl->zip;
    zip.part("[Content_Types].xml", contentTypes(sheets.size()));
    zip.part("_rels/.rels", std::string(kXmlDeclaration) + std::string(kRootRels));
    zip.part("xl/workbook.xml", workbookXml(sheets));
    zip.part("xl/_rels/workbook.xml.rels", workbookRels(sheets.size()));
    zip.part("xl/styles.xml", std::string(kXmlDeclaration) + std::string(kStyles));
    // The 64 KiB above the flush mark leave room for the row that crosses it, so usual rows cause
    // no reallocation.
    m_impl->buffer.reserve(kFlushBytes + std::size_t{64} * 1024);
}

// Defined here because destroying the unique_ptr needs the complete Impl.
XlsxStreamWriter::~XlsxStreamWriter() = default;

void XlsxStreamWriter::beginSheet() {
    beginSheet({});
}

void XlsxStreamWriter::beginSheet(std::span<const std::string> leadRows) {
    Impl& m = *m_impl;
    assert(m.sheet < m.sheets.size());
    // The increment turns the index into the sheet's number from 1, which sheetPart takes below
    // and beginRow reduces by one again to find the layout.
    const SheetLayout& layout = m.sheets[m.sheet++];
    assert(layout.headers.size() <= 26);
    m.zip.begin(("xl/" + sheetPart(m.sheet)).c_str());
    // The same buffer that startRow and text append to, so the tags added through out and the
    // cells land in order.
    std::string& out = m.buffer;
    out.clear();
    out += kXmlDeclaration;
    out += R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" )"
           R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">)"
           R"(<sheetViews><sheetView workbookViewId="0"/></sheetViews><cols>)";
    // A width of 12 is written as 12.83203125. The fraction is joined on as text, so no
    // floating-point formatting is involved.
    for (std::size_t i = 0; i < layout.widths.size(); ++i) {
        // A width in characters plus the cell padding a spreadsheet adds (0.83203125 of a character).
        out += "<col min=\"" + std::to_string(i + 1) + "\" max=\"" + std::to_string(i + 1) + "\" width=\"" +
               std::to_string(layout.widths[i]) + ".83203125\" customWidth=\"1\"/>";
    }
    out += "</cols><sheetData>";
    // With one lead row the title is row 1, the header row 2 and the first data row 3; without
    // any, the header is row 1. rows() subtracts this number.
    m.headerRow = leadRows.size() + 1;
    for (std::size_t i = 0; i < leadRows.size(); ++i) {
        m.startRow(i + 1);
        m.text(leadRows[i]);
        out += "</row>";
    }
    m.startRow(m.headerRow);
    for (const char* header : layout.headers)
        m.text(header);
    out += "</row>";
}

void XlsxStreamWriter::beginRow() {
    // The limit is tested against the sheet row, not the count of data rows. At row 1048576 the
    // difference equals kMaxDataRows and another row is refused; with two lead rows that leaves
    // 1048573 rows of data.
    Impl& m = *m_impl;
    // The sheet's last row is 1048576, whatever stands above the data.
    if (m.row - 1 == kMaxDataRows)
        throw ExportError(std::string(m.sheets[m.sheet - 1].rowsName) + "超过工作表的最大行数 " +
                          std::to_string(kMaxDataRows));
    m.startRow(m.row + 1);
}

void XlsxStreamWriter::text(std::string_view value) {
    m_impl->text(value);
}

void XlsxStreamWriter::number(std::int64_t value) {
    m_impl->number(value);
}

void XlsxStreamWriter::endRow() {
    Impl& m = *m_impl;
    m.buffer += "</row>";
    // Flushing between rows keeps memory constant whatever the row count. clear() drops the text
    // while the string keeps its capacity for the next rows.
    if (m.buffer.size() >= kFlushBytes) {
        m.zip.write(m.buffer);
        m.buffer.clear();
    }
}

void XlsxStreamWriter::endSheet() {
    Impl& m = *m_impl;
    // Writes whatever has stayed below the flush mark, which for a small sheet is all of it,
    // header included. The entry is ended last so that the next beginSheet can open its own.
    m.buffer += kSheetTail;
    m.zip.write(m.buffer);
    m.buffer.clear();
    m.zip.end();
}

std::uint64_t XlsxStreamWriter::rows() const {
    // While row is not past the header, before the first sheet or right after beginSheet, the
    // answer is 0 and the unsigned subtraction cannot wrap. Row 5 under a header in row 2 gives 3.
    return m_impl->row > m_impl->headerRow ? m_impl->row - m_impl->headerRow : 0;
}

void XlsxStreamWriter::commit() {
    Impl& m = *m_impl;
    // The order matters: the archive is complete only once closed, and it is synced before the
    // rename so that the target's name does not come to stand for unwritten data. A throw at any
    // step up to the rename leaves temp unreleased, and its destructor removes the file.
    m.zip.close();
    if (const std::error_code error = platform::syncFile(m.temp.path()))
        throw ExportError("写入文件失败: " + systemText(error.value()));
    std::error_code ec;
    std::filesystem::rename(m.temp.path(), m.target, ec);
    if (ec) throw ExportError("写入文件失败: " + ec.message());
    m.temp.release();
    platform::syncFolder(m.target.parent_path()); // the rename itself, so that a crash cannot undo the export
}

} // namespace orvessa::excel
