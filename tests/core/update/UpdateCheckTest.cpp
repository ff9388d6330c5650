#include "core/update/UpdateCheck.h"
#include "core/AnswerResult.h"
#include "core/text/Utf8.h"

#include "servers/TestServers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#ifdef _WIN32
#include <cstdio>
#include <openssl/pem.h>
#include <openssl/x509.h>
#endif

using orvessa::Answer;
using orvessa::checkUpdate;
using orvessa::test::HttpRequest;
using orvessa::test::httpResponse;
using orvessa::test::Reply;
using orvessa::test::TestConnectProxy;
using orvessa::test::TestHttpServer;
using orvessa::test::TestPki;

namespace {

const std::string kPath = "/uploads/version.json";
const std::string kDocument =
    R"({"version":"1.2.0","description":"新功能：导出模板","download_url":"https://example.com/orvessa-1.2.0.exe"})";
const std::string kJson = "Content-Type: application/json";

/// Answers `response` for the version document and 404 for anything else.
TestHttpServer::Handler serving(std::string response) {
    return [response = std::move(response)](const HttpRequest& request) {
        if (request.target == kPath) return Reply{response};
        return Reply{httpResponse(404, "Not Found", "")};
    };
}

std::string repeat(std::string_view unit, int times) {
    std::string out;
    for (int i = 0; i < times; ++i)
        out += unit;
    return out;
}

std::string parseFailure(const std::string& readerError, const std::string& shown) {
    return "JSON解析失败: " + readerError + "。服务器返回(前200字): " + shown;
}

} // namespace

/// Every test runs with no proxy variables and with the test authority as the trust store.
class UpdateCheck : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY",
                                 "no_proxy", "NO_PROXY", "SSL_CERT_FILE", "SSL_CERT_DIR"}) {
            const char* value = std::getenv(name);
            m_saved[name] = value ? std::optional<std::string>(value) : std::nullopt;
            ::unsetenv(name);
        }
        ::setenv("SSL_CERT_FILE", TestPki::get().caFile.c_str(), 1);
    }
    void TearDown() override {
        for (const auto& [name, value] : m_saved) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }

    static Answer check(const TestHttpServer& server) { return checkUpdate(server.hostPort()); }

private:
    std::map<std::string, std::optional<std::string>> m_saved;
};

TEST(UpdateCheckUrl, IsHttpsOnTheHostWithTheFixedPath) {
    EXPECT_EQ(orvessa::versionUrl("update.example.com"), "https://update.example.com/uploads/version.json");
    EXPECT_EQ(orvessa::versionUrl("localhost:18443"), "https://localhost:18443/uploads/version.json");
}

TEST(UpdateCheckStatus, HasTheStandardPhraseOrUnknown) {
    EXPECT_EQ(orvessa::statusText(200), "200 OK");
    EXPECT_EQ(orvessa::statusText(404), "404 Not Found");
    EXPECT_EQ(orvessa::statusText(203), "203 Non Authoritative Information");
    EXPECT_EQ(orvessa::statusText(418), "418 I'm a teapot");
    EXPECT_EQ(orvessa::statusText(511), "511 Network Authentication Required");
    EXPECT_EQ(orvessa::statusText(299), "299 <unknown status code>");
    EXPECT_EQ(orvessa::statusText(599), "599 <unknown status code>");
}

struct ProxyUrlCase {
    const char* text;
    std::optional<std::string> url;
};

void PrintTo(const ProxyUrlCase& c, std::ostream* os) {
    *os << c.text;
}

class ClientProxyUrl : public ::testing::TestWithParam<ProxyUrlCase> {};

