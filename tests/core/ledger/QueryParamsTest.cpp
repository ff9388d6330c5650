/*
 * Checks how a JSON object of list filters becomes a QueryParams. Absent and null keys leave a
 * field unset, values of the right type are taken as they are, and a wrong type is refused with a
 * reason that names the key.
 */
#include "core/ledger/QueryParams.h"

#include "ReasonOf.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>

using nlohmann::json;
using namespace orvessa;
using orvessa::test::reasonOf;

TEST(QueryParams, readTreatsNullAsAbsentAndKeepsEmptyTexts) {
    const QueryParams none = readQueryParams(json::object());
    // Each operand is true as soon as its field holds a value, so even an empty text or a 0 would
    // fail this.
    EXPECT_FALSE(none.page || none.pageSize || none.name || none.department || none.code || none.nextDateStart ||
                 none.nextDateEnd);

    const QueryParams nulls = readQueryParams(json::parse(
        R"({"page":null,"pageSize":null,"name":null,"department":null,"code":null,"nextDateStart":null,"nextDateEnd":null})"));
    EXPECT_FALSE(nulls.page || nulls.pageSize || nulls.name || nulls.department || nulls.code || nulls.nextDateStart ||
                 nulls.nextDateEnd);

    // Neither ranges nor date formats are judged here: -3 and "2025-6-30" pass through. The
    // unknown key page_size is ignored, so pageSize stays 999999.
    const QueryParams q = readQueryParams(json::parse(
        R"({"page":-3,"pageSize":999999,"name":"","department":" ","code":"%","nextDateStart":"2025-6-30",
            "nextDateEnd":"2025-06-30","page_size":5,"extra":{}})"));
    EXPECT_EQ(q.page, -3);
    EXPECT_EQ(q.pageSize, 999999);
    EXPECT_EQ(q.name, "");
    EXPECT_EQ(q.department, " ");
    EXPECT_EQ(q.code, "%");
    EXPECT_EQ(q.nextDateStart, "2025-6-30");
    EXPECT_EQ(q.nextDateEnd, "2025-06-30");
}

TEST(QueryParams, readRefusesMistypedKeys) {
    struct Case {
        const char* text;
        const char* reason;
    };
    // 1e30 is a whole number that doesn't fit, so it gets the range message; 1.5 gets the type
    // message.
    const Case cases[] = {
        {R"({"page":"2"})", "字段 page 应为整数"},
        {R"({"page":1.5})", "字段 page 应为整数"},
        {R"({"pageSize":true})", "字段 pageSize 应为整数"},
        {R"({"pageSize":1e30})", "字段 pageSize 超出 64 位整数范围"},
        {R"({"name":3})", "字段 name 应为字符串"},
        {R"({"department":[]})", "字段 department 应为字符串"},
        {R"({"code":false})", "字段 code 应为字符串"},
        {R"({"nextDateStart":20250101})", "字段 nextDateStart 应为字符串"},
        {R"({"nextDateEnd":{}})", "字段 nextDateEnd 应为字符串"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(reasonOf([&] { readQueryParams(json::parse(c.text)); }), c.reason) << c.text;
}
