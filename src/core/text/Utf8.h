#pragma once

// UTF-8 for the whole core: the one check of well-formed text, the one reader of a sequence, the one UTF-16
// decoder and the one encoder. Well-formed means shortest form, no surrogates, nothing above U+10FFFF; every text
// the core stores, answers or shows passes through these.

#include <cstddef>
#include <string>
#include <string_view>

namespace orvessa {

/// U+FFFD, which stands for bytes that are not text.
inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

/// One sequence read from UTF-8 bytes.
struct Utf8Sequence {
    char32_t codePoint = 0xFFFD; // U+FFFD when not well-formed
    std::size_t length = 1;      // when not well-formed: its maximal malformed subpart, at least 1 byte
    bool wellFormed = false;
};

/// Reads the sequence at bytes[at] (at < bytes.size()). A malformed sequence spans its maximal subpart: the lead
/// byte and the continuation bytes that could still have completed it, the span one U+FFFD replaces.
inline Utf8Sequence readUtf8Sequence(std::string_view bytes, std::size_t at) noexcept {
    const auto byteAt = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    const unsigned char lead = byteAt(at);
    if (lead < 0x80) return {lead, 1, true};
    std::size_t need = 0;
    char32_t value = 0;
    unsigned char lower = 0x80;
    unsigned char upper = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        value = lead & 0x0F;
        if (lead == 0xE0) lower = 0xA0; // no overlong forms
        if (lead == 0xED) upper = 0x9F; // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        value = lead & 0x07;
        if (lead == 0xF0) lower = 0x90; // no overlong forms
        if (lead == 0xF4) upper = 0x8F; // nothing above U+10FFFF
    } else {
        return {};
    }
    std::size_t length = 1;
    while (length <= need) {
        if (at + length >= bytes.size()) return {0xFFFD, length, false};
        const unsigned char next = byteAt(at + length);
        if (next < lower || next > upper) return {0xFFFD, length, false};
        value = (value << 6) | (next & 0x3F);
        lower = 0x80;
        upper = 0xBF;
        ++length;
    }
    return {value, length, true};
}

/// True when text is well-formed UTF-8.
bool isWellFormedUtf8(std::string_view text) noexcept;

/// Bytes read as UTF-8 text: each maximal malformed subpart becomes one U+FFFD, so the result is well-formed.
std::string decodeUtf8(std::string_view bytes);

/// Appends one code point (at most U+10FFFF) as UTF-8.
void appendUtf8(std::string& out, char32_t cp);

enum class ByteOrder { LittleEndian, BigEndian };

/// UTF-8 text of UTF-16 code units stored as bytes: a surrogate pair gives its code point, an unpaired surrogate
/// U+FFFD. An odd last byte is no code unit and is left out; what it means is the caller's matter.
std::string utf16ToUtf8(std::string_view bytes, ByteOrder order);

/// The first `count` code points of well-formed text (all of it when shorter); never splits a character.
std::string_view firstCodePoints(std::string_view utf8, std::size_t count) noexcept;

} // namespace orvessa
