/*
 * Checks how a response body becomes UTF-8, from the charset named in a Content-Type header to the
 * decoded text. One table feeds headers to charsetFromContentType, and a second feeds bytes and a
 * label to decodeText. A short test then runs both steps together through decodeBody. The tables
 * pin exact outputs, while the last test feeds pseudo-random bytes to many encodings and asks only
 * that isWellFormedUtf8 accepts the result. Malformed input is expected to give replacement
 * characters or an empty charset, not an exception.
 */
#include "core/text/TextDecode.h"
#include "core/text/Utf8.h"

#include <gtest/gtest.h>

#include <ostream>
#include <random>
#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

using orvessa::charsetFromContentType;
using orvessa::decodeBody;
using orvessa::decodeText;

namespace {
// U+FFFD as its three UTF-8 bytes. Expected texts are built by joining copies of it, so a row also
// fixes how many replacements a malformed input gives.
const std::string kFffd = "\xEF\xBF\xBD";
}

struct CharsetCase {
    const char* contentType;
    const char* charset;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of CharsetCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const CharsetCase& c, std::ostream* os) {
    *os << c.contentType;
}

class ContentTypeCharset : public ::testing::TestWithParam<CharsetCase> {};

TEST_P(ContentTypeCharset, IsTheUnquotedParameter) {
    EXPECT_EQ(charsetFromContentType(GetParam().contentType), GetParam().charset) << GetParam().contentType;
}

// The parameter name matches in any case, but the value keeps its own case (Big5 stays Big5). Of
// two charset parameters the first wins. Inside quotes a backslash escape is undone, so a\"b gives
// a"b. A header that breaks the syntax gives an empty charset, even where a usable name could be
// read from it, as with the open quote before gbk.
INSTANTIATE_TEST_SUITE_P(Headers, ContentTypeCharset,
                         ::testing::Values(CharsetCase{"application/json; charset=gbk", "gbk"},
                                           CharsetCase{"application/json;charset=\"UTF-8\"", "UTF-8"},
                                           CharsetCase{"text/html; Charset=Big5", "Big5"},
                                           CharsetCase{"text/plain; format=flowed; charset=latin1", "latin1"},
                                           CharsetCase{"text/plain; charset=utf-8; charset=gbk", "utf-8"},
                                           CharsetCase{"text/plain;charset=\"a\\\"b\"", "a\"b"},
                                           CharsetCase{"application/json", ""}, CharsetCase{"application/json;", ""},
                                           CharsetCase{"gbk", ""},                         // not type/subtype
                                           CharsetCase{"text/plain; charset=", ""},        // a parameter without value
                                           CharsetCase{"text/plain; charset=\"gbk", ""},   // an open quote
                                           CharsetCase{"text/plain; charset=gb\xE9k", ""}, // not text
                                           CharsetCase{"", ""}));

struct DecodeCase {
    // Also becomes the suffix of the generated test name, so it must be unique in the table and
    // hold only letters, digits and underscores.
    const char* name;
    // A std::string because UTF-16 rows contain zero bytes. Such rows pass an explicit length,
    // since a plain literal would end at its first NUL.
    std::string bytes;
    std::string label;
    std::string text;
};

void PrintTo(const DecodeCase& c, std::ostream* os) {
    *os << c.name;
}

class Decoding : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Decoding, GivesUtf8) {
#ifdef _WIN32
    // Wrapping the name in string_view compares characters, where == on two const char* would
    // compare addresses. GTEST_SKIP returns from the test body, so the expectation below is not
    // reached for this one case.
    if (std::string_view(GetParam().name) == "Gb18030FourBytes" && !::IsValidCodePage(54936))
        GTEST_SKIP() << "this system has no GB18030 table (wine 8 lacks code page 54936; Windows has it)";
#endif
    EXPECT_EQ(decodeText(GetParam().bytes, GetParam().label), GetParam().text);
}

