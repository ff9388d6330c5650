// .xlsx/.xlsm: the zip's parts streamed through expat, one row of the chosen sheet at a time.

#include "core/excel/WorkbookReaders.h"
#include "core/platform/Platform.h"

#include <expat.h>
#include <minizip/unzip.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvessa::excel::detail {

namespace {

// Reads one worksheet out of a zipped workbook and hands its rows to a sink while the sheet is
// still being inflated. readXlsx follows the package's relationships to the workbook part, then to
// the styles and shared strings, and takes the sheet last, because a cell is resolved against both
// tables the moment it closes. ZipArchive inflates an entry in chunks, XmlStream pushes them
// through expat, and an XmlPart subclass picks what it needs from the element callbacks. One
// inflate budget is shared by the entries read. A WorkbookError can still surface after the sink
// has received rows.
constexpr std::size_t kChunk = std::size_t{64} * 1024;
constexpr std::uint32_t kMaxColumns = 16384; // XFD

[[noreturn]] void damaged(const std::string& what) {
    throw WorkbookError("工作簿已损坏: " + what);
}

// ------------------------------------------------------------------------------------------------- zip access

// minizip's file functions over a byte range in memory.
struct MemoryStream {
    // A view only: the caller's buffer must outlive the archive that reads from it.
    std::string_view bytes;
    // Stays within 0..bytes.size(): memRead advances by no more than what is left, and memSeek
    // refuses a target past the end.
    std::uint64_t pos = 0;
};

// opaque is the address of the archive's MemoryStream. Returning it makes it the stream handle
// that minizip passes to the other callbacks, so nothing is allocated here and memClose has
// nothing to free.
voidpf memOpen(voidpf opaque, const void*, int) {
    return opaque;
}
uLong memRead(voidpf, voidpf stream, void* buf, uLong size) {
    auto* s = static_cast<MemoryStream*>(stream);
    const std::uint64_t left = s->pos < s->bytes.size() ? s->bytes.size() - s->pos : 0;
    // A short count tells minizip that the data has ended. At position 90 of 100 bytes, a request
    // for 64 copies 10 and returns 10.
    const uLong n = static_cast<uLong>(std::min<std::uint64_t>(left, size));
    std::memcpy(buf, s->bytes.data() + s->pos, n);
    s->pos += n;
    return n;
}
uLong memWrite(voidpf, voidpf, const void*, uLong) {
    return 0;
}
ZPOS64_T memTell(voidpf, voidpf stream) {
    return static_cast<MemoryStream*>(stream)->pos;
}
long memSeek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
    auto* s = static_cast<MemoryStream*>(stream);
    std::uint64_t base = 0;
    switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET:
        base = 0;
        break;
    case ZLIB_FILEFUNC_SEEK_CUR:
        base = s->pos;
        break;
    case ZLIB_FILEFUNC_SEEK_END:
        base = s->bytes.size();
        break;
    default:
        return -1;
    }
    // The offset is tested alone first so that the sum cannot wrap. With 100 bytes and position
    // 10, an offset of 2^64-1 would add up to 9 and pass the second test by itself.
    if (offset > s->bytes.size() || base + offset > s->bytes.size()) return -1;
    s->pos = base + offset;
    return 0;
}
int memClose(voidpf, voidpf) {
    return 0;
}
int memError(voidpf, voidpf) {
    return 0;
}

struct UnzCloser {
    void operator()(void* zip) const { unzClose(zip); }
};

// Owns the minizip handle, which has a single current entry. So read must not be called again from
// inside its own onChunk, and parts are read one after the other. With the in-memory variant
// minizip also holds the address of m_memory, so the object has to stay where it was built.
class ZipArchive {
public:
    // A non-null path wins and bytes is then not read; a null path selects bytes. Construction
    // fails with WorkbookError when the zip directory cannot be opened or when its declared sizes
    // already break the limit.
    ZipArchive(const std::filesystem::path* path, std::string_view bytes, const ReadLimits& limits)
        : m_memory{bytes}, m_budget(limits.maxInflatedBytes), m_limit(limits.maxInflatedBytes) {
        if (path) {
            zlib_filefunc64_def files{};
            platform::fillZipFileFunctions(files);
            // minizip takes the path as an untyped pointer and passes it through to the open
            // callback. The characters are those of std::filesystem::path, which are wide on
            // Windows, so the callback from fillZipFileFunctions has to expect that type.
            m_zip.reset(unzOpen2_64(path->c_str(), &files));
        } else {
            zlib_filefunc64_def functions{};
            functions.zopen64_file = memOpen;
            functions.zread_file = memRead;
            functions.zwrite_file = memWrite;
            functions.ztell64_file = memTell;
            functions.zseek64_file = memSeek;
            functions.zclose_file = memClose;
            functions.zerror_file = memError;
            functions.opaque = &m_memory;
            // The name is a placeholder, since memOpen ignores it.
            m_zip.reset(unzOpen2_64("memory", &functions));
        }
        if (!m_zip) damaged("不是完整的 zip 文件");
        checkDeclaredSizes();
    }

