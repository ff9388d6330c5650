// The exported ledger as an .xlsx written straight into a zip stream. The cells are the page's: t="str" text
// cells, empty texts included (which libxlsxwriter turns into missing cells), numbers for 序号 and 周期(天). The
// calibration records' sheet, when asked for, follows in a zip entry of its own once the first is complete.

#include "core/excel/LedgerWorkbookWriter.h"

#include "core/excel/CalibrationRows.h"
#include "core/platform/Platform.h"

#include <minizip/zip.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace orvessa::excel {

namespace {

constexpr std::uint64_t kMaxDataRows = 1'048'575; // a sheet's rows, less the header row
constexpr std::size_t kFlushBytes = std::size_t{256} * 1024;
constexpr std::uint64_t kProgressEvery = 5000;

std::string systemText(int err) {
    return std::strerror(err);
}

struct ZipCloser {
    void operator()(void* zip) const { zipClose(zip, nullptr); }
};

// The temporary file beside the target: removed unless released after the rename.
class TempFile {
public:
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
    void release() { m_path.clear(); }

private:
    std::filesystem::path m_path;
};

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

// The package parts name the second sheet only when there is one; each is its head, that sheet's piece, its tail.
constexpr std::string_view kContentTypesHead =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    "\n"
    R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
    R"(<Default Extension="xml" ContentType="application/xml"/>)"
    R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
    R"(<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>)"
    R"(<Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>)";
constexpr std::string_view kContentTypesSheet2 =
    R"(<Override PartName="/xl/worksheets/sheet2.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>)";
constexpr std::string_view kContentTypesTail =
    R"(<Override PartName="/xl/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml"/>)"
    R"(</Types>)";

constexpr std::string_view kRootRels =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    "\n"
    R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/>)"
    R"(</Relationships>)";

constexpr std::string_view kWorkbookRelsHead =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    "\n"
    R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/>)"
    R"(<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/>)";
constexpr std::string_view kWorkbookRelsSheet2 =
    R"(<Relationship Id="rId3" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet2.xml"/>)";
constexpr std::string_view kWorkbookRelsTail = R"(</Relationships>)";

constexpr std::string_view kStyles =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    "\n"
    R"(<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
    R"(<fonts count="1"><font><sz val="11"/><color theme="1"/><name val="Calibri"/><family val="2"/><scheme val="minor"/></font></fonts>)"
    R"(<fills count="2"><fill><patternFill patternType="none"/></fill><fill><patternFill patternType="gray125"/></fill></fills>)"
    R"(<borders count="1"><border><left/><right/><top/><bottom/><diagonal/></border></borders>)"
    R"(<cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs>)"
    R"(<cellXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/></cellXfs>)"
    R"(<cellStyles count="1"><cellStyle name="Normal" xfId="0" builtinId="0"/></cellStyles>)"
    R"(</styleSheet>)";

std::string withSheet2(std::string_view head, std::string_view sheet2, std::string_view tail, bool twoSheets) {
    std::string out(head);
    if (twoSheets) out += sheet2;
    out += tail;
    return out;
}

std::string workbookXml(bool twoSheets) {
    std::string out = std::string(R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)") + "\n" +
                      R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" )"
                      R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">)"
                      R"(<workbookPr/><bookViews><workbookView/></bookViews><sheets><sheet name=")" +
                      kExportSheetName + R"(" sheetId="1" r:id="rId1"/>)";
    if (twoSheets) out += std::string(R"(<sheet name=")") + kCalibrationSheetName + R"(" sheetId="2" r:id="rId3"/>)";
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
                out += static_cast<unsigned char>(text[i + 2]) == 0xBE ? "_xFFFE_" : "_xFFFF_";
                i += 2;
            } else {
                out += static_cast<char>(c);
            }
            break;
        default:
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

void appendRef(std::string& out, int column, std::uint64_t row) {
    out += static_cast<char>('A' + column); // 14 columns at most: one letter each
    out += std::to_string(row);
}

void appendText(std::string& out, int column, std::uint64_t row, std::string_view text) {
    out += "<c r=\"";
    appendRef(out, column, row);
    out += "\" t=\"str\"><v>";
    appendEscaped(out, text);
    out += "</v></c>";
}

void appendNumber(std::string& out, int column, std::uint64_t row, std::int64_t value) {
    out += "<c r=\"";
    appendRef(out, column, row);
    out += "\"><v>";
    out += std::to_string(value);
    out += "</v></c>";
}

std::string sheetHead(std::span<const char* const> headers, std::span<const int> widths) {
    std::string out = std::string(R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)") + "\n" +
                      R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" )"
                      R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">)"
                      R"(<sheetViews><sheetView workbookViewId="0"/></sheetViews><cols>)";
    for (std::size_t i = 0; i < widths.size(); ++i) {
        // A width in characters plus the cell padding a spreadsheet adds (0.83203125 of a character).
        out += "<col min=\"" + std::to_string(i + 1) + "\" max=\"" + std::to_string(i + 1) + "\" width=\"" +
               std::to_string(widths[i]) + ".83203125\" customWidth=\"1\"/>";
    }
    out += "</cols><sheetData><row r=\"1\">";
    for (std::size_t i = 0; i < headers.size(); ++i)
        appendText(out, static_cast<int>(i), 1, headers[i]);
    out += "</row>";
    return out;
}