TEST_P(ClientProxyUrl, ReadsAsTheClientDoes) {
    EXPECT_EQ(orvessa::clientProxyUrl(GetParam().text), GetParam().url);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ClientProxyUrl,
    ::testing::Values(
        ProxyUrlCase{"http://p.example:3128", "http://p.example:3128"},
        ProxyUrlCase{"HTTP://P.example:3128/", "http://p.example:3128"},
        ProxyUrlCase{"p.example:3128", "http://p.example:3128"}, // scheme "p.example", no host
        ProxyUrlCase{"p.example", "http://p.example:80"}, ProxyUrlCase{"127.0.0.1:8888", "http://127.0.0.1:8888"},
        ProxyUrlCase{"[::1]:3128", "http://[::1]:3128"}, ProxyUrlCase{"https://p.example", "https://p.example:443"},
        ProxyUrlCase{"socks5://s.example", "socks5://s.example:1080"},
        ProxyUrlCase{"socks5h://s.example:9050", "socks5h://s.example:9050"},
        ProxyUrlCase{"http://user:pa%40ss@p.example:8080", "http://user:pa%40ss@p.example:8080"},
        ProxyUrlCase{"http://http://proxy.example:8080", "http://http:80"},
        ProxyUrlCase{"http://p.example:port", std::nullopt}, ProxyUrlCase{"p.example:port", std::nullopt},
        ProxyUrlCase{"http://:3128", std::nullopt}, ProxyUrlCase{"http://", std::nullopt},
        ProxyUrlCase{"ftp://p.example:21", std::nullopt}, ProxyUrlCase{"http://p.example:99999", std::nullopt}));

TEST_F(UpdateCheck, AnswersTheDocumentInFieldOrderWithTheRequestHeadersAsSet) {
    TestHttpServer server(serving(httpResponse(200, "OK", kDocument, {kJson})));
    const Answer answer = check(server);
    ASSERT_TRUE(answer.ok()) << answer.message();
    EXPECT_EQ(answer.resultText(), kDocument);
    EXPECT_EQ(resultOf(answer)["description"], "新功能：导出模板");

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const HttpRequest& request = requests[0];
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, kPath);
    ASSERT_NE(request.header("Accept"), nullptr);
    EXPECT_EQ(*request.header("Accept"), "*/*");
    ASSERT_NE(request.header("Accept-Encoding"), nullptr);
    EXPECT_EQ(*request.header("Accept-Encoding"), "identity");
    EXPECT_EQ(*request.header("Host"), server.hostPort());
    EXPECT_EQ(request.header("User-Agent"), nullptr);
    EXPECT_EQ(request.header("Cookie"), nullptr);
}

TEST_F(UpdateCheck, AnyStatusIsReadLikeSuccess) {
    TestHttpServer server(serving(httpResponse(500, "Internal Server Error", kDocument, {kJson})));
    const Answer answer = check(server);
    ASSERT_TRUE(answer.ok()) << answer.message();
    EXPECT_EQ(resultOf(answer)["version"], "1.2.0");
}

