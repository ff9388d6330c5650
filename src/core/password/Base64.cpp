#include "Base64.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace orvessa {

namespace {

constexpr unsigned char kInvalid = 0xFF;
constexpr unsigned char kPad = '=';

constexpr std::array<unsigned char, 256> makeTable() {
    std::array<unsigned char, 256> table{};
    for (auto& v : table)
        v = kInvalid;
    constexpr std::string_view symbols = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < symbols.size(); ++i)
        table[static_cast<unsigned char>(symbols[i])] = static_cast<unsigned char>(i);
    return table;
}
constexpr std::array<unsigned char, 256> kTable = makeTable();

Base64Decoded failed(std::string text) {
    Base64Decoded result;
    result.error = std::move(text);
    return result;
}

Base64Decoded invalidSymbol(unsigned char byte, std::size_t offset) {
    return failed("Invalid symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".");
}

// The first byte at or after `from` that is not a symbol; the caller knows there is one.
std::size_t firstInvalid(const unsigned char* in, std::size_t from) {
    while (kTable[in[from]] != kInvalid)
        ++from;
    return from;
}

} // namespace

Base64Decoded decodeBase64(std::string_view text) {
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    const std::size_t rem = n % 4;

    // A stray byte that makes the length one too long (a trailing line break, say) is named before the length.
    if (rem == 1 && in[n - 1] != kPad && kTable[in[n - 1]] == kInvalid) return invalidSymbol(in[n - 1], n - 1);

    // Every group but the last is plain symbols; the last group, complete or not, may hold padding.
    const std::size_t body = rem != 0 ? n - rem : (n >= 4 ? n - 4 : 0);

    Base64Decoded result;
    result.bytes.resize((n / 4 + (rem != 0 ? 1 : 0)) * 3);
    unsigned char* out = result.bytes.data();

    std::size_t i = 0;
    for (; i + 8 <= body; i += 8, out += 6) {
        const std::uint32_t a = kTable[in[i]], b = kTable[in[i + 1]], c = kTable[in[i + 2]], d = kTable[in[i + 3]];
        const std::uint32_t e = kTable[in[i + 4]], f = kTable[in[i + 5]], g = kTable[in[i + 6]], h = kTable[in[i + 7]];
        // Symbols are below 64, so any bit above them means a byte outside the alphabet.
        if ((a | b | c | d | e | f | g | h) & 0xC0) {
            const std::size_t at = firstInvalid(in, i);
            return invalidSymbol(in[at], at);
        }
        const std::uint32_t x = (a << 18) | (b << 12) | (c << 6) | d;
        const std::uint32_t y = (e << 18) | (f << 12) | (g << 6) | h;
        out[0] = static_cast<unsigned char>(x >> 16);
        out[1] = static_cast<unsigned char>(x >> 8);
        out[2] = static_cast<unsigned char>(x);
        out[3] = static_cast<unsigned char>(y >> 16);
        out[4] = static_cast<unsigned char>(y >> 8);
        out[5] = static_cast<unsigned char>(y);
    }
    for (; i < body; i += 4, out += 3) {
        const std::uint32_t a = kTable[in[i]], b = kTable[in[i + 1]], c = kTable[in[i + 2]], d = kTable[in[i + 3]];
        if ((a | b | c | d) & 0xC0) {
            const std::size_t at = firstInvalid(in, i);
            return invalidSymbol(in[at], at);
        }
        const std::uint32_t x = (a << 18) | (b << 12) | (c << 6) | d;
        out[0] = static_cast<unsigned char>(x >> 16);
        out[1] = static_cast<unsigned char>(x >> 8);
        out[2] = static_cast<unsigned char>(x);
    }

    // The last group: up to four bytes of symbols followed by padding.
    std::uint32_t morsels[4] = {0, 0, 0, 0};
    std::size_t symbols = 0;
    std::size_t padding = 0;
    std::size_t firstPadding = 0;
    unsigned char lastSymbol = 0;
    for (std::size_t k = 0; body + k < n; ++k) {
        const unsigned char byte = in[body + k];
        if (byte == kPad) {
            // Padding can only follow at least two symbols of the group.
            if (k < 2) return invalidSymbol(byte, body + k);
            if (padding == 0) firstPadding = k;
            ++padding;
            continue;
        }
        // A symbol after padding: the padding stood where it cannot.
        if (padding > 0) return invalidSymbol(kPad, body + firstPadding);
        const unsigned char value = kTable[byte];
        if (value == kInvalid) return invalidSymbol(byte, body + k);
        lastSymbol = byte;
        morsels[symbols++] = value;
    }
    if (n != 0 && symbols < 2) return failed("Invalid input length: " + std::to_string(body + symbols));
    if ((padding + symbols) % 4 != 0) return failed("Invalid padding");

    const std::size_t tailBytes = symbols * 6 / 8;
    const std::uint32_t tail = (morsels[0] << 26) | (morsels[1] << 20) | (morsels[2] << 14) | (morsels[3] << 8);
    // Bits of the last symbol that fall beyond the last whole byte must be zero: one text per byte sequence.
    const std::uint32_t unused = ~std::uint32_t{0} >> (tailBytes * 8);
    if ((tail & unused) != 0) {
        return failed("Invalid last symbol " + std::to_string(lastSymbol) + ", offset " +
                      std::to_string(body + symbols - 1) + ".");
    }
    for (std::size_t k = 0; k < tailBytes; ++k)
        *out++ = static_cast<unsigned char>(tail >> (24 - 8 * k));

    result.bytes.resize(static_cast<std::size_t>(out - result.bytes.data()));
    return result;
}

std::string encodeBase64(std::string_view bytes) {
    static constexpr char kSymbols[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t k = 0;
    for (; k + 3 <= bytes.size(); k += 3) {
        const std::uint32_t v = (std::uint32_t{static_cast<unsigned char>(bytes[k])} << 16) |
                                (std::uint32_t{static_cast<unsigned char>(bytes[k + 1])} << 8) |
                                static_cast<unsigned char>(bytes[k + 2]);
        for (int shift = 18; shift >= 0; shift -= 6)
            out += kSymbols[(v >> shift) & 63];
    }
    if (const std::size_t rest = bytes.size() - k; rest > 0) {
        std::uint32_t v = std::uint32_t{static_cast<unsigned char>(bytes[k])} << 16;
        if (rest == 2) v |= std::uint32_t{static_cast<unsigned char>(bytes[k + 1])} << 8;
        out += kSymbols[(v >> 18) & 63];
        out += kSymbols[(v >> 12) & 63];
        out += rest == 2 ? kSymbols[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

} // namespace orvessa
