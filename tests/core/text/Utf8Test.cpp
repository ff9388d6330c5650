/*
 * Holds the UTF-8 and UTF-16 primitives to exact results: the validity check, the repairing
 * decoder, the single-sequence reader, the encoder, the UTF-16 converter and the code point
 * limiter. The functions are also checked against each other, so that the decoder must alter
 * exactly what the check refuses and the reader must return what the encoder wrote. Tables cover
 * chosen malformed inputs, and one loop runs through the whole code point range. Replacement
 * counts matter throughout, because they show where decoding resumes after an error.
 */
#include "core/text/Utf8.h"

#include "core/text/Utf8Cases.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

using namespace orvessa;

namespace {
// This character is itself well formed, so repaired text passes the check and repairing it again
// changes nothing.
const std::string kFffd = "\xEF\xBF\xBD";
}

TEST(Utf8, WellFormedTextPassesAndRepairLeavesItAlone) {
    for (const auto& c : test::kUtf8ValidityCases) {
        EXPECT_EQ(isWellFormedUtf8(c.text), c.valid) << testing::PrintToString(c.text);
        // The repairing decoder changes exactly the texts the check refuses, and its output always passes.
        const std::string repaired = decodeUtf8(c.text);
        // One comparison covers both directions: a valid text must come back unchanged, and an
        // invalid one must come back different.
        EXPECT_EQ(repaired == c.text, c.valid) << testing::PrintToString(c.text);
        EXPECT_TRUE(isWellFormedUtf8(repaired)) << testing::PrintToString(c.text);
    }
}

struct RepairCase {
    const char* name;
    std::string bytes;
    std::string text;
};

void PrintTo(const RepairCase& c, std::ostream* os) {
    *os << c.name;
}

class Utf8Decoding : public ::testing::TestWithParam<RepairCase> {};

// A malformed run costs one replacement for the longest prefix that could still have begun a valid
// character, and decoding resumes at the byte that broke it.
TEST_P(Utf8Decoding, ReplacesEachMaximalMalformedSubpart) {
    EXPECT_EQ(decodeUtf8(GetParam().bytes), GetParam().text);
}

// E2 82 is a proper start of a three-byte character, so both bytes share one replacement. In F0 80
// 80 the second byte is already out of range, since F0 needs 90 to BF next. F0 is therefore
// replaced alone and each 80 after it is a stray continuation, which makes three. After the cut F0
// 9F 98 the next lead byte E4 is not swallowed, so 中 survives.
INSTANTIATE_TEST_SUITE_P(Sequences, Utf8Decoding,
                         ::testing::Values(RepairCase{"Valid", "a中😀", "a中😀"},
                                           RepairCase{"LoneContinuation",
                                                      "\x80"
                                                      "a",
                                                      kFffd + "a"},
                                           RepairCase{"CutThreeByteIsOne", "\xE2\x82", kFffd},
                                           RepairCase{"CutThenAscii",
                                                      "\xE2\x82"
                                                      "A",
                                                      kFffd + "A"},
                                           RepairCase{"Overlong", "\xC0\xAF", kFffd + kFffd},
                                           RepairCase{"OverlongFourByte", "\xF0\x80\x80", kFffd + kFffd + kFffd},
                                           RepairCase{"Surrogate", "\xED\xA0\x80", kFffd + kFffd + kFffd},
                                           RepairCase{"AboveUnicode", "\xF4\x90\x80\x80",
                                                      kFffd + kFffd + kFffd + kFffd},
                                           RepairCase{"CutFourByteThenValid",
                                                      "\xF0\x9F\x98"
                                                      "\xE4\xB8\xAD",
                                                      kFffd + "中"},
                                           RepairCase{"InvalidLeadBytes", "\xFE\xFF", kFffd + kFffd}),
                         [](const auto& info) { return info.param.name; });

// For a malformed start, codePoint is U+FFFD and length is the number of bytes that one
// replacement covers, which is how far a caller has to advance.
struct SequenceCase {
    const char* name;
    std::string bytes;
    char32_t codePoint;
    std::size_t length;
    bool wellFormed;
};

void PrintTo(const SequenceCase& c, std::ostream* os) {
    *os << c.name;
}

class Utf8Sequences : public ::testing::TestWithParam<SequenceCase> {};

TEST_P(Utf8Sequences, GiveTheCodePointOrTheSpanOneReplacementStandsFor) {
    // Only the sequence at offset 0 is read. Rows such as "Az" and "中文" carry a second character
    // to show that it does not affect the result.
    const Utf8Sequence s = readUtf8Sequence(GetParam().bytes, 0);
    EXPECT_EQ(s.codePoint, GetParam().codePoint);
    EXPECT_EQ(s.length, GetParam().length);
    EXPECT_EQ(s.wellFormed, GetParam().wellFormed);
}