TEST_F(UpdateCheck, ArrayOfThreeStringsIsADocumentToo) {
    TestHttpServer server(serving(httpResponse(200, "OK", R"(["2.0.0","说明","https://e.example/x"])")));
    const Answer answer = check(server);
    ASSERT_TRUE(answer.ok()) << answer.message();
    EXPECT_EQ(answer.resultText(), R"({"version":"2.0.0","description":"说明","download_url":"https://e.example/x"})");
}

TEST_F(UpdateCheck, GbkBodyIsDecodedByItsCharset) {
    const std::string gbk =
        "{\"version\":\"2.0\",\"description\":\"\xD0\xDE\xB8\xB4\xCE\xCA\xCC\xE2\",\"download_url\":\"u\"}";
    TestHttpServer server(serving(httpResponse(200, "OK", gbk, {"Content-Type: application/json; charset=gbk"})));
    const Answer answer = check(server);
    ASSERT_TRUE(answer.ok()) << answer.message();
    EXPECT_EQ(resultOf(answer)["description"], "修复问题");
}

struct ParseFailureCase {
    const char* name;
    int status;
    std::string body;
    std::string readerError;
    std::string shown;
};

void PrintTo(const ParseFailureCase& c, std::ostream* os) {
    *os << c.name;
}

class UpdateCheckParseFailure : public UpdateCheck, public ::testing::WithParamInterface<ParseFailureCase> {};

TEST_P(UpdateCheckParseFailure, NamesTheProblemAndShowsTheFirst200Characters) {
    const ParseFailureCase& c = GetParam();
    TestHttpServer server(serving(httpResponse(c.status, orvessa::statusText(c.status).substr(4), c.body)));
    const Answer answer = check(server);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.message(), parseFailure(c.readerError, c.shown));
}

const std::string kHtml = "<!DOCTYPE html>\n<html><head><title>404 Not Found</title></head>\n<body><h1>Not Found</h1>" +
                          repeat("<p>页面不存在</p>\n", 30) + "</body></html>";
const std::string kChinese300 = repeat("版本更新说明内容", 38).substr(0, 300 * 3);

INSTANTIATE_TEST_SUITE_P(
    Bodies, UpdateCheckParseFailure,
    ::testing::Values(
        ParseFailureCase{"NotFoundHtmlPage", 404, kHtml, "expected value at line 1 column 1",
                         std::string(orvessa::firstCodePoints(kHtml, 200))},
        ParseFailureCase{"ThreeHundredChineseCharacters", 200, kChinese300, "expected value at line 1 column 1",
                         kChinese300.substr(0, 200 * 3)},
        ParseFailureCase{"EmptyBody", 200, "", "EOF while parsing a value at line 1 column 0", ""},
        ParseFailureCase{"MissingDownloadUrl", 200, R"({"version":"1","description":"d"})",
                         "missing field `download_url` at line 1 column 33", R"({"version":"1","description":"d"})"},
        ParseFailureCase{"NullVersion", 200, R"({"version":null,"description":"d","download_url":"u"})",
                         "invalid type: null, expected a string at line 1 column 15",
                         R"({"version":null,"description":"d","download_url":"u"})"},
        ParseFailureCase{"RepeatedVersion", 200,
                         R"({"version":"1","version":"2","description":"d","download_url":"u"})",
                         "duplicate field `version` at line 1 column 24",
                         R"({"version":"1","version":"2","description":"d","download_url":"u"})"},
        ParseFailureCase{"TwoStrings", 200, R"(["1","d"])",
                         "invalid length 2, expected struct VersionInfo with 3 elements at line 1 column 9",
                         R"(["1","d"])"}),
    [](const auto& info) { return info.param.name; });

namespace {

/// Redirects `total` times (mixing codes and relative and absolute targets), then answers the document.
TestHttpServer::Handler redirecting(int total, const int* port) {
    return [total, port](const HttpRequest& request) {
        static const int kCodes[] = {301, 302, 303, 307, 308};
        int hop = 0;
        if (request.target != kPath) {
            if (!request.target.starts_with("/hop/")) return Reply{httpResponse(404, "Not Found", "")};
            hop = std::stoi(request.target.substr(5));
        }
        if (hop == total) return Reply{httpResponse(200, "OK", kDocument)};
        const int code = kCodes[hop % 5];
        const std::string next = "/hop/" + std::to_string(hop + 1);
        const std::string location = hop % 2 == 0 ? next : "https://127.0.0.1:" + std::to_string(*port) + next;
        return Reply{httpResponse(code, orvessa::statusText(code).substr(4), "moved", {"Location: " + location})};
    };
}

} // namespace

TEST_F(UpdateCheck, TenRedirectsAreFollowed) {
    int port = 0;
    TestHttpServer server(redirecting(10, &port));
    port = server.port();
    const Answer answer = check(server);
    ASSERT_TRUE(answer.ok()) << answer.message();
    EXPECT_EQ(server.requests().size(), 11u);
}

TEST_F(UpdateCheck, AnEleventhRedirectFailsTheRequest) {
    int port = 0;
    TestHttpServer server(redirecting(11, &port));
    port = server.port();
    const Answer answer = check(server);
    ASSERT_FALSE(answer.ok());
    EXPECT_TRUE(answer.message().starts_with("网络请求失败: ")) << answer.message();
    EXPECT_NE(answer.message().find("redirect"), std::string::npos) << answer.message();
    EXPECT_EQ(server.requests().size(), 11u);
}

TEST_F(UpdateCheck, RedirectToAnotherSchemeThanHttpFails) {
    TestHttpServer server(serving(httpResponse(302, "Found", "", {"Location: ftp://127.0.0.1/version.json"})));
    const Answer answer = check(server);
    ASSERT_FALSE(answer.ok());
    EXPECT_TRUE(answer.message().starts_with("网络请求失败: ")) << answer.message();
}

TEST_F(UpdateCheck, StalledBodyEndsAtTheTimeLimitWithTheStatus) {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n";
    TestHttpServer server([&](const HttpRequest&) { return Reply{head + R"({"vers)", true}; });
    const Answer answer = check(server);
    ASSERT_FALSE(answer.ok());
    EXPECT_TRUE(answer.message().starts_with("读取响应失败(HTTP 200 OK): Timeout was reached")) << answer.message();
}

TEST_F(UpdateCheck, CancelEndsAStalledBodyBeforeTheTimeLimit) {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n";
    TestHttpServer server([&](const HttpRequest&) { return Reply{head + R"({"vers)", true}; });
    std::atomic<bool> cancel{false};
    std::jthread canceller([&] {
        while (server.requests().empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        cancel = true;
    });
    const Answer answer = checkUpdate(server.hostPort(), &cancel);
    ASSERT_FALSE(answer.ok());
    // Aborted by the flag, not by the 10 s limit (which would read "Timeout was reached"). On a busy machine the flag
    // may be seen before the status line has arrived, so either stage may report it.
    const std::string& message = answer.message();
    EXPECT_TRUE(message.starts_with("读取响应失败(HTTP 200 OK): Operation was aborted by an application callback") ||
                message.starts_with("网络请求失败: Operation was aborted by an application callback"))
        << message;
}

TEST_F(UpdateCheck, CancelledBeforeTheStartSendsNothing) {
    TestHttpServer server(serving(httpResponse(200, "OK", kDocument, {kJson})));
    const std::atomic<bool> cancel{true};
    const Answer answer = checkUpdate(server.hostPort(), &cancel);
    ASSERT_FALSE(answer.ok());
    EXPECT_TRUE(answer.message().starts_with("网络请求失败: Operation was aborted by an application callback"))
        << answer.message();
    EXPECT_TRUE(server.requests().empty());
}

struct BrokenBodyCase {
    int status;
    std::string shownStatus;
};

void PrintTo(const BrokenBodyCase& c, std::ostream* os) {
    *os << c.status;
}

class UpdateCheckBrokenBody : public UpdateCheck, public ::testing::WithParamInterface<BrokenBodyCase> {};

TEST_P(UpdateCheckBrokenBody, IsAReadFailureWithTheStatus) {
    const std::string head =
        "HTTP/1.1 " + std::to_string(GetParam().status) + " Whatever\r\nContent-Length: 100\r\n\r\n";
    TestHttpServer server([&](const HttpRequest&) { return Reply{head + "0123456789"}; });
    const Answer answer = check(server);
    ASSERT_FALSE(answer.ok());
    const std::string prefix = "读取响应失败(HTTP " + GetParam().shownStatus + "): ";
    EXPECT_TRUE(answer.message().starts_with(prefix)) << answer.message();
    EXPECT_GT(answer.message().size(), prefix.size());
}

INSTANTIATE_TEST_SUITE_P(Statuses, UpdateCheckBrokenBody,
                         ::testing::Values(BrokenBodyCase{200, "200 OK"}, BrokenBodyCase{404, "404 Not Found"},
                                           BrokenBodyCase{599, "599 <unknown status code>"}));

TEST_F(UpdateCheck, NoResponseIsANetworkFailure) {
    TestHttpServer silent([](const HttpRequest&) { return Reply{""}; });
    const Answer closed = check(silent);
    ASSERT_FALSE(closed.ok());
    EXPECT_TRUE(closed.message().starts_with("网络请求失败: ")) << closed.message();

    const Answer refused = checkUpdate("127.0.0.1:" + std::to_string(orvessa::test::unusedPort()));
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.message().starts_with("网络请求失败: Couldn't connect to server")) << refused.message();
}

TEST_F(UpdateCheck, UnresolvableHostIsANetworkFailure) {
    const Answer answer = checkUpdate("orvessa-update.invalid");
    ASSERT_FALSE(answer.ok());
    EXPECT_TRUE(answer.message().starts_with("网络请求失败: ")) << answer.message();
}

TEST_F(UpdateCheck, CertificateAndHostNameAreVerified) {
    TestHttpServer server(serving(httpResponse(200, "OK", kDocument)));
    ::unsetenv("SSL_CERT_FILE"); // the system's store does not know the test authority
    const Answer untrusted = check(server);
    ASSERT_FALSE(untrusted.ok());
    EXPECT_TRUE(untrusted.message().starts_with("网络请求失败: ")) << untrusted.message();
    EXPECT_NE(untrusted.message().find("certificate"), std::string::npos) << untrusted.message();

    ::setenv("SSL_CERT_FILE", TestPki::get().caFile.c_str(), 1);
    TestHttpServer otherName(serving(httpResponse(200, "OK", kDocument)), TestHttpServer::Tls::OtherName);
    const Answer mismatch = check(otherName);
    ASSERT_FALSE(mismatch.ok());
    EXPECT_TRUE(mismatch.message().starts_with("网络请求失败: ")) << mismatch.message();
    EXPECT_EQ(otherName.requests().size(), 0u);
}

TEST_F(UpdateCheck, TrustStoreFolderFromSslCertDir) {
    const std::string dir = TestPki::get().dir + "/hashed-" + std::to_string(::getpid());
    std::filesystem::create_directories(dir);
#ifdef _WIN32
    // No shell to run the openssl tool: the same hashed name from the library.
    {
        std::FILE* pem = std::fopen(TestPki::get().caFile.c_str(), "rb");
        ASSERT_NE(pem, nullptr);
        X509* ca = PEM_read_X509(pem, nullptr, nullptr, nullptr);
        std::fclose(pem);
        ASSERT_NE(ca, nullptr);
        char name[16];
        std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(ca));
        X509_free(ca);
        std::filesystem::copy_file(TestPki::get().caFile, std::filesystem::path(dir) / name);
    }
#else
    const std::string link = "cd " + dir + " && cp " + TestPki::get().caFile + " \"$(openssl x509 -hash -noout -in " +
                             TestPki::get().caFile + ").0\"";
    ASSERT_EQ(std::system(link.c_str()), 0);
#endif
    ::setenv("SSL_CERT_FILE", (dir + "/none.pem").c_str(), 1);
    ::setenv("SSL_CERT_DIR", dir.c_str(), 1);
    TestHttpServer server(serving(httpResponse(200, "OK", kDocument)));
    const Answer answer = check(server);
    EXPECT_TRUE(answer.ok()) << answer.message();
}

// ---- proxies ----

TEST_F(UpdateCheck, HttpsProxyVariableTunnelsTheRequest) {
    TestConnectProxy proxy;
    TestHttpServer server(serving(httpResponse(200, "OK", kDocument)));
    ::setenv("https_proxy", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
    ::setenv("no_proxy", "127.0.0.1,localhost", 1); // no bypass list applies to a discovered proxy
    const Answer answer = check(server);
    ASSERT_TRUE(answer.ok()) << answer.message();
    EXPECT_EQ(proxy.requestLines(), std::vector<std::string>{"CONNECT " + server.hostPort() + " HTTP/1.1"});
}

TEST_F(UpdateCheck, BareHostAndPortNamesAnHttpProxy) {
    TestConnectProxy proxy;
    TestHttpServer server(serving(httpResponse(200, "OK", kDocument)));
    ::setenv("HTTPS_PROXY", ("  127.0.0.1:" + std::to_string(proxy.port()) + " ").c_str(), 1);
    const Answer answer = check(server);
    ASSERT_TRUE(answer.ok()) << answer.message();
    EXPECT_EQ(proxy.requestLines(), std::vector<std::string>{"CONNECT " + server.hostPort() + " HTTP/1.1"});
}

TEST_F(UpdateCheck, HttpProxyVariableServesHttpsWhenNoHttpsOneIsSet) {
    TestConnectProxy proxy;
    TestHttpServer server(serving(httpResponse(200, "OK", kDocument)));
    ::setenv("https_proxy", "   ", 1);
    ::setenv("HTTP_PROXY", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
    const Answer answer = check(server);
    ASSERT_TRUE(answer.ok()) << answer.message();
    EXPECT_EQ(proxy.requestLines().size(), 1u);
}

TEST_F(UpdateCheck, ProxyThatDoesNotAnswerIsANetworkFailure) {
    TestHttpServer server(serving(httpResponse(200, "OK", kDocument)));
    ::setenv("https_proxy", ("http://127.0.0.1:" + std::to_string(orvessa::test::unusedPort())).c_str(), 1);
    const Answer answer = check(server);
    ASSERT_FALSE(answer.ok());
    EXPECT_TRUE(answer.message().starts_with("网络请求失败: ")) << answer.message();
    EXPECT_EQ(server.requests().size(), 0u);
}

TEST_F(UpdateCheck, RejectedProxyUrlIsDroppedAndTheRequestGoesDirect) {
    TestHttpServer server(serving(httpResponse(200, "OK", kDocument)));
    ::setenv("https_proxy", "http://127.0.0.1:notaport", 1);
    const Answer answer = check(server);
    ASSERT_TRUE(answer.ok()) << answer.message();
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(UpdateCheck, DiscoveredProxyServesHttpsOnlyNotAnHttpRedirectTarget) {
    TestConnectProxy proxy;
    TestHttpServer plain(serving(httpResponse(200, "OK", kDocument)), TestHttpServer::Tls::Off);
    TestHttpServer secure(serving(httpResponse(302, "Found", "", {"Location: http://" + plain.hostPort() + kPath})));
    ::setenv("https_proxy", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
    const Answer answer = check(secure);
    ASSERT_TRUE(answer.ok()) << answer.message();
    EXPECT_EQ(proxy.requestLines(), std::vector<std::string>{"CONNECT " + secure.hostPort() + " HTTP/1.1"});
    ASSERT_EQ(plain.requests().size(), 1u);
    EXPECT_EQ(plain.requests()[0].target, kPath); // origin form: asked directly, not through a proxy
}

TEST_F(UpdateCheck, WithoutADiscoveredProxyAllProxyAppliesWithNoProxyAsBypass) {
    TestConnectProxy proxy;
    TestHttpServer server(serving(httpResponse(200, "OK", kDocument)));
    ::setenv("ALL_PROXY", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
    const Answer proxied = check(server);
    ASSERT_TRUE(proxied.ok()) << proxied.message();
    EXPECT_EQ(proxy.requestLines().size(), 1u);

    ::setenv("NO_PROXY", "127.0.0.1", 1);
    const Answer direct = check(server);
    ASSERT_TRUE(direct.ok()) << direct.message();
    EXPECT_EQ(proxy.requestLines().size(), 1u);
}