constexpr std::string_view kSheetTail = "</sheetData></worksheet>";

void appendRecord(std::string& out, std::uint64_t position, const Meter& m) {
    const std::uint64_t r = position + 1;
    const MeterInput& f = m.fields;
    out += "<row r=\"" + std::to_string(r) + "\">";
    appendNumber(out, 0, r, static_cast<std::int64_t>(position));
    appendText(out, 1, r, f.name);
    appendText(out, 2, r, f.type);
    appendText(out, 3, r, f.model);
    appendText(out, 4, r, f.code);
    appendText(out, 5, r, f.precision_val);
    appendText(out, 6, r, f.specification);
    appendText(out, 7, r, f.department);
    appendText(out, 8, r, f.location);
    appendNumber(out, 9, r, f.cycle_days);
    appendText(out, 10, r, f.last_calibration_date);
    appendText(out, 11, r, f.next_calibration_date);
    appendText(out, 12, r, f.result);
    appendText(out, 13, r, f.conclusion);
    out += "</row>";
}

void appendCalibration(std::string& out, std::uint64_t r, const CalibrationRow& c) {
    const CalibrationInput& f = c.fields;
    out += "<row r=\"" + std::to_string(r) + "\">";
    appendText(out, 0, r, c.code);
    appendText(out, 1, r, f.date);
    appendText(out, 2, r, f.kind);
    appendText(out, 3, r, f.body);
    appendText(out, 4, r, f.certificateNo);
    appendText(out, 5, r, f.result);
    appendText(out, 6, r, f.conclusion);
    appendText(out, 7, r, f.nextDate);
    appendText(out, 8, r, f.note);
    out += "</row>";
}

bool cancelled(const ExportOptions& options) {
    return options.cancel && options.cancel->load(std::memory_order_relaxed);
}

} // namespace

bool writeLedgerWorkbook(const std::filesystem::path& target, const std::function<bool(Meter&)>& nextRecord,
                         const ExportOptions& options) {
    return writeLedgerWorkbook(target, nextRecord, nullptr, options);
}

bool writeLedgerWorkbook(const std::filesystem::path& target, const std::function<bool(Meter&)>& nextRecord,
                         const std::function<bool(CalibrationRow&)>& nextCalibration, const ExportOptions& options) {
    const bool twoSheets = static_cast<bool>(nextCalibration);
    // No folder is made: the target's folder is one the user picked in the save dialog, so it exists.
    TempFile temp(target);
    ZipWriter zip(temp.path());
    zip.part("[Content_Types].xml", withSheet2(kContentTypesHead, kContentTypesSheet2, kContentTypesTail, twoSheets));
    zip.part("_rels/.rels", kRootRels);
    zip.part("xl/workbook.xml", workbookXml(twoSheets));
    zip.part("xl/_rels/workbook.xml.rels",
             withSheet2(kWorkbookRelsHead, kWorkbookRelsSheet2, kWorkbookRelsTail, twoSheets));
    zip.part("xl/styles.xml", kStyles);

    zip.begin("xl/worksheets/sheet1.xml");
    std::string buffer = sheetHead(kExportHeaders, kExportWidths);
    buffer.reserve(kFlushBytes + std::size_t{64} * 1024);
    Meter record;
    std::uint64_t written = 0;
    while (nextRecord(record)) {
        if (cancelled(options)) return false;
        if (written == kMaxDataRows) throw ExportError("记录超过工作表的最大行数 " + std::to_string(kMaxDataRows));
        ++written;
        appendRecord(buffer, written, record);
        if (buffer.size() >= kFlushBytes) {
            zip.write(buffer);
            buffer.clear();
        }
        if (options.progress && written % kProgressEvery == 0) options.progress(written);
    }
    if (cancelled(options)) return false;
    buffer += kSheetTail;
    zip.write(buffer);
    zip.end();

    if (twoSheets) {
        zip.begin("xl/worksheets/sheet2.xml");
        buffer = sheetHead(kCalibrationHeaders, kCalibrationWidths);
        CalibrationRow row;
        std::uint64_t rows = 0;
        while (nextCalibration(row)) {
            if (cancelled(options)) return false;
            if (rows == kMaxDataRows) throw ExportError("校准记录超过工作表的最大行数 " + std::to_string(kMaxDataRows));
            ++rows;
            appendCalibration(buffer, rows + 1, row);
            if (buffer.size() >= kFlushBytes) {
                zip.write(buffer);
                buffer.clear();
            }
        }
        if (cancelled(options)) return false;
        buffer += kSheetTail;
        zip.write(buffer);
        zip.end();
    }
    zip.close();

    if (const std::error_code error = platform::syncFile(temp.path()))
        throw ExportError("写入文件失败: " + systemText(error.value()));
    std::error_code ec;
    std::filesystem::rename(temp.path(), target, ec);
    if (ec) throw ExportError("写入文件失败: " + ec.message());
    temp.release();
    platform::syncFolder(target.parent_path()); // the rename itself, so that a crash cannot undo the export
    if (options.progress) options.progress(written);
    return true;
}

std::string defaultExportFileName(bool hasRecords, std::time_t now) {
    if (!hasRecords) return "计量器具导入模板.xlsx";
    const std::tm local = platform::localTime(now);
    char date[40];
    std::snprintf(date, sizeof date, "%04d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    return std::string("计量器具台账_") + date + ".xlsx";
}

} // namespace orvessa::excel