    bool has(const std::string& name) { return unzLocateFile(m_zip.get(), name.c_str(), 2) == UNZ_OK; }

    /// Streams one entry's inflated bytes to onChunk (which returns false to stop early). False when absent.
    template <typename F> bool read(const std::string& name, F&& onChunk) {
        // The 2 asks minizip for a comparison that ignores case, so a relationship that spells
        // "xl/Workbook.xml" still finds "xl/workbook.xml".
        if (unzLocateFile(m_zip.get(), name.c_str(), 2) != UNZ_OK) return false;
        if (unzOpenCurrentFile(m_zip.get()) != UNZ_OK) damaged("无法解压 " + name);
        std::vector<char> buffer(kChunk);
        bool stopped = false;
        for (;;) {
            const int n = unzReadCurrentFile(m_zip.get(), buffer.data(), static_cast<unsigned>(buffer.size()));
            if (n < 0) {
                unzCloseCurrentFile(m_zip.get());
                damaged("无法解压 " + name);
            }
            if (n == 0) break;
            // The declared sizes were checked at construction, but they are only what the archive
            // claims. This counts the bytes that really come out, before the chunk is passed on,
            // and the budget is not refilled between entries.
            if (static_cast<std::uint64_t>(n) > m_budget) {
                unzCloseCurrentFile(m_zip.get());
                throw WorkbookError(tooLarge());
            }
            m_budget -= static_cast<std::uint64_t>(n);
            if (!onChunk(std::string_view(buffer.data(), static_cast<std::size_t>(n)), false)) {
                stopped = true;
                break;
            }
        }
        // minizip reports a checksum mismatch only on close, and only once the entry was read to
        // its end. That is why the result matters solely when the consumer did not stop early.
        const int closed = unzCloseCurrentFile(m_zip.get());
        if (!stopped) {
            if (closed == UNZ_CRCERROR) damaged(name + " 校验失败");
            // An empty final chunk tells the consumer that the entry is complete. For expat this
            // is what exposes a document that breaks off in the middle.
            onChunk(std::string_view(), true);
        }
        return true;
    }

private:
    std::string tooLarge() const {
        return "工作簿解压后超过 " + std::to_string(m_limit >> 20) + " MB，文件可能是压缩炸弹，无法导入";
    }

