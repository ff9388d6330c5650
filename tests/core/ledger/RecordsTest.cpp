/*
 * Checks the readers that turn JSON into ledger records. Texts are copied as given, and a missing
 * or wrong value is refused with an Error whose text names the field; for a list, the position of
 * the bad element comes first. The tests start from one complete input, spoil part of it and
 * compare the reason. Later ones feed extreme values to confirm that no other exception type
 * escapes, and check the UTF-8 verdict of appendJsonString.
 */
#include "core/ledger/Records.h"
#include "core/ledger/QueryParams.h"

#include "ReasonOf.h"
#include "SampleMeter.h"
#include "core/text/Utf8Cases.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <limits>

using nlohmann::json;
using namespace orvessa;
using orvessa::test::reasonOf;

namespace {

json fullInput() {
    return orvessa::test::meter("A-001");
}

} // namespace

TEST(Records, readMeterInputTakesEveryFieldUnchanged) {
    json in = fullInput();
    in["name"] = "  带空格 ";
    in["id"] = 99; // extra keys are ignored
    in["unknown"] = json::array();
    const MeterInput m = readMeterInput(in);
    EXPECT_EQ(m.name, "  带空格 ");
    EXPECT_EQ(m.type, "指针式");
    EXPECT_EQ(m.model, "Y-100");
    EXPECT_EQ(m.code, "A-001");
    EXPECT_EQ(m.precision_val, "1.6级");
    EXPECT_EQ(m.specification, "0-1.6MPa");
    EXPECT_EQ(m.department, "动力车间");
    EXPECT_EQ(m.location, "1号库");
    EXPECT_EQ(m.cycle_days, 180);
    EXPECT_EQ(m.last_calibration_date, "2024-01-05");
    EXPECT_EQ(m.next_calibration_date, "2024-07-03");
    EXPECT_EQ(m.result, "正常");
    EXPECT_EQ(m.conclusion, "合格");
}

TEST(Records, readMeterInputAcceptsEmptyTexts) {
    json in = fullInput();
    // cycle_days is the one field read as an integer, so an empty text there would be refused.
    for (const char* key : kFieldNames)
        if (std::string(key) != "cycle_days") in[key] = "";
    const MeterInput m = readMeterInput(in);
    EXPECT_EQ(m.name, "");
    EXPECT_EQ(m.conclusion, "");
}

TEST(Records, readMeterInputNamesEachMissingKey) {
    for (const char* key : kFieldNames) {
        json in = fullInput();
        in.erase(key);
        EXPECT_EQ(reasonOf([&] { readMeterInput(in); }), std::string("缺少字段 ") + key);
    }
}

TEST(Records, readMeterInputNamesTheFirstProblemInFieldOrder) {
    json in = fullInput();
    in.erase("result");
    in.erase("type");
    in["location"] = 5;
    // Three faults are present: type and result are missing and location has the wrong type. Field
    // order decides which is named, not the kind of fault: once type is back, location is reported
    // ahead of the result key that is still missing.
    EXPECT_EQ(reasonOf([&] { readMeterInput(in); }), "缺少字段 type");
    in["type"] = "x";
    EXPECT_EQ(reasonOf([&] { readMeterInput(in); }), "字段 location 应为字符串");
}

TEST(Records, readMeterInputRefusesTextFieldsOfOtherTypes) {
    // Null is among the wrong values here, unlike in readQueryParams, where it counts as absent.
    const json wrong[] = {nullptr, 1, 1.5, true, json::array({"a"}), json::object({{"a", "b"}})};
    for (const char* key : kFieldNames) {
        if (std::string(key) == "cycle_days") continue;
        for (const json& value : wrong) {
            json in = fullInput();
            in[key] = value;
            EXPECT_EQ(reasonOf([&] { readMeterInput(in); }), std::string("字段 ") + key + " 应为字符串")
                << key << " = " << value.dump();
        }
    }
}

