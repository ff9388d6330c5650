/*
 * Checks, decodes and encodes UTF-8 text. The check and the byte decoder both step through
 * readUtf8Sequence, so they agree on which bytes are malformed and how far to move on. utf16ToUtf8
 * joins surrogate pairs and passes code points to appendUtf8, which checks nothing and relies on
 * its caller for a valid value. No state is kept between calls.
 */
#include "Utf8.h"

namespace orvessa {

bool isWellFormedUtf8(std::string_view text) noexcept {
    std::size_t i = 0;
    while (i < text.size()) {
        if (static_cast<unsigned char>(text[i]) < 0x80) { // most text is ASCII: no call for it
            ++i;
            continue;
        }
        const Utf8Sequence sequence = readUtf8Sequence(text, i);
        if (!sequence.wellFormed) return false;
        i += sequence.length;
    }
    return true;
}

std::string decodeUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    std::size_t run = 0; // start of the well-formed bytes not yet copied
    while (i < bytes.size()) {
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        const Utf8Sequence sequence = readUtf8Sequence(bytes, i);
        if (!sequence.wellFormed) {
            // Well-formed bytes are copied in one piece when a bad span ends them. For "a", 0xFF,
            // "b" this appends "a", then U+FFFD, and moves run to 2, so the final append adds "b".
            out.append(bytes.substr(run, i - run));
            out += kReplacementCharacter;
            run = i + sequence.length;
        }
        i += sequence.length;
    }
    out.append(bytes.substr(run));
    return out;
}

void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string utf16ToUtf8(std::string_view bytes, ByteOrder order) {
    std::string out;
    // One two-byte unit gives at most three bytes of UTF-8 and a four-byte pair gives four, so the
    // buffer never has to grow.
    out.reserve(bytes.size() * 3 / 2);
    const std::size_t units = bytes.size() / 2;
    const auto unit = [&](std::size_t k) -> char32_t {
        const auto first = static_cast<unsigned char>(bytes[2 * k]);
        const auto second = static_cast<unsigned char>(bytes[2 * k + 1]);
        return order == ByteOrder::LittleEndian ? (first | (second << 8)) : ((first << 8) | second);
    };
    for (std::size_t k = 0; k < units; ++k) {
        const char32_t u = unit(k);
        if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units) {
            const char32_t low = unit(k + 1);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra ++k keeps
                // the low half from being read again as unpaired.
                appendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
                ++k;
                continue;
            }
        }
        appendUtf8(out, (u >= 0xD800 && u <= 0xDFFF) ? 0xFFFD : u);
    }
    return out;
}

std::string_view firstCodePoints(std::string_view utf8, std::size_t count) noexcept {
    std::size_t i = 0;
    for (std::size_t seen = 0; seen < count && i < utf8.size(); ++seen) {
        ++i;
        // Bytes of the form 10xxxxxx continue the character whose lead byte was just passed.
        while (i < utf8.size() && (static_cast<unsigned char>(utf8[i]) & 0xC0) == 0x80)
            ++i;
    }
    return utf8.substr(0, i);
}

} // namespace orvessa
