// CSV and tab-separated text: UTF-16 by its byte-order mark, UTF-8 when the bytes are valid UTF-8 (or say so with a
// byte-order mark), GB18030 otherwise. Read in chunks, twice, so that a file of any size costs a chunk and a row:
// the first pass decides the encoding and the separator, the second decodes each chunk and splits it into rows.

#include "core/excel/WorkbookReaders.h"
#include "core/text/SystemCharset.h"
#include "core/text/Utf8.h"

#include <algorithm>
#include <limits>
#include <string>

namespace orvessa::excel::detail {

namespace {

constexpr std::uint32_t kMaxColumns = 16384; // a sheet's columns

enum class Encoding { Utf8, Utf16Le, Utf16Be, Gb18030 };

struct TextPlan {
    Encoding encoding = Encoding::Utf8;
    std::size_t markBytes = 0; // the byte-order mark, skipped
    char separator = ',';
};

// As many bytes as there are up to `size`: a source may hand over less than asked before its end.
std::size_t readFully(ByteSource& source, char* out, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const std::size_t n = source.read(out + done, size - done);
        if (n == 0) break;
        done += n;
    }
    return done;
}

// Comma-separated unless the first line has tabs and no comma (text saved with tabs between the columns).
class SeparatorOfFirstLine {
public:
    bool done() const { return m_done; }
    // One character of the first line; false once the line has ended.
    bool see(char32_t c) {
        if (c == '\r' || c == '\n') m_done = true;
        if (c == ',') m_comma = true;
        if (c == '\t') m_tab = true;
        return !m_done;
    }
    char separator() const { return m_tab && !m_comma ? '\t' : ','; }

private:
    bool m_done = false;
    bool m_comma = false;
    bool m_tab = false;
};

[[noreturn]] void notUtf8(std::uint64_t line) {
    throw WorkbookError("第 " + std::to_string(line) + " 行不是 UTF-8 编码，与文件的其余部分不一致，无法导入");
}

// The first pass over text without a UTF-16 mark: NUL bytes (binary data), the first line's separator, and line by
// line (numbered from 1 as an editor shows them) whether a line is ASCII and well-formed UTF-8. A file of mixed
// encodings (a GB18030 line appended to UTF-8 text) is refused rather than guessed line by line: a short GB18030
// line can happen to be valid UTF-8 and would be stored garbled without a word.
class EncodingScan {
public:
    void feed(std::string_view bytes) {
        const std::size_t n = bytes.size();
        std::size_t i = 0;
        // Once the encoding is decided, only a NUL byte can still change the answer.
        while (i < n && !(m_firstBadLine != 0 && m_separator.done())) {
            const auto b = static_cast<unsigned char>(bytes[i]);
            if (m_need == 0 && m_separator.done()) {
                // Most of a file: printable ASCII, which changes nothing but a CR's wait for its LF, and whole
                // well-formed characters (one cut by the chunk's end goes byte by byte).
                if (b >= 0x20 && b < 0x80) {
                    do {
                        ++i;
                    } while (i < n && static_cast<unsigned char>(bytes[i] - 0x20) < 0x60);
                    m_afterCr = false;
                    continue;
                }
                if (b >= 0x80 && m_valid) {
                    const Utf8Sequence sequence = readUtf8Sequence(bytes, i);
                    if (sequence.wellFormed) {
                        m_ascii = false;
                        m_afterCr = false;
                        i += sequence.length;
                        continue;
                    }
                }
            }
            step(b);
            ++i;
        }
        if (!m_nul && i < n) m_nul = bytes.find('\0', i) != std::string_view::npos;
    }

    // @throw WorkbookError for binary data or mixed encodings
    TextPlan finish(bool utf8Mark) {
        endLine();
        if (m_nul) throw WorkbookError(kUnknownFormat);
        TextPlan plan;
        plan.separator = m_separator.separator();
        plan.markBytes = utf8Mark ? 3 : 0;
        if (m_firstBadLine == 0) return plan;
        // The first line that holds more than ASCII shows the file's encoding; a byte-order mark says UTF-8 outright.
        if (utf8Mark || m_firstNonAsciiValid) notUtf8(m_firstBadLine);
        plan.encoding = Encoding::Gb18030;
        return plan;
    }

private:
    void step(unsigned char b) {
        const bool afterCr = m_afterCr;
        m_afterCr = false;
        if (!m_separator.done()) m_separator.see(b);
        if (b >= 0x80) {
            m_ascii = false;
            if (m_valid) sequenceByte(b);
            return;
        }
        if (m_need > 0) lineIsBad(); // a sequence cut short
        if (b == '\n') {
            if (!afterCr) endLine(); // else the end of a CRLF, which ended its line at the CR
        } else if (b == '\r') {
            endLine();
            m_afterCr = true;
        } else if (b == 0) {
            m_nul = true;
        }
    }