// F0 9F 41 gives length 2: 9F is a valid second byte, while 41 is not a continuation and stays to
// be read next as "A". C0 and ED A0 give length 1, because nothing after the lead can belong to
// it.
INSTANTIATE_TEST_SUITE_P(Sequences, Utf8Sequences,
                         ::testing::Values(SequenceCase{"Ascii", "Az", U'A', 1, true},
                                           SequenceCase{"TwoBytes", "é", 0xE9, 2, true},
                                           SequenceCase{"Cjk", "中文", 0x4E2D, 3, true},
                                           SequenceCase{"FourBytes", "😀", 0x1F600, 4, true},
                                           SequenceCase{"Highest", "\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
                                           SequenceCase{"InvalidLead", "\xC0\x80", 0xFFFD, 1, false},
                                           SequenceCase{"SurrogateStopsAtTheLead", "\xED\xA0\x80", 0xFFFD, 1, false},
                                           SequenceCase{"CutCjkSpansWhatItHas", "\xE4\xB8", 0xFFFD, 2, false},
                                           SequenceCase{"BadThirdByte", "\xF0\x9F\x41", 0xFFFD, 2, false},
                                           SequenceCase{"CutFourBytes", "\xF0\x9F\x98", 0xFFFD, 3, false}),
                         [](const auto& info) { return info.param.name; });

TEST(Utf8, EveryCodePointEncodesToTheShortestFormAndReadsBack) {
    // Covers all 1,114,112 values, surrogates included. ASSERT is used inside so that a broken
    // range stops at its first code point.
    for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        std::string text;
        appendUtf8(text, cp);
        // The length steps up at 0x80, 0x800 and 0x10000. U+07FF takes two bytes and U+0800 takes
        // three.
        const std::size_t expected = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
        ASSERT_EQ(text.size(), expected) << std::hex << static_cast<std::uint32_t>(cp);
        const Utf8Sequence s = readUtf8Sequence(text, 0);
        const bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
        // A surrogate has no well-formed UTF-8 form: the check must refuse what the encoder writes for one.
        ASSERT_EQ(s.wellFormed, !surrogate) << std::hex << static_cast<std::uint32_t>(cp);
        // For a surrogate the reader reports U+FFFD and a length of 1, as the
        // SurrogateStopsAtTheLead row shows, so comparing with cp and the encoded length would
        // fail.
        if (!surrogate) {
            ASSERT_EQ(s.codePoint, cp) << std::hex << static_cast<std::uint32_t>(cp);
            ASSERT_EQ(s.length, expected) << std::hex << static_cast<std::uint32_t>(cp);
        }
    }
}

struct Utf16Case {
    const char* name;
    std::string bytes;
    ByteOrder order;
    std::string text;
};

void PrintTo(const Utf16Case& c, std::ostream* os) {
    *os << c.name;
}

class Utf16Decoding : public ::testing::TestWithParam<Utf16Case> {};

// Only the unpaired unit is replaced; the unit after a lone high surrogate is still decoded by
// itself.
TEST_P(Utf16Decoding, PairsSurrogatesAndRepairsTheUnpaired) {
    EXPECT_EQ(utf16ToUtf8(GetParam().bytes, GetParam().order), GetParam().text);
}

// The pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. Both byte orders must reach
// the same text. A final odd byte disappears here without a replacement, whereas decodeText is
// expected to add one for it. Explicit lengths keep the zero bytes in the input.
INSTANTIATE_TEST_SUITE_P(
    Units, Utf16Decoding,
    ::testing::Values(Utf16Case{"Pair", std::string("\x3D\xD8\x00\xDE", 4), ByteOrder::LittleEndian, "😀"},
                      Utf16Case{"PairBigEndian", std::string("\xD8\x3D\xDE\x00", 4), ByteOrder::BigEndian, "😀"},
                      Utf16Case{"Cjk", std::string("\x2D\x4E\x87\x65", 4), ByteOrder::LittleEndian, "中文"},
                      Utf16Case{"CjkBigEndian", std::string("\x4E\x2D\x65\x87", 4), ByteOrder::BigEndian, "中文"},
                      Utf16Case{"HighThenLetter", std::string("\x3D\xD8\x41\x00", 4), ByteOrder::LittleEndian,
                                kFffd + "A"},
                      Utf16Case{"LowFirstAndOddByteDropped", std::string("\x00\xDE\x41\x00\x42", 5),
                                ByteOrder::LittleEndian, kFffd + "A"},
                      Utf16Case{"HighAtTheEnd", std::string("A\0\x3D\xD8", 4), ByteOrder::LittleEndian, "A" + kFffd},
                      Utf16Case{"Nul", std::string("\0\0", 2), ByteOrder::LittleEndian, std::string(1, '\0')},
                      Utf16Case{"Empty", "", ByteOrder::BigEndian, ""}),
    [](const auto& info) { return info.param.name; });

// The limit counts code points, not bytes: five of them take 3 + 3 + 1 + 1 + 4 = 12 bytes here. A
// limit past the end returns the whole text.
TEST(Utf8, FirstCodePointsNeverSplitACharacter) {
    const std::string text = "中文ab😀c";
    EXPECT_EQ(firstCodePoints(text, 0), "");
    EXPECT_EQ(firstCodePoints(text, 1), "中");
    EXPECT_EQ(firstCodePoints(text, 5), "中文ab😀");
    EXPECT_EQ(firstCodePoints(text, 200), text);
}
