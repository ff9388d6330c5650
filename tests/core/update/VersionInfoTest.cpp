#include "core/update/VersionInfo.h"

#include <gtest/gtest.h>

#include <ostream>
#include <random>
#include <regex>
#include <string>

using orvessa::Error;
using orvessa::readVersionInfo;
using orvessa::VersionInfo;

namespace {

std::string errorOf(std::string_view text) {
    try {
        readVersionInfo(text);
    } catch (const Error& e) {
        return e.what();
    }
    return "<read without error>";
}

const std::string kDoc =
    R"({"version":"1.2.0","description":"修复若干问题","download_url":"https://example.com/a.exe"})";

} // namespace

struct ReadCase {
    const char* name;
    std::string text;
    VersionInfo expected;
};

void PrintTo(const ReadCase& c, std::ostream* os) {
    *os << c.name;
}

class VersionInfoReads : public ::testing::TestWithParam<ReadCase> {};

TEST_P(VersionInfoReads, ReadsTheThreeStrings) {
    EXPECT_EQ(readVersionInfo(GetParam().text), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Documents, VersionInfoReads,
    ::testing::Values(
        ReadCase{"Object", kDoc, {"1.2.0", "修复若干问题", "https://example.com/a.exe"}},
        ReadCase{"OtherOrderAndBlanks",
                 " \r\n\t{ \"download_url\" : \"u\" ,\n\"description\":\"\", \"version\":\"2\" }\n ",
                 {"2", "", "u"}},
        ReadCase{"ExtraMembersOfAnyKindIgnored",
                 R"({"a":[1,{"b":null,"c":[true,false]}],"version":"1","n":-1.5e3,"description":" d ","z":{},)"
                 R"("download_url":"x","s":"\u0000\"\\","big":123456789012345678901234567890})",
                 {"1", " d ", "x"}},
        ReadCase{"ArrayInFieldOrder", R"(["1.0.1","说明","https://e/x"])", {"1.0.1", "说明", "https://e/x"}},
        ReadCase{"Escapes",
                 R"({"version":"\u4e2d\ud83d\ude00\n\/","description":"a\"b\\c\t","download_url":"\u0041"})",
                 {"中😀\n/", "a\"b\\c\t", "A"}},
        ReadCase{"EscapedKeyMatches", R"({"versi\u006fn":"1","description":"d","download_url":"u"})", {"1", "d", "u"}},
        ReadCase{"KeysAreCaseSensitive",
                 R"({"Version":5,"version":"1","description":"d","download_url":"u"})",
                 {"1", "d", "u"}},
        ReadCase{"RawControlCharactersOutsideStringsAreBlanks",
                 "{\"version\":\"1\",\r\n\"description\":\"d\",\t\"download_url\":\"u\"}",
                 {"1", "d", "u"}}),
    [](const auto& info) { return info.param.name; });

struct ErrorCase {
    const char* name;
    std::string text;
    std::string message;
};

void PrintTo(const ErrorCase& c, std::ostream* os) {
    *os << c.name;
}

class VersionInfoErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(VersionInfoErrors, NamesTheFirstProblemWithItsPosition) {
    EXPECT_EQ(errorOf(GetParam().text), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Documents, VersionInfoErrors,
    ::testing::Values(
        ErrorCase{"Empty", "", "EOF while parsing a value at line 1 column 0"},
        ErrorCase{"OnlyBlanks", "  \n ", "EOF while parsing a value at line 2 column 1"},
        ErrorCase{"Html", "<html><body>404</body></html>", "expected value at line 1 column 1"},
        ErrorCase{"ChineseText", "服务器维护中", "expected value at line 1 column 1"},
        ErrorCase{"MissingDownloadUrl", R"({"version":"1","description":"d"})",
                  "missing field `download_url` at line 1 column 33"},
        ErrorCase{"MissingVersionFirst", R"({"download_url":"u"})", "missing field `version` at line 1 column 20"},
        ErrorCase{"NullVersion", R"({"version":null,"description":"d","download_url":"u"})",
                  "invalid type: null, expected a string at line 1 column 15"},
        ErrorCase{"NumberVersion", R"({"version":1.0,"description":"d","download_url":"u"})",
                  "invalid type: floating point `1.0`, expected a string at line 1 column 14"},
        ErrorCase{"IntegerVersion", R"({"version":2,"description":"d","download_url":"u"})",
                  "invalid type: integer `2`, expected a string at line 1 column 12"},
        ErrorCase{"BoolDescription", R"({"version":"1","description":false})",
                  "invalid type: boolean `false`, expected a string at line 1 column 34"},
        ErrorCase{"ArrayVersion", R"({"version":["1"]})",
                  "invalid type: sequence, expected a string at line 1 column 11"},
        ErrorCase{"ObjectVersion", R"({"version":{"a":1}})",
                  "invalid type: map, expected a string at line 1 column 11"},
        ErrorCase{"DuplicateVersion", R"({"version":"1","version":"2","description":"d","download_url":"u"})",
                  "duplicate field `version` at line 1 column 24"},
        ErrorCase{"DuplicateBeforeBlanks", "{\"version\":\"1\",\"version\"  :\"2\"}",
                  "duplicate field `version` at line 1 column 26"},
        ErrorCase{"DuplicateBeforeAComma", R"({"version":"1","version","x"})",
                  "duplicate field `version` at line 1 column 24"},
        ErrorCase{"DuplicateEvenWithNull", R"({"version":null,"version":"2"})",
                  "invalid type: null, expected a string at line 1 column 15"},
        ErrorCase{"TwoStrings", R"(["1","d"])",
                  "invalid length 2, expected struct VersionInfo with 3 elements at line 1 column 9"},
        ErrorCase{"EmptyArray", "[ ]",
                  "invalid length 0, expected struct VersionInfo with 3 elements at line 1 column 3"},
        ErrorCase{"FourStrings", R"(["1","d","u","x"])", "trailing characters at line 1 column 14"},
        ErrorCase{"ArrayTrailingComma", R"(["1","d","u",])", "trailing comma at line 1 column 14"},
        ErrorCase{"ArrayOfNumber", R"(["1",2,"u"])", "invalid type: integer `2`, expected a string at line 1 column 6"},
        ErrorCase{"Integer", "5", "invalid type: integer `5`, expected struct VersionInfo at line 1 column 1"},
        ErrorCase{"NegativeInteger", "-12",
                  "invalid type: integer `-12`, expected struct VersionInfo at line 1 column 3"},
        ErrorCase{"Float", "1.5", "invalid type: floating point `1.5`, expected struct VersionInfo at line 1 column 3"},
        ErrorCase{"Exponent", "1e100",
                  "invalid type: floating point `1e100`, expected struct VersionInfo at line 1 column 5"},
        ErrorCase{"SmallFloat", "0.00001",
                  "invalid type: floating point `0.00001`, expected struct VersionInfo at line 1 column 7"},
        ErrorCase{"TinyFloat", "1.5e-7",
                  "invalid type: floating point `1.5e-7`, expected struct VersionInfo at line 1 column 6"},
        ErrorCase{"NegativeZero", "-0",
                  "invalid type: floating point `-0.0`, expected struct VersionInfo at line 1 column 2"},
        ErrorCase{
            "BeyondU64", "18446744073709551616",
            "invalid type: floating point `1.8446744073709552e19`, expected struct VersionInfo at line 1 column 20"},
        ErrorCase{"I64Min", "-9223372036854775808",
                  "invalid type: integer `-9223372036854775808`, expected struct VersionInfo at line 1 column 20"},
        ErrorCase{"Underflow", "1e-400",
                  "invalid type: floating point `0.0`, expected struct VersionInfo at line 1 column 6"},
        ErrorCase{"OutOfRange", "1e400", "number out of range at line 1 column 5"},
        ErrorCase{"String", R"("1.2.0")",
                  "invalid type: string \"1.2.0\", expected struct VersionInfo at line 1 column 7"},
        ErrorCase{"StringShownEscaped", R"("a\"b\n\u0001\u00a0中")",
                  R"(invalid type: string "a\"b\n\u{1}\u{a0}中", expected struct VersionInfo at line 1 column 23)"},
        ErrorCase{"True", "true", "invalid type: boolean `true`, expected struct VersionInfo at line 1 column 4"},
        ErrorCase{"Null", "null", "invalid type: null, expected struct VersionInfo at line 1 column 4"},
        ErrorCase{"CutIdent", "nul", "EOF while parsing a value at line 1 column 3"},
        ErrorCase{"WrongIdent", "nulx", "expected ident at line 1 column 4"},
        ErrorCase{"LeadingZero", "01", "invalid number at line 1 column 2"},
        ErrorCase{"LoneMinus", "-", "EOF while parsing a value at line 1 column 1"},
        ErrorCase{"MinusLetter", "-x", "invalid number at line 1 column 2"},
        ErrorCase{"NoFraction", "1.", "EOF while parsing a value at line 1 column 2"},
        ErrorCase{"BadFraction", "1.x", "invalid number at line 1 column 3"},
        ErrorCase{"NoExponent", "1e", "EOF while parsing a value at line 1 column 2"},
        ErrorCase{"TrailingAfterDocument", kDoc + " x",
                  "trailing characters at line 1 column " + std::to_string(kDoc.size() + 2)},
        ErrorCase{"SecondDocument", kDoc + kDoc,
                  "trailing characters at line 1 column " + std::to_string(kDoc.size() + 1)},
        ErrorCase{"SecondLine", "{\n  \"version\": null\n}",
                  "invalid type: null, expected a string at line 2 column 17"},
        ErrorCase{"ObjectTrailingComma", R"({"version":"1",})", "trailing comma at line 1 column 16"},
        ErrorCase{"NumberKey", "{1:2}", "key must be a string at line 1 column 2"},
        ErrorCase{"CutObject", R"({"version":"1")", "EOF while parsing an object at line 1 column 14"},
        ErrorCase{"CutAfterColon", R"({"version":)", "EOF while parsing a value at line 1 column 11"},
        ErrorCase{"CutArray", R"(["1")", "EOF while parsing a list at line 1 column 4"},
        ErrorCase{"MissingColon", R"({"version" "1"})", "expected `:` at line 1 column 12"},
        ErrorCase{"MissingComma", R"({"version":"1" "description":"d"})", "expected `,` or `}` at line 1 column 16"},
        ErrorCase{"ArrayMissingComma", R"(["1" "d"])", "expected `,` or `]` at line 1 column 6"},
        ErrorCase{"ControlCharacterInString", "{\"version\":\"a\x01\"}",
                  "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 14"},
        ErrorCase{"BadEscape", R"({"version":"\q"})", "invalid escape at line 1 column 14"},
        ErrorCase{"BadHexEscape", R"({"version":"\u12G4"})", "invalid escape at line 1 column 17"},
        ErrorCase{"LoneHighSurrogate", R"({"version":"\ud800"})", "unexpected end of hex escape at line 1 column 19"},
        ErrorCase{"LoneLowSurrogate", R"({"version":"\udc00"})",
                  "lone leading surrogate in hex escape at line 1 column 18"},
        ErrorCase{"HighThenNonLow", R"({"version":"\ud800\u0041"})",
                  "lone leading surrogate in hex escape at line 1 column 24"},
        ErrorCase{"CutString", R"({"version":"abc)", "EOF while parsing a string at line 1 column 15"},
        ErrorCase{"CutHexEscape", R"({"version":"\u12)", "EOF while parsing a string at line 1 column 16"},
        ErrorCase{"InvalidUtf8InString", "{\"version\":\"\xff\"}", "invalid unicode code point at line 1 column 14"},
        ErrorCase{"ControlCharacterInIgnoredString", "{\"x\":\"a\x01\"}",
                  "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 7"},
        ErrorCase{"IgnoredArrayTrailingComma", R"({"x":[1,]})", "expected value at line 1 column 9"},
        ErrorCase{"IgnoredBadNumber", R"({"x":1.})", "invalid number at line 1 column 8"},
        ErrorCase{"IgnoredCutNesting", R"({"x":[[{"a":[)", "EOF while parsing a list at line 1 column 13"}),
    [](const auto& info) { return info.param.name; });