    // The bounds of readUtf8Sequence: shortest form, no surrogates, nothing above U+10FFFF.
    void sequenceByte(unsigned char b) {
        if (m_need > 0) {
            if (b < m_lower || b > m_upper) return lineIsBad();
            --m_need;
            m_lower = 0x80;
            m_upper = 0xBF;
            return;
        }
        m_lower = 0x80;
        m_upper = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            m_need = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            m_need = 2;
            if (b == 0xE0) m_lower = 0xA0;
            if (b == 0xED) m_upper = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            m_need = 3;
            if (b == 0xF0) m_lower = 0x90;
            if (b == 0xF4) m_upper = 0x8F;
        } else {
            lineIsBad();
        }
    }

    void lineIsBad() {
        m_valid = false;
        m_need = 0;
    }

    void endLine() {
        if (m_need > 0) lineIsBad();
        if (!m_ascii && !m_sawNonAscii) {
            m_sawNonAscii = true;
            m_firstNonAsciiValid = m_valid;
        }
        if (!m_valid && m_firstBadLine == 0) m_firstBadLine = m_line;
        ++m_line;
        m_ascii = true;
        m_valid = true;
    }

    SeparatorOfFirstLine m_separator;
    std::uint64_t m_line = 1;
    bool m_afterCr = false;
    bool m_ascii = true;
    bool m_valid = true;
    int m_need = 0; // continuation bytes still to come
    unsigned char m_lower = 0x80;
    unsigned char m_upper = 0xBF;
    bool m_nul = false;
    bool m_sawNonAscii = false;
    bool m_firstNonAsciiValid = false;
    std::uint64_t m_firstBadLine = 0; // 0 while every line is well-formed
};

char16_t unitAt(std::string_view bytes, std::size_t at, Encoding encoding) {
    const auto first = static_cast<unsigned char>(bytes[at]);
    const auto second = static_cast<unsigned char>(bytes[at + 1]);
    return static_cast<char16_t>(encoding == Encoding::Utf16Le ? first | (second << 8) : (first << 8) | second);
}

// The first pass decides the encoding and the separator, reading the whole file unless it is UTF-16.
TextPlan planText(ByteSource& source, std::string& chunk) {
    source.rewind();
    char mark[3] = {};
    const std::string_view head(mark, readFully(source, mark, sizeof mark));
    if (head.starts_with("\xFF\xFE") || head.starts_with("\xFE\xFF")) {
        // UTF-16 is full of NUL bytes; only the separator is left to find. ',', '\t', CR and LF are code units of
        // their own, never part of a surrogate pair.
        TextPlan plan;
        plan.encoding = head.starts_with("\xFF\xFE") ? Encoding::Utf16Le : Encoding::Utf16Be;
        plan.markBytes = 2;
        SeparatorOfFirstLine separator;
        std::string pending(head.substr(2));
        while (!separator.done()) {
            const std::size_t n = source.read(chunk.data(), chunk.size());
            if (n == 0) break;
            pending.append(chunk.data(), n);
            std::size_t at = 0;
            for (; at + 1 < pending.size() && separator.see(unitAt(pending, at, plan.encoding)); at += 2) {
            }
            pending.erase(0, at);
        }
        plan.separator = separator.separator();
        return plan;
    }
    const bool utf8Mark = head == "\xEF\xBB\xBF";
    EncodingScan scan;
    if (!utf8Mark) scan.feed(head);
    while (const std::size_t n = source.read(chunk.data(), chunk.size()))
        scan.feed(std::string_view(chunk.data(), n));
    return scan.finish(utf8Mark);
}

// Splits decoded text into rows as it comes, whatever the pieces: a quoted field, a "" or a CRLF may be cut anywhere.
class RowParser {
public:
    RowParser(char separator, const RowSink& sink, const ReadLimits& limits)
        : m_separator(separator), m_sink(sink), m_limits(limits), m_budget(limits),
          m_fieldCap(limits.maxRowTextBytes == std::numeric_limits<std::uint64_t>::max() ? limits.maxRowTextBytes
                                                                                         : limits.maxRowTextBytes + 1) {
    }

