#include "core/update/windows/RegistryProxy.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

using orvessa::RegistryProxy;
using orvessa::RegistryValue;
namespace regtype = orvessa::regtype;

namespace {

// Low byte first: 1 becomes {1, 0, 0, 0}.
RegistryValue dword(std::uint32_t n) {
    return {regtype::kDword,
            {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n >> 16),
             static_cast<std::uint8_t>(n >> 24)}};
}

// High byte first: 1 becomes {0, 0, 0, 1}. The type must change with the order, because the same
// bytes read as a plain kDword would be 16777216.
RegistryValue bigEndianDword(std::uint32_t n) {
    return {regtype::kDwordBigEndian,
            {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
             static_cast<std::uint8_t>(n)}};
}

/// UTF-16LE bytes of UTF-8 text (BMP and beyond), with a terminating U+0000 as the registry stores it.
std::vector<std::uint8_t> utf16(const std::u16string& text, bool terminate = true) {
    std::vector<std::uint8_t> bytes;
    // Goes by code units, so a character beyond the BMP arrives as two surrogates and gives four
    // bytes.
    for (char16_t c : text) {
        bytes.push_back(static_cast<std::uint8_t>(c & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    if (terminate) bytes.insert(bytes.end(), {0, 0});
    return bytes;
}

// The type changes the tag and not the bytes. For kMultiSz the caller puts a U+0000 after each
// string, and the one added by utf16 then closes the list.
RegistryValue sz(const std::u16string& text, std::uint32_t type = regtype::kSz) {
    return {type, utf16(text)};
}

} // namespace

struct RegistryCase {
    // Doubles as the test name suffix, so it must be unique in the table and hold nothing but
    // letters, digits and underscores.
    const char* name;
    // nullopt stands for a value that does not exist, which differs from one that exists with
    // empty data.
    std::optional<RegistryValue> enable;
    std::optional<RegistryValue> server;
    // nullopt means that no proxy is expected; reason is then compared as well.
    std::optional<std::string> url;
    std::string reason;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// RegistryCase. Without it a failing row would be printed as raw bytes.
void PrintTo(const RegistryCase& c, std::ostream* os) {
    *os << c.name;
}

class RegistryStep : public ::testing::TestWithParam<RegistryCase> {};

TEST_P(RegistryStep, GivesTheProxyUrlOrTheReason) {
    const RegistryProxy result = orvessa::proxyFromRegistryValues(GetParam().enable, GetParam().server);
    EXPECT_EQ(result.url, GetParam().url);
    // Rows that expect a URL leave reason empty, and what the result holds there is not checked.
    if (!GetParam().url) {
        EXPECT_EQ(result.reason, GetParam().reason);
    }
}

// The rows go from address parsing to the enable value to the server value. In a list, "https" and
// "HTTPS" match but "Https" does not, and pieces are trimmed before the match while the address
// after "=" is not. The kMultiSz rows need an explicit length, since a literal with embedded
// U+0000 would otherwise end at the first one: 11 + 1 + 11 + 1 = 24 units. Enabling takes exactly
// four bytes of a DWORD type with a nonzero number.
INSTANTIATE_TEST_SUITE_P(
    Values, RegistryStep,
    ::testing::Values(
        RegistryCase{"OneAddressForAll", dword(1), sz(u"proxy.example:8080"), "http://proxy.example:8080", ""},
        RegistryCase{"HttpsEntryOfAList", dword(1), sz(u"http=a.example:80;https=b.example:443;ftp=c.example:21"),
                     "http://b.example:443", ""},
        RegistryCase{"BlankAfterSemicolon", dword(1), sz(u"http=a.example:80; https=b.example:443"),
                     "http://b.example:443", ""},
        RegistryCase{"UpperCaseEntry", dword(1), sz(u"HTTPS=b.example:443"), "http://b.example:443", ""},
        RegistryCase{"MixedCaseEntryDoesNotCount", dword(1), sz(u"Https=b.example:443"), std::nullopt,
                     "未找到 HTTPS 代理"},
        RegistryCase{"EmptyHttpsEntryPassedOver", dword(1), sz(u"https=;http=a.example:80"), std::nullopt,
                     "未找到 HTTPS 代理"},
        RegistryCase{"OnlyHttpEntry", dword(1), sz(u"http=a.example:80"), std::nullopt, "未找到 HTTPS 代理"},
        RegistryCase{"FirstHttpsEntryWins", dword(1), sz(u"https=x.example:1;https=y.example:2"), "http://x.example:1",
                     ""},
        RegistryCase{"EmptyPiecesAndUnicodeBlanks", dword(1), sz(u";;\u3000https=b.example:443\u00A0;"),
                     "http://b.example:443", ""},
        RegistryCase{"AddressNotTrimmedAgain", dword(1), sz(u"https= b.example:443"), "http:// b.example:443", ""},
        RegistryCase{"WholeTextUntrimmed", dword(1), sz(u" proxy.example:8080 "), "http:// proxy.example:8080 ", ""},
        RegistryCase{"PrefixAddedEvenToAScheme", dword(1), sz(u"http://proxy.example:8080"),
                     "http://http://proxy.example:8080", ""},
        RegistryCase{"ExpandSzTakenLiterally", dword(1), sz(u"%PROXY%:80", regtype::kExpandSz), "http://%PROXY%:80",
                     ""},
        RegistryCase{"MultiSzJoinedByLineFeeds", dword(1),
                     sz(std::u16string(u"a.example:1\0b.example:2\0", 24), regtype::kMultiSz),
                     "http://a.example:1\nb.example:2", ""},
        RegistryCase{"MultiSzEntriesAreNotSplitAtLineFeeds", dword(1),
                     sz(std::u16string(u"http=a:1\0https=b:2\0", 19), regtype::kMultiSz), std::nullopt,
                     "未找到 HTTPS 代理"},
        RegistryCase{"EnableTwo", dword(2), sz(u"p.example:1"), "http://p.example:1", ""},
        RegistryCase{"EnableBigEndian", bigEndianDword(1), sz(u"p.example:1"), "http://p.example:1", ""},
        RegistryCase{"EnableZero", dword(0), sz(u"p.example:1"), std::nullopt, "代理未启用"},
        RegistryCase{"EnableBigEndianZero", bigEndianDword(0), sz(u"p.example:1"), std::nullopt, "代理未启用"},
        RegistryCase{"EnableAsText", sz(u"1"), sz(u"p.example:1"), std::nullopt, "代理未启用"},
        RegistryCase{"EnableThreeBytes", RegistryValue{regtype::kDword, {1, 0, 0}}, sz(u"p.example:1"), std::nullopt,
                     "代理未启用"},
        RegistryCase{"EnableEightBytes", RegistryValue{regtype::kDword, {1, 0, 0, 0, 0, 0, 0, 0}}, sz(u"p.example:1"),
                     std::nullopt, "代理未启用"},
        RegistryCase{"EnableAsQword", RegistryValue{regtype::kQword, {1, 0, 0, 0, 0, 0, 0, 0}}, sz(u"p.example:1"),
                     std::nullopt, "代理未启用"},
        RegistryCase{"EnableMissing", std::nullopt, sz(u"p.example:1"), std::nullopt, "代理未启用"},
        RegistryCase{"ServerMissing", dword(1), std::nullopt, std::nullopt, "无代理地址"},
        RegistryCase{"ServerBinary", dword(1), RegistryValue{regtype::kBinary, utf16(u"p.example:1")}, std::nullopt,
                     "无代理地址"},
        RegistryCase{"ServerOnlyTerminators", dword(1), RegistryValue{regtype::kSz, {0, 0, 0, 0}}, std::nullopt,
                     "无代理地址"},
        RegistryCase{"ServerEmptyData", dword(1), RegistryValue{regtype::kSz, {}}, std::nullopt, "无代理地址"},
        RegistryCase{"ServerOnlyBlanksIsNotEmpty", dword(1), sz(u"  "), "http://  ", ""}),
    [](const auto& info) { return info.param.name; });

TEST(RegistryProxy, ALoneSurrogateStaysInTheAddressAsAReplacement) {
    // In pairs the bytes are 'p', the lone surrogate U+D800, ':', '1' and the terminator, followed
    // by an odd byte 7 that must not reach the result. EF BF BD is U+FFFD in UTF-8.
    const RegistryValue server{regtype::kSz, {'p', 0, 0x00, 0xD8, ':', 0, '1', 0, 0, 0, 7}};
    EXPECT_EQ(orvessa::proxyFromRegistryValues(dword(1), server).url, "http://p\xEF\xBF\xBD:1");
}
