/*
 * Checks decodeBase64 against known texts, exact error messages and round trips. The small encoder
 * here makes valid input from seeded random bytes, and the tests then decode it as it is or damage
 * it at a known offset. Errors name the decimal value of the offending byte and its offset from 0,
 * and the order in which faults are detected is part of what is fixed here.
 */
#include "core/password/Base64.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using orvessa::decodeBase64;

// Reference encoder, standard alphabet with padding.
std::string encode(const std::vector<unsigned char>& bytes) {
    static constexpr char kSymbols[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // i ends at the first byte of the incomplete last group. Writing the condition as i + 3 <=
    // size avoids subtracting from an unsigned size that may be below 3.
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Three bytes form 24 bits, cut into four groups of six. For "foo" v is 0x666F6F, the
        // groups are 25, 38, 61 and 47, and the output is "Zm9v".
        const unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += kSymbols[v >> 18];
        out += kSymbols[(v >> 12) & 63];
        out += kSymbols[(v >> 6) & 63];
        out += kSymbols[v & 63];
    }
    // One byte left over fills two symbols, with the four low bits of the second at zero: "f"
    // gives 25 and 32, hence "Zg==".
    if (bytes.size() - i == 1) {
        const unsigned v = bytes[i] << 16;
        out += kSymbols[v >> 18];
        out += kSymbols[(v >> 12) & 63];
        out += "==";
    } else if (bytes.size() - i == 2) {
        // Two bytes fill three symbols and leave two low bits at zero: "fo" gives 25, 38 and 60,
        // hence "Zm8=".
        const unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8);
        out += kSymbols[v >> 18];
        out += kSymbols[(v >> 12) & 63];
        out += kSymbols[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::vector<unsigned char> bytesOf(std::string_view text) {
    return {text.begin(), text.end()};
}

std::vector<unsigned char> randomBytes(std::size_t size, unsigned seed) {
    // The standard fixes the output of mt19937 for a given seed, so a failing case comes back with
    // the same bytes on the next run.
    std::mt19937 rng(seed);
    std::vector<unsigned char> bytes(size);
    for (auto& b : bytes)
        b = static_cast<unsigned char>(rng());
    return bytes;
}

TEST(Base64, decodesKnownTexts) {
    const struct {
        std::string text;
        std::string bytes;
    } cases[] = {
        {"", ""},
        {"Zg==", "f"},
        {"Zm8=", "fo"},
        {"Zm9v", "foo"},
        {"Zm9vYg==", "foob"},
        {"Zm9vYmE=", "fooba"},
        {"Zm9vYmFy", "foobar"},
        {"+/+/", "\xFB\xFF\xBF"},
        {"AAAA", std::string(3, '\0')},
        {"5Lit5paH", "中文"},
    };
    for (const auto& c : cases) {
        const auto decoded = decodeBase64(c.text);
        ASSERT_TRUE(decoded.ok()) << c.text << ": " << decoded.error;
        EXPECT_EQ(decoded.bytes, bytesOf(c.bytes)) << c.text;
    }
}

TEST(Base64, reportsTheExactError) {
    // A lone symbol in the last group is a length error, two or three without full padding are a
    // padding error, and a misplaced '=' is reported as symbol 61. In "QR==" the R has value 17,
    // binary 010001; its four low bits carry no data and must be zero, so the last symbol is
    // refused.
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        // Padding missing or of the wrong length.
        {"QQ", "Invalid padding"},
        {"QQQ", "Invalid padding"},
        {"QQ=", "Invalid padding"},
        {"QQQQQQ", "Invalid padding"},
        {"QQQQQQQ", "Invalid padding"},
        {"Zm9vYg=", "Invalid padding"},
        // A single symbol left in the last group.
        {"Q", "Invalid input length: 1"},
        {"QQQQQ", "Invalid input length: 5"},
        {"QQQQQQQQQ", "Invalid input length: 9"},
        // Padding where padding cannot stand.
        {"=", "Invalid symbol 61, offset 0."},
        {"====", "Invalid symbol 61, offset 0."},
        {"Q===", "Invalid symbol 61, offset 1."},
        {"QQ=A", "Invalid symbol 61, offset 2."},
        {"QQ==QQ==", "Invalid symbol 61, offset 2."},
        {"QQQ==", "Invalid symbol 61, offset 3."},
        {"QQ===", "Invalid symbol 61, offset 2."},
        {"QQQQ=", "Invalid symbol 61, offset 4."},
        {"QQQQ===", "Invalid symbol 61, offset 4."},
        {"QQQQ====", "Invalid symbol 61, offset 4."},
        {"QQ=Q=", "Invalid symbol 61, offset 2."},
        // Bytes outside the alphabet: white space, URL-safe symbols, non-ASCII, NUL.
        {" Zm9v", "Invalid symbol 32, offset 0."},
        {"Zm9v\r\n", "Invalid symbol 13, offset 4."},
        {"Zm9v\nYmFy", "Invalid symbol 10, offset 4."},
        {"Zm\n9vYmFy\n", "Invalid symbol 10, offset 2."},
        {"-_==", "Invalid symbol 45, offset 0."},
        {"Zm9v_w==", "Invalid symbol 95, offset 4."},
        {"Zm9v\xC3\xA9==", "Invalid symbol 195, offset 4."},
        {std::string("Zm\0v", 4), "Invalid symbol 0, offset 2."},
        {"Zm9vYmFyZm9vYmFyZm9vYmFyZm9vYmFyZm9vYmFy.m9v", "Invalid symbol 46, offset 40."},
        // One byte too many and it is not a symbol: that byte is named, even with an earlier stray byte.
        {"Zm9vYmFy\n", "Invalid symbol 10, offset 8."},
        {"QQ\nQ\n", "Invalid symbol 10, offset 4."},
        // The unused low bits of the last symbol are set.
        {"QR==", "Invalid last symbol 82, offset 1."},
        {"Zh==", "Invalid last symbol 104, offset 1."},
        {"QQR=", "Invalid last symbol 82, offset 2."},
        {"Zm9=", "Invalid last symbol 57, offset 2."},
        {"QQQQQR==", "Invalid last symbol 82, offset 5."},
    };
    for (const auto& c : cases) {
        const auto decoded = decodeBase64(c.text);
        EXPECT_EQ(decoded.error, c.error) << "input: " << c.text;
        // A failed decode hands out no partial bytes, even when the fault lies beyond complete
        // groups.
        EXPECT_TRUE(decoded.bytes.empty()) << c.text;
    }
}

TEST(Base64, lineBreakEvery76CharactersIsNamedAtItsOffset) {
    for (const std::size_t size : {99u, 100u, 101u, 3000u}) {
        // The encoded length is a multiple of four, so the inserted newline makes it one too many.
        // The newline is still what gets named, not the length.
        std::string text = encode(randomBytes(size, static_cast<unsigned>(size)));
        text.insert(76, "\n");
        EXPECT_EQ(decodeBase64(text).error, "Invalid symbol 10, offset 76.") << size;
    }
}

TEST(Base64, strayByteIsFoundAtEveryOffset) {
    // Long enough to pass through every stage of the decoder, the last group included.
    const std::string valid = encode(randomBytes(750, 7));
    // 750 bytes make 1000 symbols with no padding, so the loop replaces a real symbol at each
    // offset.
    ASSERT_EQ(valid.size(), 1000u);
    for (std::size_t i = 0; i < valid.size(); ++i) {
        std::string text = valid;
        text[i] = '*';
        EXPECT_EQ(decodeBase64(text).error, "Invalid symbol 42, offset " + std::to_string(i) + ".");
    }
}

TEST(Base64, onlyCanonicalLastSymbolsAreAccepted) {
    static constexpr char kSymbols[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // The index in kSymbols is the symbol's value. With one byte encoded, 0, 16, 32 and 48 are
    // accepted as the last value; with two bytes, the 16 multiples of 4 are.
    for (unsigned value = 0; value < 64; ++value) {
        const char symbol = kSymbols[value];
        const auto one = decodeBase64(std::string("Q") + symbol + "==");
        const auto two = decodeBase64(std::string("QQ") + symbol + "=");
        const std::string named = "Invalid last symbol " + std::to_string(static_cast<unsigned char>(symbol));
        // One byte leaves four unused bits in the second symbol, two bytes leave two in the third.
        EXPECT_EQ(one.error, (value & 0x0F) == 0 ? "" : named + ", offset 1.") << symbol;
        EXPECT_EQ(two.error, (value & 0x03) == 0 ? "" : named + ", offset 2.") << symbol;
    }
}

TEST(Base64, everyLengthRoundTrips) {
    // The range runs through all three remainders of the size by 3, and so through both padding
    // lengths and none. Size 0 is included.
    for (std::size_t size = 0; size <= 300; ++size) {
        const auto bytes = randomBytes(size, static_cast<unsigned>(size) + 1);
        const auto decoded = decodeBase64(encode(bytes));
        ASSERT_TRUE(decoded.ok()) << size << ": " << decoded.error;
        EXPECT_EQ(decoded.bytes, bytes) << size;
    }
    const auto all = [] {
        std::vector<unsigned char> v;
        // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop
        // would not end.
        for (int i = 0; i < 256; ++i)
            v.push_back(static_cast<unsigned char>(i));
        return v;
    }();
    EXPECT_EQ(decodeBase64(encode(all)).bytes, all);
}

TEST(Base64, removingThePaddingIsAPaddingError) {
    // None of these sizes is a multiple of 3, so the encoded text does end in padding that can be
    // removed.
    for (const std::size_t size : {1u, 2u, 4u, 5u, 1000u, 1001u}) {
        std::string text = encode(randomBytes(size, 3));
        while (!text.empty() && text.back() == '=')
            text.pop_back();
        EXPECT_EQ(decodeBase64(text).error, "Invalid padding") << size;
    }
}

} // namespace