    // The central directory tells every entry's inflated size before anything is inflated.
    void checkDeclaredSizes() {
        std::uint64_t total = 0;
        int rc = unzGoToFirstFile(m_zip.get());
        while (rc == UNZ_OK) {
            unz_file_info64 info{};
            if (unzGetCurrentFileInfo64(m_zip.get(), &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK)
                damaged("目录无法读取");
            total += info.uncompressed_size;
            // The second test catches a sum that wraps. With a limit of 100 and a total of 60, an
            // entry declaring 2^64-10 bytes brings the total to 50, which passes the first test,
            // while its own size fails the second.
            if (total > m_limit || info.uncompressed_size > m_limit) throw WorkbookError(tooLarge());
            rc = unzGoToNextFile(m_zip.get());
        }
        // The walk has to finish with the end-of-list code. Another code means the directory broke
        // off, and the total would then cover only part of the entries.
        if (rc != UNZ_END_OF_LIST_OF_FILE) damaged("目录无法读取");
    }

    // Declared before m_zip, so it is destroyed after it and still exists when unzClose runs.
    MemoryStream m_memory;
    std::unique_ptr<void, UnzCloser> m_zip;
    // Bytes that may still be inflated. m_limit keeps the starting value for the error message.
    std::uint64_t m_budget;
    std::uint64_t m_limit;
};

// ------------------------------------------------------------------------------------------------- XML streaming

std::string_view localName(const XML_Char* name) {
    std::string_view n(name);
    const auto colon = n.rfind(':');
    return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// expat passes names and values alternately and ends the array with a null pointer. The result
// points into expat's memory and is valid only during the start callback, so a handler copies what
// it wants to keep.
const XML_Char* attribute(const XML_Char** attrs, std::string_view local) {
    for (int i = 0; attrs[i]; i += 2)
        if (localName(attrs[i]) == local) return attrs[i + 1];
    return nullptr;
}

// One part's handlers. Exceptions never cross expat's C frames: they are kept and thrown after the parse.
class XmlPart {
public:
    virtual ~XmlPart() = default;
    virtual void start(std::string_view name, const XML_Char** attrs) = 0;
    virtual void end(std::string_view name) = 0;
    virtual void text(std::string_view) {}
    bool stopRequested = false; // a sink asked to stop
};

struct ParserFree {
    void operator()(XML_Parser parser) const { XML_ParserFree(parser); }
};

// Connects one XmlPart to one expat parser. expat holds this object's address as user data, so it
// must not move while parsing, and the part must outlive it.
class XmlStream {
public:
    explicit XmlStream(XmlPart& part) : m_part(part), m_parser(XML_ParserCreate(nullptr)) {
        if (!m_parser) throw std::bad_alloc();
        XML_SetUserData(m_parser.get(), this);
        XML_SetElementHandler(m_parser.get(), onStart, onEnd);
        XML_SetCharacterDataHandler(m_parser.get(), onText);
        // No document type: no entity expansion to abuse.
        XML_SetStartDoctypeDeclHandler(m_parser.get(), onDoctype);
    }

    /// Feeds a chunk; false once the part asked to stop.
    bool feed(std::string_view chunk, bool last, const std::string& name) {
        const auto status =
            XML_Parse(m_parser.get(), chunk.data(), static_cast<int>(chunk.size()), last ? XML_TRUE : XML_FALSE);
        // The order of the checks matters. Stopping the parser makes XML_Parse report an error as
        // well, so the kept exception and a requested stop must be looked at first; otherwise both
        // would turn into a message about a damaged file.
        if (m_error) std::rethrow_exception(m_error);
        if (m_part.stopRequested) return false;
        if (status != XML_STATUS_OK)
            damaged(name + " 第 " + std::to_string(XML_GetCurrentLineNumber(m_parser.get())) +
                    " 行: " + XML_ErrorString(XML_GetErrorCode(m_parser.get())));
        return true;
    }

private:
    template <typename F> static void guarded(void* data, F&& f) {
        auto* self = static_cast<XmlStream*>(data);
        // expat may deliver a few more callbacks after XML_StopParser, such as the end of an empty
        // element. They are dropped here so that the part sees nothing after its failure or stop.
        if (self->m_error || self->m_part.stopRequested) return;
        try {
            f(*self);
        } catch (...) {
            self->m_error = std::current_exception();
        }
        // XML_FALSE makes the stop final, not a pause to resume from.
        if (self->m_error || self->m_part.stopRequested) XML_StopParser(self->m_parser.get(), XML_FALSE);
    }
    static void XMLCALL onStart(void* data, const XML_Char* name, const XML_Char** attrs) {
        guarded(data, [&](XmlStream& s) { s.m_part.start(localName(name), attrs); });
    }
    static void XMLCALL onEnd(void* data, const XML_Char* name) {
        guarded(data, [&](XmlStream& s) { s.m_part.end(localName(name)); });
    }
    static void XMLCALL onText(void* data, const XML_Char* text, int length) {
        guarded(data, [&](XmlStream& s) { s.m_part.text(std::string_view(text, static_cast<std::size_t>(length))); });
    }
    static void XMLCALL onDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
        guarded(data, [](XmlStream&) { damaged("含有文档类型声明"); });
    }

    XmlPart& m_part;
    std::unique_ptr<XML_ParserStruct, ParserFree> m_parser;
    std::exception_ptr m_error;
};

/// Parses one zip entry with part; false when the entry is absent.
bool parsePart(ZipArchive& zip, const std::string& name, XmlPart& part) {
    XmlStream stream(part);
    return zip.read(name, [&](std::string_view chunk, bool last) { return stream.feed(chunk, last, name); });
}

// ------------------------------------------------------------------------------------------------- package parts

std::string folderOf(const std::string& part) {
    const auto slash = part.rfind('/');
    return slash == std::string::npos ? std::string() : part.substr(0, slash + 1);
}

// A relationship's target as a zip entry name: relative to the source part's folder unless absolute.
std::string resolveTarget(const std::string& folder, std::string_view target) {
    // From folder "xl/", the target "worksheets/sheet1.xml" becomes "xl/worksheets/sheet1.xml",
    // "../docProps/app.xml" becomes "docProps/app.xml", and "/xl/styles.xml" drops the slash
    // because zip entry names have none in front.
    std::string joined = target.starts_with('/') ? std::string(target.substr(1)) : folder + std::string(target);
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= joined.size()) {
        auto slash = joined.find('/', start);
        if (slash == std::string::npos) slash = joined.size();
        const std::string piece = joined.substr(start, slash - start);
        if (piece == "..") {
            // A ".." at the root is ignored, so the result cannot climb above the archive.
            if (!parts.empty()) parts.pop_back();
        } else if (!piece.empty() && piece != ".") {
            parts.push_back(piece);
        }
        start = slash + 1;
    }
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += '/';
        out += p;
    }
    return out;
}

// "xl/workbook.xml" gives "xl/_rels/workbook.xml.rels", the place where the package format keeps
// the relationships of a part.
std::string relsOf(const std::string& part) {
    const std::string folder = folderOf(part);
    return folder + "_rels/" + part.substr(folder.size()) + ".rels";
}

struct Relationship {
    std::string type;
    std::string target;
};