// A byte order mark outranks the label: FF FE before "A\0" is read as UTF-16LE although the label
// says utf-8, and the mark itself is dropped. A lead byte that is cut off costs one replacement
// (D6 D0 CE gives 中 and one U+FFFD), and an ASCII byte after a bad lead survives. Literals are
// split where a letter such as a, A or B follows a hex escape, because the compiler would
// otherwise take it as another hex digit.
INSTANTIATE_TEST_SUITE_P(
    Bodies, Decoding,
    ::testing::Values(DecodeCase{"Gbk", "{\"d\":\"\xD0\xDE\xB8\xB4\"}", "gbk", "{\"d\":\"修复\"}"},
                      DecodeCase{"Gb2312LabelAnyCaseAndBlanks", "\xD6\xD0\xCE\xC4", " GB2312 ", "中文"},
                      DecodeCase{"Gb18030FourBytes", "\x81\x30\x81\x30", "gb18030", "\xC2\x80"},
                      DecodeCase{"GbkEuroByte", "\x80", "gbk", "€"},
                      DecodeCase{"Big5", "\xA4\xA4\xA4\xE5", "big5", "中文"},
                      DecodeCase{"ShiftJis", "\x93\xFA\x96\x7B", "shift_jis", "日本"},
                      DecodeCase{"EucKr", "\xC7\xD1\xB1\xDB", "euc-kr", "한글"},
                      DecodeCase{"Latin1IsWindows1252", "caf\xE9 \x80", "iso-8859-1", "café €"},
                      DecodeCase{"AsciiIsWindows1252", "\x93q\x94", "us-ascii", "“q”"},
                      DecodeCase{"Windows1252Undefined", "\x81", "windows-1252", "\xC2\x81"},
                      DecodeCase{"Cyrillic", "\xCF\xF0\xE8", "windows-1251", "При"},
                      DecodeCase{"Koi8r", "\xF0\xD2\xC9", "koi8-r", "При"},
                      DecodeCase{"Utf16WithoutBom", std::string("A\0\x2D\x4E", 4), "utf-16", "A中"},
                      DecodeCase{"Utf16Be", std::string("\0A\x4E\x2D", 4), "utf-16be", "A中"},
                      DecodeCase{"UnknownLabelIsUtf8", "中", "x-no-such-charset", "中"},
                      DecodeCase{"NoLabelIsUtf8", "中", "", "中"},
                      DecodeCase{"ReplacementEncoding", "abc", "iso-2022-kr", kFffd},
                      DecodeCase{"ReplacementEncodingEmpty", "", "iso-2022-kr", ""},
                      DecodeCase{"UserDefined", "a\x80", "x-user-defined", "a\xEF\x9E\x80"},
                      DecodeCase{"Utf8BomDecidesAndIsDropped", "\xEF\xBB\xBF\xE4\xB8\xAD", "gbk", "中"},
                      DecodeCase{"Utf16LeBomDecides",
                                 std::string("\xFF\xFE"
                                             "A\0",
                                             4),
                                 "utf-8", "A"},
                      DecodeCase{"Utf16BeBomDecides", std::string("\xFE\xFF\0A", 4), "gbk", "A"},
                      DecodeCase{"OnlyABom", "\xEF\xBB\xBF", "", ""},
                      DecodeCase{"Utf16UnpairedSurrogates",
                                 std::string("\x00\xD8"
                                             "A\0\x00\xDC",
                                             6),
                                 "utf-16le", kFffd + "A" + kFffd},
                      DecodeCase{"Utf16PairAndOddByte",
                                 std::string("\x3D\xD8\x00\xDE"
                                             "B",
                                             5),
                                 "utf-16le", "😀" + kFffd},
                      DecodeCase{"GbkCutLead", "\xD6\xD0\xCE", "gbk", "中" + kFffd},
                      DecodeCase{"GbkInvalidLead",
                                 "\xFF"
                                 "a",
                                 "gbk", kFffd + "a"},
                      DecodeCase{"GbkAsciiAfterLeadIsKept",
                                 "\x81"
                                 "\x7F",
                                 "gbk", kFffd + "\x7F"},
                      DecodeCase{"ShiftJisBadByte",
                                 "\xA0"
                                 "x",
                                 "shift_jis", kFffd + "x"}),
    [](const auto& info) { return info.param.name; });

// The same two bytes are one GBK character or two UTF-8 errors, so the pair of checks shows that
// the header decides.
TEST(TextDecode, BodyUsesTheContentTypeCharset) {
    EXPECT_EQ(decodeBody("\xD6\xD0", "application/json; charset=GBK"), "中");
    // With no charset the body is read as UTF-8. D6 expects a continuation byte and D0 is not one,
    // so D6 is replaced; D0 then has nothing after it and is replaced too.
    EXPECT_EQ(decodeBody("\xD6\xD0", "application/json"), kFffd + kFffd);
}

TEST(TextDecode, AnyBytesInAnyEncodingGiveValidUtf8) {
    const char* labels[] = {"utf-8",          "gbk",         "gb18030", "big5",           "shift_jis",
                            "euc-jp",         "iso-2022-jp", "euc-kr",  "utf-16le",       "utf-16be",
                            "windows-1252",   "iso-8859-8",  "koi8-u",  "x-user-defined", "replacement",
                            "x-mac-cyrillic", "windows-1258"};
    // The fixed seed makes a failure repeatable: the standard defines the output of mt19937, so
    // each run decodes the same bytes.
    std::mt19937 random(7);
    for (const char* label : labels) {
        for (int round = 0; round < 300; ++round) {
            // Lengths run from 0 to 63, so empty input and sequences cut off at the end can both
            // occur.
            std::string bytes(random() % 64, '\0');
            for (char& c : bytes)
                c = static_cast<char>(random());
            // Random bytes would almost never form this three-byte escape, and without it the
            // double-byte state of iso-2022-jp would hardly be reached. For the other labels it is
            // just more input.
            if (round % 3 == 0) bytes.insert(0, "\x1B$B"); // an ISO-2022-JP shift
            const std::string text = decodeText(bytes, label);
            // ASSERT ends the test at the first bad text, which avoids a flood of messages from 17
            // labels times 300 rounds.
            ASSERT_TRUE(orvessa::isWellFormedUtf8(text)) << label;
        }
    }
}