    // False once the sink asked to stop.
    bool feed(std::string_view text) {
        std::size_t i = 0;
        const std::size_t n = text.size();
        while (i < n) {
            if (m_state == State::Quoted) {
                std::size_t end = i;
                while (end < n && text[end] != '"' && text[end] != '\r' && text[end] != '\n')
                    ++end;
                if (end > i) {
                    append(text.substr(i, end - i));
                    m_afterCr = false;
                    i = end;
                    continue;
                }
                const char c = text[i++];
                if (c == '"') {
                    m_state = State::QuoteInQuoted;
                    continue;
                }
                // A quoted line break stays in the value and moves the line an editor shows on (once for a CRLF).
                if (c == '\r' || !m_afterCr) ++m_textLine;
                m_afterCr = c == '\r';
                append(std::string_view(&c, 1));
                continue;
            }
            if (m_state == State::QuoteInQuoted) {
                if (text[i] == '"') { // "" stands for one quote
                    append("\"");
                    m_afterCr = false;
                    m_state = State::Quoted;
                    ++i;
                } else {
                    m_state = State::Field; // the closing quote; this character is the field's again
                }
                continue;
            }
            const char c = text[i];
            if (m_skipLf) {
                m_skipLf = false;
                if (c == '\n') {
                    ++i;
                    continue;
                }
            }
            if (c == '"' && m_fieldBytes == 0 && !m_quotedField) {
                m_quotedField = true; // so that an empty "" is still a value
                m_openedOn = m_textLine;
                m_afterCr = false;
                m_state = State::Quoted;
                ++i;
            } else if (c == m_separator) {
                endField();
                ++i;
            } else if (c == '\r' || c == '\n') {
                ++i;
                ++m_textLine;
                m_skipLf = c == '\r';
                if (!endLine()) return false;
            } else {
                std::size_t end = i + 1;
                while (end < n && text[end] != m_separator && text[end] != '\r' && text[end] != '\n')
                    ++end;
                append(text.substr(i, end - i));
                i = end;
            }
        }
        return true;
    }

    // The end of the text.
    void finish() {
        // Otherwise the rest of the file would become one value.
        if (m_state == State::Quoted)
            throw WorkbookError("第 " + std::to_string(m_openedOn) + " 行的引号没有闭合，无法导入");
        if (m_fieldBytes != 0 || m_quotedField || !m_row.cells.empty()) endLine();
    }

private:
    enum class State { Field, Quoted, QuoteInQuoted };

    // A field past the row's cap is only counted: the cap refuses it when it ends, and an unclosed quote
    // further on is still what the user is told.
    void append(std::string_view piece) {
        m_fieldBytes += piece.size();
        if (m_field.size() < m_fieldCap)
            m_field.append(piece.substr(
                0, static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), m_fieldCap - m_field.size()))));
    }

    void endField() {
        if (m_column >= kMaxColumns)
            throw WorkbookError("第 " + std::to_string(m_lines + 1) + " 行超过 16384 列，无法导入");
        if (m_fieldBytes != 0 || m_quotedField) {
            m_budget.add(m_lines, m_fieldBytes);
            Cell cell;
            cell.column = m_column;
            cell.kind = CellKind::Text;
            cell.text = std::move(m_field);
            m_row.cells.push_back(std::move(cell));
        }
        m_field.clear();
        m_fieldBytes = 0;
        m_quotedField = false;
        ++m_column;
    }

    // False once the sink asked to stop.
    bool endLine() {
        endField();
        if (m_lines >= m_limits.maxRows) throw WorkbookError(tooManyRowsMessage(m_limits));
        m_row.index = static_cast<std::uint32_t>(m_lines++);
        m_column = 0;
        m_budget.endRow();
        const bool go = m_row.cells.empty() || m_sink(m_row);
        m_row.cells.clear();
        return go;
    }

    const char m_separator;
    const RowSink& m_sink;
    const ReadLimits& m_limits;
    TextBudget m_budget;
    const std::uint64_t m_fieldCap;

    State m_state = State::Field;
    bool m_skipLf = false;  // a CR ended the line: a LF right after it belongs to it
    bool m_afterCr = false; // in a quoted field, the last character was a CR
    Row m_row;
    std::string m_field;
    std::uint64_t m_fieldBytes = 0;
    bool m_quotedField = false; // the field began with a quote
    std::uint64_t m_lines = 0;
    std::uint64_t m_textLine = 1; // the line an editor shows, which a quoted line break moves on
    std::uint64_t m_openedOn = 0;
    std::uint32_t m_column = 0;
};