class RelsPart : public XmlPart {
public:
    std::map<std::string, Relationship> byId;
    void start(std::string_view name, const XML_Char** attrs) override {
        if (name != "Relationship") return;
        const char* id = attribute(attrs, "Id");
        const char* target = attribute(attrs, "Target");
        const char* type = attribute(attrs, "Type");
        const char* mode = attribute(attrs, "TargetMode");
        // An external target is a location outside the package, so it has no zip entry to resolve
        // to.
        if (!id || !target || (mode && std::string_view(mode) == "External")) return;
        // emplace keeps the first relationship when an id is repeated.
        byId.emplace(id, Relationship{type ? type : "", target});
    }
    void end(std::string_view) override {}
    // Only the end of the type is compared, because the transitional and strict variants of the
    // format use different base addresses before the same last segment. The pointer refers into
    // byId and lives as long as this part.
    const Relationship* ofType(std::string_view suffix) const {
        for (const auto& [id, rel] : byId)
            if (rel.type.ends_with(suffix)) return &rel;
        return nullptr;
    }
};

// The sheet to read: the one named `wanted`, or the first when that is empty.
class WorkbookPart : public XmlPart {
public:
    explicit WorkbookPart(std::string_view wanted) : m_wanted(wanted) {}
    bool found = false;
    std::optional<std::string> sheetId; // its relationship; none means a sheet without rows
    bool date1904 = false;
    void start(std::string_view name, const XML_Char** attrs) override {
        if (name == "workbookPr") {
            const char* v = attribute(attrs, "date1904");
            date1904 = v && (std::string_view(v) == "1" || std::string_view(v) == "true");
        } else if (name == "sheet" && !found) {
            const char* sheetName = attribute(attrs, "name");
            // The name has to match exactly, including case. When two sheets match, the first one
            // wins, because found blocks the later ones.
            if (!m_wanted.empty() && (!sheetName || m_wanted != sheetName)) return;
            found = true;
            // Matches the prefixed "r:id", since attribute compares without the prefix. The
            // sheet's own "sheetId" attribute is a different name and is not picked up.
            if (const char* id = attribute(attrs, "id")) sheetId = id;
        }
    }
    void end(std::string_view) override {}

private:
    std::string_view m_wanted;
};

// Built-in formats are referred to by id alone, without a format code in the styles part, so the
// id ranges have to decide.
bool isBuiltInDateFormat(unsigned id) {
    return (id >= 14 && id <= 22) || (id >= 27 && id <= 36) || (id >= 45 && id <= 47) || (id >= 50 && id <= 58);
}

// A format code shows a date or time when it has y, m, d, h or s outside quotes, brackets and escapes
// ([h] and [mm] elapsed-time codes count; [Red] or [$-804] do not).
bool isDateFormatCode(std::string_view code) {
    bool inQuote = false;
    for (std::size_t i = 0; i < code.size(); ++i) {
        const char c = code[i];
        if (inQuote) {
            if (c == '"') inQuote = false;
            continue;
        }
        switch (c) {
        case '"':
            inQuote = true;
            break;
        case '\\':
        case '_':
        case '*':
            // These three each take the next character as a literal, a width or a fill, so in
            // "0_d" the d says nothing about dates.
            ++i;
            break;
        case '[': {
            const auto close = code.find(']', i);
            if (close == std::string_view::npos) return false;
            const std::string_view inside = code.substr(i + 1, close - i - 1);
            // The empty test is needed because all_of is true for an empty range, which would make
            // "[]" a time code.
            if (!inside.empty() && std::all_of(inside.begin(), inside.end(), [](char k) {
                    return k == 'h' || k == 'H' || k == 'm' || k == 'M' || k == 's' || k == 'S';
                }))
                return true;
            i = close;
            break;
        }
        case 'y':
        case 'Y':
        case 'm':
        case 'M':
        case 'd':
        case 'D':
        case 'h':
        case 'H':
        case 's':
        case 'S':
            return true;
        case ';':
            return false; // only the first section decides
        default:
            break;
        }
    }
    return false;
}

// Collects the custom formats and the cell formats while parsing and joins them in resolve, so
// their order in the part does not matter. xfIsDate is empty until resolve has run, which must
// happen once, after the parse.
class StylesPart : public XmlPart {
public:
    std::vector<bool> xfIsDate;
    void start(std::string_view name, const XML_Char** attrs) override {
        if (name == "numFmt") {
            const char* id = attribute(attrs, "numFmtId");
            const char* code = attribute(attrs, "formatCode");
            if (id && code) m_custom[std::strtoul(id, nullptr, 10)] = isDateFormatCode(code);
        } else if (name == "cellXfs") {
            // xf elements occur in other lists too, such as cellStyleXfs. A cell's style number
            // indexes cellXfs alone, so counting an xf from elsewhere would shift every later
            // format.
            m_inCellXfs = true;
        } else if (name == "xf" && m_inCellXfs) {
            const char* id = attribute(attrs, "numFmtId");
            m_xfFormats.push_back(id ? static_cast<unsigned>(std::strtoul(id, nullptr, 10)) : 0);
        }
    }
    void end(std::string_view name) override {
        if (name == "cellXfs") m_inCellXfs = false;
    }
    void resolve() {
        xfIsDate.reserve(m_xfFormats.size());
        for (unsigned id : m_xfFormats) {
            const auto custom = m_custom.find(id);
            // A code defined in the file overrides the built-in meaning of its id: if id 14 is
            // redefined as "0.00", its cells are plain numbers.
            xfIsDate.push_back(custom != m_custom.end() ? custom->second : isBuiltInDateFormat(id));
        }
    }

private:
    std::map<unsigned long, bool> m_custom;
    std::vector<unsigned> m_xfFormats;
    bool m_inCellXfs = false;
};

