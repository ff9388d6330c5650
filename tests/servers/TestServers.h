#pragma once

// Real servers on the loopback interface for the update check's tests: an HTTP(S) server that answers scripted
// bytes, and an HTTP CONNECT proxy that relays to it and records what it was asked.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvessa::test {

/// A throw-away certificate authority with two server certificates signed by it, made by the openssl tool in a
/// temporary folder: one for localhost and 127.0.0.1, one for another name only.
struct TestPki {
    std::string dir;
    std::string caFile;   // the CA certificate (PEM), for SSL_CERT_FILE
    std::string certFile; // localhost, 127.0.0.1
    std::string keyFile;
    std::string otherNameCert; // only "other-name.test"
    std::string otherNameKey;

    /// Made once per process; throws std::runtime_error when the openssl tool fails.
    static const TestPki& get();
};

struct HttpRequest {
    std::string method;
    std::string target;
    std::string head; // request line and header lines as received
    std::vector<std::pair<std::string, std::string>> headers;

    /// The first value of a header (name not case-sensitive), or nullptr.
    const std::string* header(const std::string& name) const;
};

/// What the server sends for a request; with `stall` it then keeps the connection open, silent, until the client
/// gives up or the server stops.
struct Reply {
    std::string bytes;
    bool stall = false;
};

/// A complete HTTP/1.1 response with Content-Length and "Connection: close".
std::string httpResponse(int status, const std::string& reason, const std::string& body,
                         const std::vector<std::string>& headerLines = {});

class TestHttpServer {
public:
    using Handler = std::function<Reply(const HttpRequest&)>;
    enum class Tls { Off, On, OtherName };

    explicit TestHttpServer(Handler handler, Tls tls = Tls::On);
    ~TestHttpServer();
    TestHttpServer(const TestHttpServer&) = delete;
    TestHttpServer& operator=(const TestHttpServer&) = delete;

    int port() const { return m_port; }
    /// "127.0.0.1:<port>"
    std::string hostPort() const;
    std::vector<HttpRequest> requests() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
    int m_port = 0;
};

/// A forward proxy that understands CONNECT (tunnels) and records the request line of every request.
class TestConnectProxy {
public:
    TestConnectProxy();
    ~TestConnectProxy();
    TestConnectProxy(const TestConnectProxy&) = delete;
    TestConnectProxy& operator=(const TestConnectProxy&) = delete;

    int port() const { return m_port; }
    std::vector<std::string> requestLines() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
    int m_port = 0;
};

/// A port on 127.0.0.1 where nothing listens (bound and closed again).
int unusedPort();

} // namespace orvessa::test
