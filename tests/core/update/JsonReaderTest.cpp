/*
 * Pins what JsonReader accepts and the exact message and position it gives for what it refuses.
 * Small helpers run one step on a text, demand that nothing is left over, and turn the outcome
 * into a string that tables can compare. Skipping a value and reading it are tested side by side
 * because they are meant to differ. The remaining tests cover number types, the call order for
 * walking containers, closing brackets and how positions are counted.
 */
#include "core/update/JsonReader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

using orvessa::Error;
using orvessa::JsonContainer;
using orvessa::JsonReader;
using orvessa::JsonToken;

namespace {

// The angle brackets keep this marker distinct from the error messages it is compared with.
constexpr const char* kFine = "<fine>";

// What the step says of the text, or kFine when it and expectEnd read all of it.
template <typename Step> std::string outcome(const std::string& text, Step step) {
    // Leftover text counts as a failure even when the step itself succeeds: for "[] []" the skip
    // passes and expectEnd reports the second array. Only Error becomes an outcome; another
    // exception type leaves this function and fails the test.
    try {
        JsonReader json(text);
        step(json);
        json.expectEnd();
    } catch (const Error& e) {
        // The message includes line and column, so comparing strings checks the position as well
        // as the problem.
        return e.what();
    }
    return kFine;
}

std::string skipped(const std::string& text) {
    return outcome(text, [](JsonReader& json) { json.skipValue(); });
}

// Suits scalars. For a container readToken reports just its kind, and the contents need the
// further calls shown in ObjectItemsAndCloseWalkTheContainer.
std::string read(const std::string& text) {
    return outcome(text, [](JsonReader& json) { json.readToken(); });
}

} // namespace

// A value nobody reads is checked less closely, and some texts come out differently; the version document relies on
// both ways (members it ignores, fields it reads), so each must keep its own.
struct SkipCase {
    const char* name;
    std::string text;
    std::string whenSkipped;
    std::string whenRead;
};

void PrintTo(const SkipCase& c, std::ostream* os) {
    *os << c.name;
}

class JsonReaderSkipOrRead : public ::testing::TestWithParam<SkipCase> {};

// Both helpers build their own reader, so the second result does not depend on where the first one
// stopped.
TEST_P(JsonReaderSkipOrRead, EachWayKeepsItsTexts) {
    EXPECT_EQ(skipped(GetParam().text), GetParam().whenSkipped);
    EXPECT_EQ(read(GetParam().text), GetParam().whenRead);
}