// The shared strings, flat: one buffer and the end offset of each string.
class SharedStringsPart : public XmlPart {
public:
    explicit SharedStringsPart(const ReadLimits& limits) : m_limits(limits) {}
    void start(std::string_view name, const XML_Char**) override {
        if (name == "si") {
            m_inItem = true;
            m_raw.clear();
        } else if (name == "t" && m_inItem && m_phoneticDepth == 0) {
            m_inText = true;
        } else if (name == "rPh") {
            ++m_phoneticDepth;
        }
    }
    void end(std::string_view name) override {
        if (name == "t") {
            m_inText = false;
        } else if (name == "rPh") {
            if (m_phoneticDepth > 0) --m_phoneticDepth;
        } else if (name == "si" && m_inItem) {
            m_inItem = false;
            if (m_ends.size() >= m_limits.maxSharedStrings)
                throw WorkbookError("工作簿的共享字符串超过 " + std::to_string(m_limits.maxSharedStrings) +
                                    " 个，无法导入");
            // Unescaping waits until the item closes. An item can consist of several formatted
            // runs, and expat may deliver one text in pieces, so an escape could be cut in two if
            // pieces were converted as they come.
            appendUnescaped(m_buffer, m_raw);
            if (m_buffer.size() > m_limits.maxSharedStringBytes)
                throw WorkbookError("工作簿的共享字符串超过 " + std::to_string(m_limits.maxSharedStringBytes >> 20) +
                                    " MB，无法导入");
            m_ends.push_back(m_buffer.size());
        }
    }
    void text(std::string_view t) override {
        if (m_inText) m_raw += t;
    }
    // With end offsets 3, 3 and 8, string 0 is bytes 0 to 3, string 1 is empty and string 2 is
    // bytes 3 to 8. The view points into m_buffer, so it may be used only once the whole part is
    // parsed and the buffer no longer grows.
    std::optional<std::string_view> at(std::uint64_t index) const {
        if (index >= m_ends.size()) return std::nullopt;
        const std::uint64_t begin = index == 0 ? 0 : m_ends[index - 1];
        return std::string_view(m_buffer).substr(begin, m_ends[index] - begin);
    }

private:
    const ReadLimits& m_limits;
    std::string m_buffer;
    std::vector<std::uint64_t> m_ends;
    std::string m_raw;
    bool m_inItem = false;
    bool m_inText = false;
    int m_phoneticDepth = 0;
};

// ------------------------------------------------------------------------------------------------- the sheet

// "AB12" → column 27 (0-based), row 11 (0-based); either part may be absent.
struct CellRef {
    std::optional<std::uint32_t> column;
    std::optional<std::uint64_t> row;
};

CellRef parseRef(std::string_view ref) {
    CellRef out;
    std::size_t i = 0;
    std::uint64_t col = 0;
    while (i < ref.size() && ((ref[i] >= 'A' && ref[i] <= 'Z') || (ref[i] >= 'a' && ref[i] <= 'z'))) {
        // Letters are digits from 1 to 26 in base 26, with no zero. "AB" gives 1, then 1 * 26 + 2
        // = 28, which is column 27 after subtracting one.
        col = col * 26 + static_cast<std::uint64_t>((ref[i] | 0x20) - 'a' + 1);
        // Testing inside the loop stops a long run of letters before the number can overflow.
        // "XFD" gives exactly 16384 and passes; "XFE" is refused.
        if (col > kMaxColumns) damaged("单元格位置 " + std::string(ref.substr(0, 20)) + " 超出范围");
        ++i;
    }
    if (i > 0) out.column = static_cast<std::uint32_t>(col - 1);
    if (i < ref.size() && ref[i] == '$') ++i;
    std::uint64_t row = 0;
    std::size_t digits = 0;
    for (; i < ref.size() && ref[i] >= '0' && ref[i] <= '9'; ++i, ++digits) {
        row = row * 10 + static_cast<std::uint64_t>(ref[i] - '0');
        // Ends the scan of an endless digit string before the value overflows. What remains is far
        // above the 1048576 rows of a sheet.
        if (row > (1ull << 40)) break;
    }
    // Rows count from 1 in the file, so a 0 is treated as no row at all instead of wrapping when
    // one is subtracted.
    if (digits > 0 && row > 0) out.row = row - 1;
    return out;
}

