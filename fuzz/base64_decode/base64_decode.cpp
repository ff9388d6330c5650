// The export decoder on arbitrary text: it never crashes, every error names a real byte of the input, a text it
// accepts is the one canonical encoding of its bytes, and any bytes survive encoding and decoding.
#include "core/password/Base64.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

// A separate encoder to hold the decoder against. Three bytes form a 24-bit group cut into four
// 6-bit symbols, and missing bytes count as zero: the single byte 0x4D gives v = 0x4D0000, symbols
// 19 and 16, hence TQ==.
std::string encode(const unsigned char* bytes, std::size_t size) {
    static constexpr char kSymbols[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < size; i += 3) {
        const std::size_t n = size - i < 3 ? size - i : 3;
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < 3; ++k)
            v = (v << 8) | (k < n ? bytes[i + k] : 0u);
        out += kSymbols[v >> 18];
        out += kSymbols[(v >> 12) & 63];
        out += n > 1 ? kSymbols[(v >> 6) & 63] : '=';
        out += n > 2 ? kSymbols[v & 63] : '=';
    }
    return out;
}

bool isSymbol(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Aborts rather than using assert, so the checks also hold in builds with NDEBUG.
void require(bool condition) {
    if (!condition) std::abort();
}

// "<prefix><byte>, offset <offset>." with the byte found at that offset.
void checkNamedByte(const std::string& error, std::string_view prefix, std::string_view text, bool mustBeSymbol) {
    if (error.compare(0, prefix.size(), prefix) != 0) return;
    unsigned long byte = 0, offset = 0;
    const std::string rest = error.substr(prefix.size());
    require(std::sscanf(rest.c_str(), "%lu, offset %lu.", &byte, &offset) == 2);
    // sscanf ignores what follows the last match, so the message is rebuilt and compared whole.
    require(rest == std::to_string(byte) + ", offset " + std::to_string(offset) + ".");
    // Has to come before text is indexed with the offset.
    require(offset < text.size());
    const auto at = static_cast<unsigned char>(text[offset]);
    require(at == byte);
    require(isSymbol(at) == mustBeSymbol);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const orvessa::Base64Decoded decoded = orvessa::decodeBase64(text);
    if (decoded.ok()) {
        // Equality rules out second spellings: TR== differs from TQ== only in unused bits, so
        // accepting it would fail here.
        require(encode(decoded.bytes.data(), decoded.bytes.size()) == text);
    } else {
        const std::string& e = decoded.error;
        require(decoded.bytes.empty());
        if (e.rfind("Invalid symbol ", 0) == 0) {
            // The named byte must lie outside the alphabet, and = counts as outside. For a last
            // symbol, below, it must lie inside.
            checkNamedByte(e, "Invalid symbol ", text, false);
        } else if (e.rfind("Invalid last symbol ", 0) == 0) {
            checkNamedByte(e, "Invalid last symbol ", text, true);
        } else if (e.rfind("Invalid input length: ", 0) == 0) {
            // 22 is the length of the prefix, so the number starts there.
            const unsigned long count = std::strtoul(e.c_str() + 22, nullptr, 10);
            require(e == "Invalid input length: " + std::to_string(count));
            // One symbol left over carries 6 bits, too few for a byte. The count may be smaller
            // than the input, but not larger.
            require(count <= size && count % 4 == 1);
        } else {
            require(e == "Invalid padding");
        }
    }

    // Every input is also used as raw bytes, whether or not it decoded as text above.
    const std::string encoded = encode(data, size);
    const orvessa::Base64Decoded round = orvessa::decodeBase64(encoded);
    require(round.ok() && round.bytes == std::vector<unsigned char>(data, data + size));
    return 0;
}