TEST(Records, readMeterInputChecksCycleDays) {
    struct Case {
        const char* text; // as the page would send it
        std::string expected;
    };
    // The limits are those of a signed 64-bit integer, and a number written as a fraction or with
    // an exponent passes if its value is whole: 1e2 gives 100. The text -9223372036854775809 is
    // too long for the parser's integer types and becomes a double, whose nearest value is exactly
    // -2^63. That double must still be refused, although the integer -9223372036854775808 is
    // accepted.
    const Case cases[] = {
        {"30", "30"},
        {"-5", "-5"},
        {"0", "0"},
        {"30.0", "30"},
        {"1e2", "100"},
        {"-0.0", "0"},
        {"9223372036854775807", "9223372036854775807"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"4611686018427387904.0", "4611686018427387904"},
        {"30.5", "字段 cycle_days 应为整数"},
        {"1e-3", "字段 cycle_days 应为整数"},
        {"\"30\"", "字段 cycle_days 应为整数"},
        {"null", "字段 cycle_days 应为整数"},
        {"true", "字段 cycle_days 应为整数"},
        {"[30]", "字段 cycle_days 应为整数"},
        {"9223372036854775808", "字段 cycle_days 超出 64 位整数范围"},
        {"18446744073709551615", "字段 cycle_days 超出 64 位整数范围"},
        {"18446744073709551616", "字段 cycle_days 超出 64 位整数范围"},
        {"-9223372036854775809", "字段 cycle_days 超出 64 位整数范围"},
        {"9.3e18", "字段 cycle_days 超出 64 位整数范围"},
        {"1e19", "字段 cycle_days 超出 64 位整数范围"},
        {"-1e300", "字段 cycle_days 超出 64 位整数范围"},
    };
    for (const Case& c : cases) {
        json in = fullInput();
        // Parsing the text, instead of writing C++ literals, gives the value the number kind the
        // JSON parser picks: 30 becomes an integer and 30.0 a double.
        in["cycle_days"] = json::parse(c.text);
        std::string got;
        // The number read and the reason for a refusal end up in the same string, so one table
        // covers both outcomes.
        try {
            got = std::to_string(readMeterInput(in).cycle_days);
        } catch (const Error& e) {
            got = e.what();
        }
        EXPECT_EQ(got, c.expected) << c.text;
    }
}

TEST(Records, readersRefuseWhatIsNotAnObject) {
    for (const char* text : {"null", "\"x\"", "1", "true", "[]", "[\"压力表\"]"}) {
        const json value = json::parse(text);
        EXPECT_EQ(reasonOf([&] { readMeterInput(value); }), "应为对象") << text;
        EXPECT_EQ(reasonOf([&] { readQueryParams(value); }), "应为对象") << text;
    }
}

TEST(Records, readMeterInputListReadsEveryElementOrNamesTheBadOne) {
    EXPECT_TRUE(readMeterInputList(json::array()).empty());
    json list = json::array({fullInput(), fullInput(), fullInput()});
    list[1]["code"] = "B";
    const auto read = readMeterInputList(list);
    ASSERT_EQ(read.size(), 3u);
    EXPECT_EQ(read[1].code, "B");

    // Positions in the message count from 1, so index 2 is reported as item 3.
    list[2].erase("conclusion");
    EXPECT_EQ(reasonOf([&] { readMeterInputList(list); }), "第 3 项: 缺少字段 conclusion");
    // Item 3 is still broken, but reading goes in list order and item 1 is now the first bad one.
    list[0] = "row";
    EXPECT_EQ(reasonOf([&] { readMeterInputList(list); }), "第 1 项: 应为对象");
    EXPECT_EQ(reasonOf([&] { readMeterInputList(fullInput()); }), "应为数组");
    EXPECT_EQ(reasonOf([&] { readMeterInputList(nullptr); }), "应为数组");
}

TEST(Records, readersThrowNothingButErrorWhateverTheValues) {
    // Some of these can't come from parsed JSON text, such as NaN, the infinities, a binary value
    // and a string that isn't UTF-8. They have to be built in C++.
    const json values[] = {nullptr,
                           true,
                           0,
                           -1,
                           std::numeric_limits<std::uint64_t>::max(),
                           std::numeric_limits<double>::max(),
                           std::numeric_limits<double>::quiet_NaN(),
                           std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity(),
                           0.5,
                           "",
                           "\xff\xfe",
                           json::array({1, 2}),
                           json::object({{"page", 1}}),
                           json::binary({1, 2, 3})};
    const char* queryKeys[] = {"page", "pageSize", "name", "department", "code", "nextDateStart", "nextDateEnd"};
    for (const json& value : values) {
        for (const char* key : kFieldNames) {
            json in = fullInput();
            in[key] = value;
            // Reading without a complaint is fine here, and so is an Error. An exception of
            // another type isn't caught and fails the test.
            try {
                readMeterInput(in);
            } catch (const Error&) {
            }
        }
        for (const char* key : queryKeys) {
            try {
                readQueryParams(json{{key, value}});
            } catch (const Error&) {
            }
        }
        try {
            readMeterInputList(json::array({value}));
        } catch (const Error&) {
        }
        try {
            readInt64(value);
        } catch (const Error&) {
        }
    }
}

TEST(Records, utf8CheckRefusesMalformedText) {
    for (const auto& c : test::kUtf8ValidityCases) {
        std::string out;
        // The return value is the verdict on the text; what was appended to out is not compared.
        // PrintToString keeps malformed bytes readable in a failure message.
        EXPECT_EQ(appendJsonString(out, c.text), c.valid) << testing::PrintToString(c.text);
    }
}