bool isJsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// JavaScript's parseFloat over a cell's <v> text.
double parseNumber(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && isJsSpace(text[i]))
        ++i;
    text.remove_prefix(i);
    bool negative = false;
    // The sign is taken off by hand because from_chars does not accept a leading plus.
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.starts_with("Infinity"))
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    // from_chars would also read "inf" and "nan", which parseFloat does not, so the text must
    // begin with a digit or a point here. A second sign is turned away too.
    if (text.empty() || !(std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '.'))
        return std::numeric_limits<double>::quiet_NaN();
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc::result_out_of_range) {
        // from_chars leaves value alone here; parseFloat gives 0 or Infinity.
        const auto e = std::find_if(text.begin(), text.end(), [](char c) { return c == 'e' || c == 'E'; });
        // The sign of the exponent tells the two cases apart: "1e-400" becomes 0 and "1e400"
        // becomes Infinity.
        value = (e != text.end() && e + 1 != text.end() && e[1] == '-') ? 0.0 : std::numeric_limits<double>::infinity();
    } else if (ec != std::errc()) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    (void)end;
    return negative ? -value : value;
}

// "B5" for column 1 of row 4 (both 0-based).
std::string cellName(std::uint32_t column, std::uint64_t row) {
    std::string letters;
    for (std::uint64_t c = std::uint64_t{column} + 1; c > 0; c = (c - 1) / 26)
        letters.insert(letters.begin(), static_cast<char>('A' + (c - 1) % 26));
    return letters + std::to_string(row + 1);
}

