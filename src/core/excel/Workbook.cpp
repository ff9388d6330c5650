#include "core/excel/Workbook.h"

#include "core/excel/WorkbookReaders.h"
#include "core/platform/Platform.h"
#include "core/text/Utf8.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <system_error>

namespace orvessa::excel {

namespace {

constexpr std::string_view kZipMagic{"PK\x03\x04", 4};
constexpr std::string_view kEmptyZipMagic{"PK\x05\x06", 4};
constexpr std::string_view kOleMagic{"\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8};
constexpr std::size_t kSniffBytes = std::size_t{64} * 1024;

std::string sizeText(std::uint64_t bytes) {
    return std::to_string(bytes >> 20) + " MB";
}

void checkFileSize(std::uint64_t size, const ReadLimits& limits) {
    if (size > limits.maxFileBytes) throw WorkbookError("文件超过 " + sizeText(limits.maxFileBytes) + "，无法导入");
}

// The open file behind a text read.
class FileSource final : public detail::ByteSource {
public:
    explicit FileSource(std::ifstream& in) : m_in(in) {}
    std::size_t read(char* out, std::size_t size) override {
        m_in.read(out, static_cast<std::streamsize>(size));
        if (m_in.bad()) throw WorkbookError(std::string("无法读取文件: ") + std::strerror(errno));
        return static_cast<std::size_t>(m_in.gcount());
    }
    void rewind() override {
        m_in.clear();
        if (!m_in.seekg(0)) throw WorkbookError(std::string("无法读取文件: ") + std::strerror(errno));
    }

private:
    std::ifstream& m_in;
};

// The .xls library reads only from a path: the bytes go to an anonymous file in memory (none on Windows, where
// the reader refuses .xls whatever the path).
platform::MemoryFile xlsFile(std::string_view bytes) {
    try {
        return platform::MemoryFile("orvessa-xls", bytes);
    } catch (const std::system_error& e) {
        throw WorkbookError(std::string("无法读取工作簿: ") + std::strerror(e.code().value()));
    }
}

} // namespace

WorkbookFormat sniffFormat(std::string_view head) {
    if (head.starts_with(kZipMagic) || head.starts_with(kEmptyZipMagic)) return WorkbookFormat::Xlsx;
    if (head.starts_with(kOleMagic)) return WorkbookFormat::Xls;
    // UTF-16 text (what spreadsheets save as "Unicode text") is full of NUL bytes; its byte-order mark says so.
    if (head.starts_with("\xFF\xFE") || head.starts_with("\xFE\xFF")) return WorkbookFormat::Text;
    head = head.substr(0, kSniffBytes);
    std::size_t controls = 0;
    for (unsigned char c : head) {
        if (c == 0) return WorkbookFormat::Unknown;
        if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f') || c == 0x7F) ++controls;
    }
    // Text may carry a stray control character or two; binary data is full of them.
    if (controls * 100 > head.size()) return WorkbookFormat::Unknown;
    return WorkbookFormat::Text;
}

namespace {

// The one reading of a file: the sheet named `sheet`, or the first when it is empty. False when there is no such
// sheet.
bool readFile(const std::filesystem::path& path, std::string_view sheet, const RowSink& sink,
              const ReadLimits& limits) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw WorkbookError(std::string("无法打开文件: ") + std::strerror(errno));
    std::string head(kSniffBytes, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<std::size_t>(in.gcount()));
    switch (sniffFormat(head)) {
    case WorkbookFormat::Xlsx:
        return detail::readXlsx(&path, {}, sheet, sink, limits);
    case WorkbookFormat::Xls: {
        std::error_code ec;
        const std::uint64_t size = std::filesystem::file_size(path, ec);
        if (ec) throw WorkbookError("无法读取文件: " + ec.message());
        checkFileSize(size, limits);
        return detail::readXls(path, sheet, sink, limits);
    }
    case WorkbookFormat::Text: {
        if (!sheet.empty()) return false; // text has one unnamed sheet
        FileSource source(in);
        detail::readText(source, sink, limits);
        return true;
    }
    case WorkbookFormat::Unknown:
        break;
    }
    throw WorkbookError(detail::kUnknownFormat);
}

} // namespace

void readWorkbookFile(const std::filesystem::path& path, const RowSink& sink, const ReadLimits& limits) {
    readFile(path, {}, sink, limits);
}

bool readWorkbookSheet(const std::filesystem::path& path, std::string_view name, const RowSink& sink,
                       const ReadLimits& limits) {
    if (name.empty()) return false;
    return readFile(path, name, sink, limits);
}

void readWorkbookBytes(std::string_view bytes, const RowSink& sink, const ReadLimits& limits) {
    switch (sniffFormat(bytes)) {
    case WorkbookFormat::Xlsx:
        detail::readXlsx(nullptr, bytes, {}, sink, limits);
        return;
    case WorkbookFormat::Xls: {
        checkFileSize(bytes.size(), limits);
        const platform::MemoryFile file = xlsFile(bytes);
        detail::readXls(file.path(), {}, sink, limits);
        return;
    }
    case WorkbookFormat::Text: {
        detail::MemorySource source(bytes);
        detail::readText(source, sink, limits);
        return;
    }
    case WorkbookFormat::Unknown:
        break;
    }
    throw WorkbookError(detail::kUnknownFormat);
}

namespace detail {

namespace {
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A _xHHHH_ escape at text[i]: its UTF-16 unit, or -1.
int escapeAt(std::string_view text, std::size_t i) {
    if (i + 7 > text.size() || text[i] != '_' || (text[i + 1] != 'x' && text[i + 1] != 'X') || text[i + 6] != '_')
        return -1;
    int unit = 0;
    for (std::size_t k = 2; k < 6; ++k) {
        const int h = hexValue(text[i + k]);
        if (h < 0) return -1;
        unit = unit * 16 + h;
    }
    return unit;
}
} // namespace

void appendUnescaped(std::string& out, std::string_view text) {
    if (text.find('_') == std::string_view::npos) {
        out += text;
        return;
    }
    std::size_t i = 0;
    while (i < text.size()) {
        const int unit = escapeAt(text, i);
        if (unit < 0) {
            out += text[i++];
            continue;
        }
        i += 7;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            const int low = escapeAt(text, i);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                i += 7;
                appendUtf8(out, 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
                                    (static_cast<char32_t>(low) - 0xDC00));
                continue;
            }
            appendUtf8(out, 0xFFFD); // a high surrogate without its low half
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            appendUtf8(out, 0xFFFD); // a low surrogate on its own
        } else {
            appendUtf8(out, static_cast<char32_t>(unit));
        }
    }
}

namespace {
// Days since 1970-01-01 of a proleptic Gregorian date.
long long daysFromCivil(long long y, unsigned m, unsigned d) {
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}
} // namespace

double serialFromCivil(int year, int month, int day) {
    const long long days =
        daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) - daysFromCivil(1899, 12, 30);
    // Before March 1900 the 1900 system is one day behind the calendar (it counts a 29 February 1900).
    return static_cast<double>(days < 61 ? days - 1 : days);
}

std::string tooManyRowsMessage(const ReadLimits& limits) {
    return "工作表超过 " + std::to_string(limits.maxRows) + " 行，无法导入";
}

void TextBudget::add(std::uint64_t rowIndex, std::uint64_t bytes) {
    m_row += bytes;
    m_total += bytes;
    if (m_row > m_limits.maxRowTextBytes)
        throw WorkbookError("第 " + std::to_string(rowIndex + 1) + " 行的文字超过 " +
                            std::to_string(m_limits.maxRowTextBytes >> 20) + " MB，无法导入");
    if (m_total > m_limits.maxTextBytes)
        throw WorkbookError("工作表的文字合计超过 " + std::to_string(m_limits.maxTextBytes >> 20) + " MB，无法导入");
}

} // namespace detail

} // namespace orvessa::excel
