/*
 * Checks which proxy address is chosen from the registry and the environment variables. Most cases
 * inject both sources, so they run without touching the machine's settings: a map stands in for
 * the environment and a lambda for the registry lookup. The last test calls findHttpsProxy without
 * arguments, and so has to change the real process environment and put it back.
 */
#include "core/update/ProxyDiscovery.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <ostream>
#include <string>

using orvessa::RegistryProxy;

namespace {

using Variables = std::map<std::string, std::string>;

// The returned reader refers to the map instead of copying it, so the map must outlive the reader.
// Pass a named variable or the test parameter, not a temporary.
orvessa::EnvReader reading(const Variables& variables) {
    return [&variables](const char* name) -> std::optional<std::string> {
        const auto it = variables.find(name);
        // An absent variable gives nullopt, which stays distinct from one that is set to an empty
        // string.
        if (it == variables.end()) return std::nullopt;
        return it->second;
    };
}

} // namespace

struct EnvCase {
    const char* name;
    std::map<std::string, std::string> variables;
    // nullopt means that no variable holds a usable address.
    std::optional<std::string> url;
};

void PrintTo(const EnvCase& c, std::ostream* os) {
    *os << c.name;
}

class EnvironmentStep : public ::testing::TestWithParam<EnvCase> {};

TEST_P(EnvironmentStep, TakesTheFirstUsableVariable) {
    EXPECT_EQ(orvessa::proxyFromEnv(reading(GetParam().variables)), GetParam().url);
}

// The rows put https_proxy before HTTPS_PROXY, and that before http_proxy. A value that is empty,
// blank or not UTF-8 does not end the search but passes it on to the next name. Trimming covers
// Unicode blanks such as U+3000, and an address without a scheme is returned as it is. The order
// inside a row means nothing, since std::map sorts its keys.
INSTANTIATE_TEST_SUITE_P(
    Variables, EnvironmentStep,
    ::testing::Values(
        EnvCase{"NoneSet", {}, std::nullopt},
        EnvCase{"LowerHttpsFirst", {{"https_proxy", "http://a:1"}, {"HTTPS_PROXY", "http://b:2"}}, "http://a:1"},
        EnvCase{"UpperHttps", {{"HTTPS_PROXY", "http://b:2"}, {"http_proxy", "http://c:3"}}, "http://b:2"},
        EnvCase{"HttpsBeforeHttp", {{"http_proxy", "http://c:3"}, {"HTTPS_PROXY", "http://b:2"}}, "http://b:2"},
        EnvCase{"BlankPassesOn",
                {{"https_proxy", " \t "}, {"http_proxy", "http://p.example:3128"}},
                "http://p.example:3128"},
        EnvCase{"EmptyPassesOn", {{"https_proxy", ""}, {"HTTP_PROXY", "http://d:4"}}, "http://d:4"},
        EnvCase{"NotUtf8PassesOn", {{"https_proxy", "http://\xFF:1"}, {"HTTPS_PROXY", "http://b:2"}}, "http://b:2"},
        EnvCase{"TrimmedNoPrefix", {{"https_proxy", "\u3000 p.example:3128\n"}}, "p.example:3128"},
        EnvCase{"UpperHttpLast", {{"HTTP_PROXY", "socks5://s:1080"}}, "socks5://s:1080"}),
    [](const auto& info) { return info.param.name; });

TEST(ProxyDiscovery, TheRegistryDecidesWhenItYieldsAProxyAndTheEnvironmentOtherwise) {
    const Variables variables = {{"HTTPS_PROXY", "http://env.example:1"}, {"http_proxy", "http://p.example:3128"}};
    const auto registryProxy = [] { return RegistryProxy::found("http://reg.example:8080"); };
    const auto noRegistryProxy = [] { return RegistryProxy::none("未找到 HTTPS 代理"); };
    EXPECT_EQ(orvessa::findHttpsProxy(registryProxy, reading(variables)), "http://reg.example:8080");
    EXPECT_EQ(orvessa::findHttpsProxy(noRegistryProxy, reading(variables)), "http://env.example:1");
    // A null lookup means there is no registry step, and the environment is used directly.
    EXPECT_EQ(orvessa::findHttpsProxy(nullptr, reading(variables)), "http://env.example:1");
    const Variables none;
    EXPECT_EQ(orvessa::findHttpsProxy(noRegistryProxy, reading(none)), std::nullopt);
}

TEST(ProxyDiscovery, FindUsesTheProcessEnvironmentWhenTheRegistryYieldsNothing) {
    // The variables belong to the whole process, so they are saved and cleared first; a proxy set
    // on the machine would otherwise change the results, and the values set here would reach later
    // tests.
    const char* names[] = {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY"};
    std::map<std::string, std::optional<std::string>> saved;
    for (const char* name : names) {
        const char* value = std::getenv(name);
        // Copied into a string at once, because the pointer from getenv may not survive the
        // unsetenv that follows.
        saved[name] = value ? std::optional<std::string>(value) : std::nullopt;
        ::unsetenv(name);
    }
    EXPECT_EQ(orvessa::findHttpsProxy(), std::nullopt);
    ::setenv("HTTP_PROXY", "http://p.example:3128", 1);
    EXPECT_EQ(orvessa::findHttpsProxy(), "http://p.example:3128");
    ::setenv("https_proxy", "  q.example:8080 ", 1);
    // HTTP_PROXY is still set at this point, so the result shows both the precedence of
    // https_proxy and the trimming of its blanks.
    EXPECT_EQ(orvessa::findHttpsProxy(), "q.example:8080");
    // Reached even when a check above fails, because EXPECT lets the body go on where ASSERT would
    // return early. A variable that was unset is removed again, not left as an empty string.
    for (const auto& [name, value] : saved) {
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
}