TEST(VersionInfoReader, DeepNestingInsideAnIgnoredMemberIsSkippedWithoutRecursion) {
    const std::string deep = std::string(200000, '[') + std::string(200000, ']');
    const VersionInfo info =
        readVersionInfo(R"({"x":)" + deep + R"(,"version":"1","description":"d","download_url":"u"})");
    EXPECT_EQ(info.version, "1");
}

TEST(VersionInfoReader, DeepNestingAsTheDocumentStopsAtTheFirstElement) {
    EXPECT_EQ(errorOf(std::string(200000, '[')), "invalid type: sequence, expected a string at line 1 column 1");
    EXPECT_EQ(errorOf(std::string(200000, '{')), "key must be a string at line 1 column 2");
}

TEST(VersionInfoReader, HugeNumbersAreNamedNotOverflowed) {
    const std::string digits(5000, '9');
    EXPECT_EQ(errorOf(digits), "number out of range at line 1 column 5000");
    EXPECT_EQ(errorOf("0." + digits),
              "invalid type: floating point `1.0`, expected struct VersionInfo at line 1 column 5002");
    EXPECT_EQ(errorOf("1e99999999999"), "number out of range at line 1 column 12");
    EXPECT_EQ(errorOf("0e99999999999"),
              "invalid type: floating point `0.0`, expected struct VersionInfo at line 1 column 13");
    const VersionInfo info =
        readVersionInfo(R"({"n":)" + digits + R"(,"version":"1","description":"d","download_url":"u"})");
    EXPECT_EQ(info.download_url, "u");
}

TEST(VersionInfoReader, AnswerKeepsFieldOrder) {
    const VersionInfo info{"1", "新\"版", "u"};
    EXPECT_EQ(orvessa::toJson(info).dump(), R"({"version":"1","description":"新\"版","download_url":"u"})");
}

TEST(VersionInfoReader, HostileBytesGiveAMessageEndingInAPosition) {
    // Fragments of JSON, broken escapes, bytes that are not UTF-8: whatever comes, a message with a position.
    const std::vector<std::string> pieces = {
        "{",    "}", "[", "]", ",", ":", "\"", "\\", "u",    "d83d", "version",  "description", "download_url",
        "null", "1", "-", ".", "e", "+", " ",  "\n", "\x01", "\xff", "\xe4\xb8", "tru",         "\"version\":\"1\""};
    const std::regex position(".* at line [0-9]+ column [0-9]+$");
    std::mt19937 random(20240611);
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        const int count = static_cast<int>(random() % 24);
        for (int i = 0; i < count; ++i)
            text += pieces[random() % pieces.size()];
        try {
            readVersionInfo(text);
        } catch (const Error& e) {
            ASSERT_TRUE(std::regex_match(e.what(), position)) << e.what() << " for " << text;
        }
    }
}