INSTANTIATE_TEST_SUITE_P(
    Scalars, JsonReaderSkipOrRead,
    ::testing::Values(
        SkipCase{"LoneMinus", "-", "invalid number at line 1 column 1", "EOF while parsing a value at line 1 column 1"},
        SkipCase{"CutFraction", "1.", "invalid number at line 1 column 2",
                 "EOF while parsing a value at line 1 column 2"},
        SkipCase{"CutExponent", "1e+", "invalid number at line 1 column 3",
                 "EOF while parsing a value at line 1 column 3"},
        SkipCase{"HugeExponent", "1e99999999999", kFine, "number out of range at line 1 column 12"},
        SkipCase{"BeyondDouble", "1e309", kFine, "number out of range at line 1 column 5"},
        SkipCase{"TwentyDigitsThenEmptyFraction", "18446744073709551616.", "invalid number at line 1 column 21", kFine},
        SkipCase{"ControlCharacter", "\"a\x01\"",
                 "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2",
                 "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        SkipCase{"LoneHighSurrogate", R"("\ud800")", kFine, "unexpected end of hex escape at line 1 column 8"},
        SkipCase{"LoneLowSurrogate", R"("\udc00")", kFine, "lone leading surrogate in hex escape at line 1 column 7"},
        SkipCase{"NotUtf8", "\"\xff\"", kFine, "invalid unicode code point at line 1 column 3"},
        SkipCase{"BadEscapeBoth", R"("\x")", "invalid escape at line 1 column 3", "invalid escape at line 1 column 3"},
        SkipCase{"WrongIdentBoth", "trux", "expected ident at line 1 column 4", "expected ident at line 1 column 4"}),
    [](const auto& info) { return info.param.name; });

// An unexpected byte is reported at its own column, and a text that ends too soon at the column of
// its last byte: {"a":1,} fails at column 8, where the brace stands, and {"a":1, at column 7. When
// nested containers are cut off, the message names the innermost one.
TEST(JsonReader, SkipsContainersUpToTheFirstProblem) {
    const struct {
        std::string text;
        std::string message;
    } cases[] = {
        {R"( {"a":[1,{"b":[]},"c"],"d":{}} )", kFine},
        {"[{},[],{}]", kFine},
        {R"({"a":1,})", "key must be a string at line 1 column 8"},
        {R"({"a":1,)", "EOF while parsing an object at line 1 column 7"},
        {"[1,]", "expected value at line 1 column 4"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"[,1]", "expected value at line 1 column 2"},
        {R"({"a" 1})", "expected `:` at line 1 column 6"},
        {"[1}", "expected `,` or `]` at line 1 column 3"},
        {R"({"a":1])", "expected `,` or `}` at line 1 column 7"},
        {R"([{"a":[)", "EOF while parsing a list at line 1 column 7"},
        {"[] []", "trailing characters at line 1 column 4"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(skipped(c.text), c.message) << c.text;
}

// The value has brackets nested inside it, so a skip that stopped at the first closing one would
// leave a comma or bracket as the next token instead of the string.
TEST(JsonReader, SkipValueStopsRightAfterTheValue) {
    JsonReader json(R"([[1,[2]],{"a":{}}] "next")");
    json.skipValue();
    EXPECT_EQ(json.readToken(), JsonToken(std::string("next")));
}

// Whole numbers are unsigned when not negative, signed when negative, and double once they no
// longer fit.
TEST(JsonReader, NumbersKeepTheirKind) {
    const auto token = [](const std::string& text) { return JsonReader(text).readToken(); };
    EXPECT_EQ(token("18446744073709551615"), JsonToken(std::uint64_t{18446744073709551615u}));
    EXPECT_EQ(token("-9223372036854775808"), JsonToken(std::int64_t{INT64_MIN}));
    // One below INT64_MIN. As a double it rounds to -2^63, the same value as in the line above, so
    // what this row tells apart is the type.
    EXPECT_EQ(token("-9223372036854775809"), JsonToken(-9223372036854775809.0));
    // An exponent or fraction makes the number a double even when its value is whole.
    EXPECT_EQ(token("2.5E+1"), JsonToken(25.0));
    EXPECT_EQ(token("0"), JsonToken(std::uint64_t{0}));
}

// Shows the order a caller has to keep: readToken for the kind, enter, then nextItem before each
// item until it returns false, then close. In an object, readKey and readColon come between
// nextItem and the value.
TEST(JsonReader, ObjectItemsAndCloseWalkTheContainer) {
    JsonReader json(R"( { "a" : [ "x" , 1 ] } )");
    ASSERT_EQ(json.readToken(), JsonToken(JsonContainer::Object));
    json.enter();
    bool first = true;
    ASSERT_TRUE(json.nextItem(JsonContainer::Object, first));
    EXPECT_EQ(json.readKey(), "a");
    json.readColon();
    ASSERT_EQ(json.readToken(), JsonToken(JsonContainer::Array));
    json.enter();
    // Each nesting level has its own flag, because the object's state is needed again after the
    // array is closed.
    bool firstElement = true;
    ASSERT_TRUE(json.nextItem(JsonContainer::Array, firstElement));
    EXPECT_EQ(json.readToken(), JsonToken(std::string("x")));
    ASSERT_TRUE(json.nextItem(JsonContainer::Array, firstElement));
    EXPECT_EQ(json.readToken(), JsonToken(std::uint64_t{1}));
    EXPECT_FALSE(json.nextItem(JsonContainer::Array, firstElement));
    json.close(JsonContainer::Array);
    EXPECT_FALSE(json.nextItem(JsonContainer::Object, first));
    json.close(JsonContainer::Object);
    EXPECT_NO_THROW(json.expectEnd());
}

TEST(JsonReader, CloseTellsACommaInAnObjectFromOneInAnArray) {
    // Calls close on a fresh reader, so the text stands for whatever remains after the last item
    // of a container.
    const auto closing = [](const std::string& text, JsonContainer kind) {
        return outcome(text, [kind](JsonReader& json) { json.close(kind); });
    };
    // An object's comma is the problem itself; an array's is passed over to see what follows.
    EXPECT_EQ(closing(" , }", JsonContainer::Object), "trailing comma at line 1 column 2");
    // Column 4 is the bracket after the comma, while the object case above stops at the comma in
    // column 2.
    EXPECT_EQ(closing(" , ]", JsonContainer::Array), "trailing comma at line 1 column 4");
    EXPECT_EQ(closing(" , 1", JsonContainer::Array), "trailing characters at line 1 column 4");
    // Column 0, because no byte has been read yet.
    EXPECT_EQ(closing("", JsonContainer::Object), "EOF while parsing an object at line 1 column 0");
    EXPECT_EQ(closing(" ]", JsonContainer::Array), kFine);
}

// Columns restart after a newline and count bytes: two blanks, a quote, the three bytes of 中 and a
// quote make 7. Counting characters would give 5.
TEST(JsonReader, PlacedCountsLinesAndBytes) {
    JsonReader json("\n  \"\xe4\xb8\xad\"");
    json.readToken();
    EXPECT_EQ(std::string(json.placed("problem").what()), "problem at line 2 column 7");
}