// month must be 1 to 12, since it indexes the table. 1900 is no leap year because it divides by
// 100 but not by 400, while 2000 is one.
int daysInMonth(int year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

// An ISO 8601 date ("2024-01-05" or "2024-01-05T18:00:00") as a serial day number; nothing for a date or time
// the calendar does not have.
std::optional<double> parseIsoDate(std::string_view text) {
    int y = 0, m = 0, d = 0, hh = 0, mm = 0, ss = 0;
    auto number = [&](std::size_t at, std::size_t len, int& out) {
        if (at + len > text.size()) return false;
        const auto [p, ec] = std::from_chars(text.data() + at, text.data() + at + len, out);
        return ec == std::errc() && p == text.data() + at + len;
    };
    // The length is tested before the separators are indexed, and the month range before
    // daysInMonth uses it.
    if (!number(0, 4, y) || text.size() < 10 || text[4] != '-' || !number(5, 2, m) || text[7] != '-' ||
        !number(8, 2, d) || m < 1 || m > 12 || d < 1 || d > daysInMonth(y, m))
        return std::nullopt;
    if (text.size() >= 19 && (text[10] == 'T' || text[10] == ' ')) {
        if (!number(11, 2, hh) || !number(14, 2, mm) || !number(17, 2, ss) || hh > 23 || mm > 59 || ss > 59)
            return std::nullopt;
    }
    // 18:00:00 adds 64800 / 86400 = 0.75 of a day. Text after the seconds, such as a fraction, is
    // not read.
    return serialFromCivil(y, m, d) + (hh * 3600 + mm * 60 + ss) / 86400.0;
}

// Builds one row at a time: startRow resets it, each closing cell appends to it, and endRow orders
// it and passes it to the sink. The strings, styles, sink and limits are held by reference and
// must outlive the parse.
class SheetPart : public XmlPart {
public:
    SheetPart(const SharedStringsPart& strings, const std::vector<bool>& xfIsDate, bool date1904, const RowSink& sink,
              const ReadLimits& limits)
        : m_strings(strings), m_xfIsDate(xfIsDate), m_date1904(date1904), m_sink(sink), m_limits(limits),
          m_budget(limits) {}

    void start(std::string_view name, const XML_Char** attrs) override {
        if (name == "c") {
            startCell(attrs);
        } else if (name == "v" && m_inCell) {
            m_inValue = true;
            m_hasValue = true;
        } else if (name == "is" && m_inCell) {
            m_inInline = true;
            m_hasInline = true;
        } else if (name == "t" && m_inInline && m_phoneticDepth == 0) {
            m_inValue = true;
        } else if (name == "rPh") {
            ++m_phoneticDepth;
        } else if (name == "row") {
            startRow(attrs);
        } else if (name == "dimension") {
            checkDimension(attrs);
        }
    }

    void end(std::string_view name) override {
        if (name == "v" || name == "t") {
            m_inValue = false;
        } else if (name == "rPh") {
            if (m_phoneticDepth > 0) --m_phoneticDepth;
        } else if (name == "is") {
            m_inInline = false;
        } else if (name == "c" && m_inCell) {
            endCell();
        } else if (name == "row" && m_inRow) {
            endRow();
        }
    }

    void text(std::string_view t) override {
        if (m_inValue) m_value += t;
    }

private:
    void checkDimension(const XML_Char** attrs) {
        const char* ref = attribute(attrs, "ref");
        if (!ref) return;
        std::string_view r(ref);
        const auto colon = r.find(':');
        const CellRef first = parseRef(r.substr(0, colon));
        const CellRef last = colon == std::string_view::npos ? first : parseRef(r.substr(colon + 1));
        // "A1:C10" spans 9 - 0 + 1 = 10 rows. This refuses an oversized sheet early from its
        // declared range; startRow still counts the real rows, since the declaration is optional.
        if (first.row && last.row && *last.row >= *first.row && *last.row - *first.row + 1 > m_limits.maxRows)
            throw WorkbookError(tooManyRowsMessage(m_limits));
    }

    void startRow(const XML_Char** attrs) {
        m_inRow = true;
        m_row.cells.clear();
        m_nextColumn = 0;
        // A row without a usable number follows the one before it: after r="5", which is index 4,
        // it gets index 5.
        std::uint64_t index = m_rowsSeen == 0 ? 0 : std::uint64_t{m_row.index} + 1;
        if (const char* r = attribute(attrs, "r")) {
            std::uint64_t n = 0;
            const auto [p, ec] = std::from_chars(r, r + std::strlen(r), n);
            if (ec == std::errc() && n > 0) index = n - 1;
        }
        // Two separate limits: the index bounds how far down a row may lie, and the count bounds a
        // file that repeats the same row number. The first one also has to hold before the index
        // is narrowed below.
        if (index >= m_limits.maxRows || ++m_rowsSeen > m_limits.maxRows)
            throw WorkbookError(tooManyRowsMessage(m_limits));
        m_row.index = static_cast<std::uint32_t>(index);
        m_budget.endRow();
    }

    void endRow() {
        m_inRow = false;
        // A row without kept cells is not reported, so the sink sees a gap in the indexes instead
        // of an empty row.
        if (m_row.cells.empty()) return;
        auto byColumn = [](const Cell& a, const Cell& b) { return a.column < b.column; };
        if (!std::is_sorted(m_row.cells.begin(), m_row.cells.end(), byColumn)) {
            // The sort must be stable: cells of the same column stay in file order, which the
            // removal below needs to keep the last one.
            std::stable_sort(m_row.cells.begin(), m_row.cells.end(), byColumn);
        }
        // A column written twice keeps its last cell.
        std::size_t kept = 0;
        for (std::size_t i = 0; i < m_row.cells.size(); ++i) {
            // Columns 0, 1, 1, 3 pass as follows: the first 1 is skipped, the second moves to slot
            // 1, the 3 moves to slot 2, and three cells remain.
            if (i + 1 < m_row.cells.size() && m_row.cells[i + 1].column == m_row.cells[i].column) continue;
            // The test avoids moving a cell onto itself, which could leave its text empty.
            if (kept != i) m_row.cells[kept] = std::move(m_row.cells[i]);
            ++kept;
        }
        m_row.cells.resize(kept);
        // m_row is refilled for the next row. A false from the sink ends the parse without an
        // error, and readXlsx still returns true.
        if (!m_sink(m_row)) stopRequested = true;
    }

    void startCell(const XML_Char** attrs) {
        if (!m_inRow) return; // a cell outside any row is not part of the sheet's data
        m_inCell = true;
        m_hasValue = m_hasInline = false;
        m_value.clear();
        // A cell without a reference goes right after the previous one: after "C1", column 2, it
        // lands in column 3.
        m_column = m_nextColumn;
        if (const char* r = attribute(attrs, "r")) {
            const CellRef ref = parseRef(r);
            if (ref.column) m_column = *ref.column;
        }
        // parseRef bounds explicit references, so this guards the counted ones, such as a cell
        // without a reference after XFD.
        if (m_column >= kMaxColumns) damaged("单元格超出最后一列");
        m_nextColumn = m_column + 1;
        const char* t = attribute(attrs, "t");
        m_type = t ? t : "n";
        m_style = 0;
        if (const char* s = attribute(attrs, "s")) m_style = std::strtoul(s, nullptr, 10);
    }

    // Returning without a push leaves the column empty in the row. m_nextColumn was already
    // advanced in startCell, so the cells that follow keep their places.
    void endCell() {
        m_inCell = false;
        Cell cell;
        cell.column = m_column;
        if (m_type == "n") {
            if (!m_hasValue) return;
            cell.kind = CellKind::Number;
            cell.number = parseNumber(m_value);
            // A style number beyond the table, or a workbook without styles, leaves the cell a
            // plain number.
            cell.isDate = m_style < m_xfIsDate.size() && m_xfIsDate[m_style];
            // 1904-system dates become 1900-system serials, the numbers every date rule here expects.
            if (cell.isDate && m_date1904) cell.number += 1462;
        } else if (m_type == "s") {
            if (!m_hasValue) return;
            std::uint64_t index = 0;
            const char* end = m_value.data() + m_value.size();
            const auto [p, ec] = std::from_chars(m_value.data(), end, index);
            // The whole text has to be a number, so "12x" is refused instead of being read as
            // string 12.
            const auto text = ec == std::errc() && p == end ? m_strings.at(index) : std::nullopt;
            // An empty cell here would hide a value the workbook lost.
            if (!text)
                damaged("单元格 " + cellName(m_column, m_row.index) + " 引用的共享字符串 " + m_value.substr(0, 20) +
                        " 不存在");
            // The text is charged for every cell that refers to it, because each cell gets its own
            // copy. One long shared string used by many cells would otherwise grow far beyond the
            // size of the strings part.
            m_budget.add(m_row.index, text->size());
            cell.kind = CellKind::Text;
            cell.text = *text;
        } else if (m_type == "str") {
            cell.kind = CellKind::Text; // a formula's cached text; no <v> means the empty text
            m_budget.add(m_row.index, m_value.size());
            appendUnescaped(cell.text, m_value);
        } else if (m_type == "inlineStr") {
            if (!m_hasInline) return;
            cell.kind = CellKind::Text;
            m_budget.add(m_row.index, m_value.size());
            appendUnescaped(cell.text, m_value);
        } else if (m_type == "b") {
            if (!m_hasValue) return;
            cell.kind = CellKind::Boolean;
            cell.boolean = m_value == "1" || m_value == "true" || m_value == "TRUE";
        } else if (m_type == "e") {
            cell.kind = CellKind::Error;
            cell.text = m_value;
        } else if (m_type == "d") {
            if (!m_hasValue) return;
            if (const auto serial = parseIsoDate(m_value)) {
                cell.kind = CellKind::Number;
                cell.number = *serial;
                cell.isDate = true;
            } else {
                // A date the calendar lacks (2024-02-30) stays the text it was, never a neighbouring day.
                m_budget.add(m_row.index, m_value.size());
                cell.kind = CellKind::Text;
                cell.text = m_value;
            }
        } else {
            return;
        }
        // More cells than a row has columns can only be one column written over and over.
        if (m_row.cells.size() >= kMaxColumns) damaged("第 " + std::to_string(m_row.index + 1) + " 行的单元格过多");
        m_row.cells.push_back(std::move(cell));
    }

    const SharedStringsPart& m_strings;
    const std::vector<bool>& m_xfIsDate;
    bool m_date1904;
    const RowSink& m_sink;
    const ReadLimits& m_limits;
    TextBudget m_budget;

    Row m_row;
    std::uint64_t m_rowsSeen = 0;
    bool m_inRow = false;
    bool m_inCell = false;
    bool m_inValue = false;
    bool m_inInline = false;
    bool m_hasValue = false;
    bool m_hasInline = false;
    int m_phoneticDepth = 0;
    std::uint32_t m_column = 0;
    std::uint32_t m_nextColumn = 0;
    std::string m_type;
    unsigned long m_style = 0;
    std::string m_value;
};

} // namespace