// GB18030 decoded piece by piece gives what the whole would give when each piece ends just after a byte below 0x30
// that is not the file's last: such a byte is a character of its own (never the second or a later byte of a
// sequence), so a sequence before it meets it in the piece as it would in the whole, and decoding after it starts
// afresh. Separators, quotes and line breaks are such bytes.
std::size_t gb18030PieceEnd(std::string_view bytes) {
    for (std::size_t i = bytes.size(); i > 0; --i)
        if (static_cast<unsigned char>(bytes[i - 1]) < 0x30) return i;
    return 0;
}

// iconv calls a four-byte sequence (a lead byte, then a digit) cut off by the end of its input before it looks at
// the third byte, which would show it malformed as the whole shows it: a line break after the piece stands for the
// bytes that follow in the file, and comes out as itself at the end.
constexpr std::string_view kGb18030Padding = "\n";

std::string decodeGb18030Piece(std::string_view piece, std::string& padded) {
    padded.assign(piece);
    padded += kGb18030Padding;
    std::string text = decodeWithSystemCharset(padded, "GB18030");
    if (text.ends_with(kGb18030Padding)) text.resize(text.size() - kGb18030Padding.size());
    return text;
}

// A run without such a byte lies inside one field; each byte of it gives at least half a byte of text, so past
// twice the row's cap the field is refused whatever its characters, and the run may be cut anywhere.
std::uint64_t longestGb18030Run(const ReadLimits& limits) {
    const std::uint64_t row = limits.maxRowTextBytes;
    return row > (std::numeric_limits<std::uint64_t>::max() - 8) / 2 ? std::numeric_limits<std::uint64_t>::max()
                                                                     : 2 * row + 8;
}

} // namespace

void readText(ByteSource& source, const RowSink& sink, const ReadLimits& limits, std::size_t chunkBytes) {
    std::string chunk(std::max<std::size_t>(chunkBytes, 1), '\0');
    const TextPlan plan = planText(source, chunk);
    RowParser parser(plan.separator, sink, limits);

    source.rewind();
    char mark[3];
    readFully(source, mark, plan.markBytes);
    std::string pending; // bytes a character of the next chunk may complete
    std::string padded;
    const std::uint64_t longestRun = longestGb18030Run(limits);
    while (const std::size_t n = source.read(chunk.data(), chunk.size())) {
        const std::string_view bytes(chunk.data(), n);
        switch (plan.encoding) {
        case Encoding::Utf8:
            // The parser splits at ASCII bytes only, so a character cut by the chunk's end is joined in the field.
            if (!parser.feed(bytes)) return;
            break;
        case Encoding::Utf16Le:
        case Encoding::Utf16Be: {
            pending.append(bytes);
            std::size_t whole = pending.size() & ~std::size_t{1};
            // A high surrogate waits for the low one after it.
            if (whole >= 2) {
                const char16_t last = unitAt(pending, whole - 2, plan.encoding);
                if (last >= 0xD800 && last <= 0xDBFF) whole -= 2;
            }
            const ByteOrder order = plan.encoding == Encoding::Utf16Le ? ByteOrder::LittleEndian : ByteOrder::BigEndian;
            if (!parser.feed(utf16ToUtf8(std::string_view(pending).substr(0, whole), order))) return;
            pending.erase(0, whole);
            break;
        }
        case Encoding::Gb18030: {
            pending.append(bytes);
            // The last byte stays: the file may end there, and then the whole's end decides its sequence.
            std::size_t end = gb18030PieceEnd(std::string_view(pending).substr(0, pending.size() - 1));
            if (end == 0 && pending.size() > longestRun) end = pending.size();
            if (end == 0) break;
            if (!parser.feed(decodeGb18030Piece(std::string_view(pending).substr(0, end), padded))) return;
            pending.erase(0, end);
            break;
        }
        }
    }
    if (!pending.empty()) {
        std::string last;
        if (plan.encoding == Encoding::Gb18030) {
            last = decodeWithSystemCharset(pending, "GB18030");
        } else {
            last = utf16ToUtf8(pending,
                               plan.encoding == Encoding::Utf16Le ? ByteOrder::LittleEndian : ByteOrder::BigEndian);
            if (pending.size() % 2 != 0) last += kReplacementCharacter; // a lone last byte
        }
        if (!parser.feed(last)) return;
    }
    parser.finish();
}

} // namespace orvessa::excel::detail