// Returns false only when a named sheet does not exist. An empty workbook read without a name, a
// sheet without rows and a sink that stopped early all count as true; damage and exceeded limits
// are thrown.
bool readXlsx(const std::filesystem::path* path, std::string_view bytes, std::string_view sheetName,
              const RowSink& sink, const ReadLimits& limits) {
    ZipArchive zip(path, bytes, limits);

    // The usual location, used when the root relationships are absent or name no office document.
    std::string workbook = "xl/workbook.xml";
    {
        RelsPart root;
        if (parsePart(zip, "_rels/.rels", root))
            if (const auto* office = root.ofType("/officeDocument")) workbook = resolveTarget("", office->target);
    }
    // Checked before parsing, because the binary workbook part is not XML and would otherwise be
    // reported as damaged.
    if (workbook.ends_with(".bin")) throw WorkbookError("不支持 .xlsb 格式的工作簿，请另存为 .xlsx 后再导入");

    WorkbookPart book(sheetName);
    if (!parsePart(zip, workbook, book)) damaged("缺少 " + workbook);
    if (!book.found) return sheetName.empty(); // no sheet at all: the first sheet has no rows
    if (!book.sheetId) return true;

    RelsPart rels;
    // The result is not tested: without this entry the map stays empty and the lookup of the sheet
    // below reports the problem.
    parsePart(zip, relsOf(workbook), rels);
    const std::string folder = folderOf(workbook);
    const auto sheetRel = rels.byId.find(*book.sheetId);
    if (sheetRel == rels.byId.end())
        damaged(sheetName.empty() ? std::string("找不到第一个工作表") : "找不到工作表 " + std::string(sheetName));
    const std::string sheet = resolveTarget(folder, sheetRel->second.target);

    StylesPart styles;
    if (const auto* rel = rels.ofType("/styles")) parsePart(zip, resolveTarget(folder, rel->target), styles);
    // Runs even when there is no styles part; the table is then empty and no numeric cell is
    // marked as a date.
    styles.resolve();

    SharedStringsPart strings(limits);
    // A workbook may have no shared strings. That becomes an error only if a cell refers to one.
    if (const auto* rel = rels.ofType("/sharedStrings")) parsePart(zip, resolveTarget(folder, rel->target), strings);

    SheetPart rows(strings, styles.xfIsDate, book.date1904, sink, limits);
    if (!parsePart(zip, sheet, rows)) damaged("缺少 " + sheet);
    return true;
}

} // namespace orvessa::excel::detail
