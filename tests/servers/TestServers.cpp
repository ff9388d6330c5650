#include "servers/TestServers.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <fcntl.h>
#endif
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string_view>

namespace orvessa::test {
namespace {

#ifdef _WIN32
// Winsock under the POSIX names this file uses. Socket handles are small numbers in practice; OpenSSL keeps them
// in an int as well.
constexpr int SOCK_CLOEXEC = 0;
// Winsock raises no signal on a broken connection, so there is nothing to suppress.
constexpr int MSG_NOSIGNAL = 0;
constexpr int SHUT_WR = SD_SEND;
// Constructed during static initialisation, before main, because socket calls fail until
// WSAStartup has run.
const struct WinsockStartup {
    WinsockStartup() {
        WSADATA data;
        ::WSAStartup(MAKEWORD(2, 2), &data);
    }
} winsockStartup;
int closeSocket(int fd) {
    return ::closesocket(static_cast<SOCKET>(fd));
}
int pollSockets(pollfd* fds, unsigned long count, int timeoutMs) {
    return ::WSAPoll(fds, count, timeoutMs);
}
pollfd pollEntry(int fd) {
    return pollfd{static_cast<SOCKET>(fd), POLLIN, 0};
}
int acceptSocket(int fd) {
    return static_cast<int>(::accept(static_cast<SOCKET>(fd), nullptr, nullptr));
}
#else
int closeSocket(int fd) {
    return ::close(fd);
}
int pollSockets(pollfd* fds, unsigned long count, int timeoutMs) {
    return ::poll(fds, count, timeoutMs);
}
pollfd pollEntry(int fd) {
    return pollfd{fd, POLLIN, 0};
}
// Sets close-on-exec in the same call, so a command started by run() on another thread cannot
// inherit the socket in between.
int acceptSocket(int fd) {
    return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
}
#endif
// The cast serves both platforms: Winsock wants const char*, and POSIX takes const void*, to which
// it converts.
int setOption(int fd, int name, const void* value, socklen_t size) {
    return ::setsockopt(fd, SOL_SOCKET, name, static_cast<const char*>(value), size);
}

#ifndef _WIN32 // the Windows tests get their files made beforehand
// The command goes through the shell, which the "cd ... &&" chains and the output redirection rely
// on.
void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("command failed: " + command);
}
#endif

// Returns a listening socket that the caller must close, and stores its number in port, which
// stays untouched if this throws.
int listenOnLoopback(int& port) {
    const int fd = static_cast<int>(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd < 0) throw std::runtime_error("socket failed");
#ifndef _WIN32 // on Windows the option lets another socket take the same port
    const int one = 1;
    setOption(fd, SO_REUSEADDR, &one, sizeof one);
#endif
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port, so parallel test runs do not collide. getsockname
    // below reads back which one it was.
    addr.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
        closeSocket(fd);
        throw std::runtime_error("bind/listen failed");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
}

void setTimeouts(int fd, int milliseconds) {
#ifdef _WIN32
    const DWORD value = static_cast<DWORD>(milliseconds);
#else
    // Splits into seconds and microseconds: 5000 gives {5, 0} and 200 gives {0, 200000}. Winsock
    // takes plain milliseconds instead.
    const timeval value{milliseconds / 1000, (milliseconds % 1000) * 1000};
#endif
    setOption(fd, SO_RCVTIMEO, &value, sizeof value);
    setOption(fd, SO_SNDTIMEO, &value, sizeof value);
}

/// Waits until `fd` is readable or the wake pipe says stop. True when `fd` is readable.
bool waitReadable(int fd, int wakeFd, int timeoutMs = -1) {
    pollfd fds[2] = {pollEntry(fd), pollEntry(wakeFd)};
    while (true) {
        const int rc = pollSockets(fds, 2, timeoutMs);
        if (rc < 0 && errno == EINTR) continue;
        // Zero means the timeout ran out. Callers get the same false for that, for an error and
        // for a stop.
        if (rc <= 0) return false;
        // Looked at before fd, so a stop wins when both are ready.
        if (fds[1].revents != 0) return false;
        // A hangup or error counts as readable too; the caller's next call on the socket then
        // reports it.
        return fds[0].revents != 0;
    }
}

/// One accepted connection, plain or TLS.
class Connection {
public:
    // Takes over fd, which the destructor closes. A null tls means plain TCP.
    Connection(int fd, SSL_CTX* tls) : m_fd(fd) {
        // Set before the handshake, so a client that connects and stays silent cannot block
        // SSL_accept for good.
        setTimeouts(fd, 5000);
        if (tls != nullptr) {
            m_ssl = SSL_new(tls);
            SSL_set_fd(m_ssl, fd);
            // Recorded instead of thrown: the object is then complete, and its destructor still
            // runs and closes the socket.
            if (SSL_accept(m_ssl) <= 0) m_ok = false;
        }
    }
    ~Connection() {
        if (m_ssl != nullptr) {
            // SSL_shutdown must not be called on a connection whose handshake failed.
            if (m_ok) SSL_shutdown(m_ssl);
            SSL_free(m_ssl);
        }
        ::shutdown(m_fd, SHUT_WR);
        // Drain what the client still sends, so that closing does not reset the connection under its reads.
        char buffer[4096];
        // Shortens the wait from 5 seconds to 200 ms per recv, so an idle client does not hold up
        // the join in ~Acceptor for long.
        setTimeouts(m_fd, 200);
        while (::recv(m_fd, buffer, sizeof buffer, 0) > 0) {
        }
        closeSocket(m_fd);
    }
    bool ok() const { return m_ok; }
    int fd() const { return m_fd; }

    long read(char* buffer, std::size_t size) {
        if (m_ssl != nullptr) return SSL_read(m_ssl, buffer, static_cast<int>(size));
        return ::recv(m_fd, buffer, size, 0);
    }
    // Loops because one write may take just part of the bytes. False means that the client is gone
    // or timed out.
    bool writeAll(std::string_view bytes) {
        while (!bytes.empty()) {
            const long n = m_ssl != nullptr ? SSL_write(m_ssl, bytes.data(), static_cast<int>(bytes.size()))
                                            : ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    /// Reads up to the blank line that ends a request head; the rest read beyond it goes to `extra`.
    bool readHead(std::string& head, std::string& extra) {
        char buffer[4096];
        // Searches the whole head again after each read, so a blank line split across two reads is
        // still found.
        while (head.find("\r\n\r\n") == std::string::npos) {
            // Checked before reading, so head can grow to at most 65536 + 4096 bytes.
            if (head.size() > 65536) return false;
            const long n = read(buffer, sizeof buffer);
            if (n <= 0) return false;
            head.append(buffer, static_cast<std::size_t>(n));
        }
        const std::size_t end = head.find("\r\n\r\n") + 4;
        // Must be copied out before the resize below cuts it off.
        extra = head.substr(end);
        head.resize(end);
        return true;
    }

private:
    int m_fd;
    SSL* m_ssl = nullptr;
    bool m_ok = true;
};

// Expects a head from readHead: the searches for "\r\n" rely on the blank line at its end and do
// not handle a missing one.
HttpRequest parseRequest(const std::string& head) {
    HttpRequest request;
    request.head = head;
    std::size_t lineEnd = head.find("\r\n");
    const std::string first = head.substr(0, lineEnd);
    const std::size_t sp1 = first.find(' ');
    const std::size_t sp2 = first.find(' ', sp1 + 1);
    request.method = first.substr(0, sp1);
    // For "GET /x HTTP/1.1" the spaces are at 3 and 6, so this takes 6 - 3 - 1 = 2 characters from
    // position 4: "/x".
    request.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t pos = lineEnd + 2;
    while (pos < head.size()) {
        lineEnd = head.find("\r\n", pos);
        const std::string line = head.substr(pos, lineEnd - pos);
        pos = lineEnd + 2;
        if (line.empty()) break;
        const std::size_t colon = line.find(':');
        // A line without a colon is skipped and does not fail the request.
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ')
            value.erase(0, 1);
        request.headers.emplace_back(line.substr(0, colon), value);
    }
    return request;
}

#ifdef _WIN32
/// A loopback datagram socket that turns readable, for good, once stop() sent itself a datagram (Winsock cannot
/// poll a pipe).
class StopSignal {
public:
    StopSignal() {
        m_fd = static_cast<int>(::socket(AF_INET, SOCK_DGRAM, 0));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int len = sizeof addr;
        // Binds to port 0 and keeps the chosen address in m_addr, which is where stop() sends.
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&m_addr), &len) != 0)
            throw std::runtime_error("stop socket failed");
    }
    ~StopSignal() { closeSocket(m_fd); }
    void stop() {
        const char c = 1;
        ::sendto(m_fd, &c, 1, 0, reinterpret_cast<const sockaddr*>(&m_addr), sizeof m_addr);
    }
    int fd() const { return m_fd; }

private:
    int m_fd;
    sockaddr_in m_addr{};
};
#else
/// A pipe whose read end turns readable, for good, once stop() was called.
class StopSignal {
public:
    StopSignal() {
        if (::pipe2(m_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    }
    ~StopSignal() {
        ::close(m_fds[0]);
        ::close(m_fds[1]);
    }
    // Nobody reads the byte, so the pipe stays readable and one call wakes all threads that poll
    // it, now or later.
    void stop() {
        const char c = 1;
        [[maybe_unused]] const auto n = ::write(m_fds[1], &c, 1);
    }
    int fd() const { return m_fds[0]; }

private:
    int m_fds[2];
};
#endif

/// Accepts on a listening socket and runs each connection on its own thread until stopped.
class Acceptor {
public:
    using Serve = std::function<void(int fd)>;
    // Takes over listenFd but just refers to stop, which must outlive this object. The thread
    // starts in the body, once the members it uses are initialised.
    Acceptor(int listenFd, StopSignal& stop, Serve serve)
        : m_listenFd(listenFd), m_stop(stop), m_serve(std::move(serve)) {
        m_thread = std::thread([this] { loop(); });
    }
    // The order matters: after the signal, the accept thread is joined first, so that
    // m_connections can no longer grow while its threads are joined.
    ~Acceptor() {
        m_stop.stop();
        m_thread.join();
        for (std::thread& t : m_connections)
            t.join();
        closeSocket(m_listenFd);
    }

private:
    int m_listenFd;
    StopSignal& m_stop;
    Serve m_serve;
    std::thread m_thread;
    // Needs no lock: the accept thread fills it, and the destructor reads it after joining that
    // thread. Finished threads stay here until then.
    std::vector<std::thread> m_connections;

    void loop() {
        while (waitReadable(m_listenFd, m_stop.fd())) {
            const int fd = acceptSocket(m_listenFd);
            // The client may have gone away before accept; the loop goes back to waiting.
            if (fd < 0) continue;
            m_connections.emplace_back([this, fd] { m_serve(fd); });
        }
    }
};

// The files both ways of making the authority leave in its folder.
void nameFiles(TestPki& p) {
    p.caFile = p.dir + "/ca.pem";
    p.certFile = p.dir + "/server.pem";
    p.keyFile = p.dir + "/server.key";
    p.otherNameCert = p.dir + "/other.pem";
    p.otherNameKey = p.dir + "/other.key";
}

} // namespace

#ifdef _WIN32
// The test program cannot run the openssl tool here: scripts/test-windows.sh makes the same files with it and names
// their folder in ORVESSA_TEST_PKI.
const TestPki& TestPki::get() {
    // A static local is initialised once even if several threads call, and an exception leaves it
    // uninitialised, so the next call tries again.
    static const TestPki pki = [] {
        const char* dir = std::getenv("ORVESSA_TEST_PKI");
        if (dir == nullptr || *dir == '\0') throw std::runtime_error("ORVESSA_TEST_PKI is not set");
        TestPki p;
        p.dir = dir;
        nameFiles(p);
        return p;
    }();
    return pki;
}
#else
const TestPki& TestPki::get() {
    static const TestPki pki = [] {
        // A writable array, because mkdtemp replaces the X characters in place.
        char pattern[] = "/tmp/orvessa-pki-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
        TestPki p;
        p.dir = pattern;
        // With -nodes the private keys are not encrypted, so no command stops to ask for a
        // passphrase.
        const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        const std::string quiet = " >/dev/null 2>&1";
        run("cd " + p.dir + " && openssl req -x509 " + ec +
            " -keyout ca.key -out ca.pem -days 3 -subj '/CN=Orvessa Test CA'"
            " -addext 'basicConstraints=critical,CA:TRUE' -addext 'keyUsage=critical,keyCertSign,cRLSign'" +
            quiet);
        // Makes key and request, then has the CA sign them. The files are called after name, so
        // "server" and "other" must match the paths in nameFiles.
        auto issue = [&](const std::string& name, const std::string& san) {
            // The temporary stream is destroyed at the end of this statement, so the file is
            // flushed and closed before openssl reads it.
            std::ofstream(p.dir + "/" + name + ".ext")
                << "subjectAltName=" << san << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
            run("cd " + p.dir + " && openssl req -new " + ec + " -keyout " + name + ".key -out " + name +
                ".csr -subj '/CN=" + name + "'" + quiet);
            // The extensions come from the .ext file at signing; the request itself carries no
            // alternative names.
            run("cd " + p.dir + " && openssl x509 -req -in " + name + ".csr -CA ca.pem -CAkey ca.key -CAcreateserial" +
                " -days 3 -out " + name + ".pem -extfile " + name + ".ext" + quiet);
        };
        issue("server", "DNS:localhost,IP:127.0.0.1");
        // Signed by the same CA, so a client that trusts ca.pem fails on the name alone.
        issue("other", "DNS:other-name.test");
        nameFiles(p);
        return p;
    }();
    // Constructed after pki and therefore destroyed before it, so pki.dir is still valid when the
    // folder is removed at exit.
    static const struct Cleanup {
        ~Cleanup() {
            // The overload with an error code does not throw, which would end the process from a
            // destructor.
            std::error_code ignored;
            std::filesystem::remove_all(pki.dir, ignored);
        }
    } cleanup;
    return pki;
}
#endif

// The result points into headers, so it is valid as long as this request exists and its headers do
// not change.
const std::string* HttpRequest::header(const std::string& name) const {
    // tolower is undefined for negative values, hence the cast through unsigned char.
    auto lower = [](std::string s) {
        for (char& c : s)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    };
    for (const auto& [key, value] : headers)
        if (lower(key) == lower(name)) return &value;
    return nullptr;
}

// Header lines come without their line end, which is added here. Content-Length counts bytes: the
// body "only CONNECT here" gives 17.
std::string httpResponse(int status, const std::string& reason, const std::string& body,
                         const std::vector<std::string>& headerLines) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
    for (const std::string& line : headerLines)
        out += line + "\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    return out + body;
}

struct TestHttpServer::Impl {
    Handler handler;
    SSL_CTX* tls = nullptr;
    // Guards requests, which connection threads append to while the test reads.
    mutable std::mutex mutex;
    std::vector<HttpRequest> requests;
    StopSignal stop;
    // Declared after stop, which it refers to, so it is destroyed first.
    std::unique_ptr<Acceptor> acceptor;

    void serve(int fd) {
        Connection connection(fd, tls);
        if (!connection.ok()) return;
        std::string head;
        std::string extra;
        if (!connection.readHead(head, extra)) return;
        HttpRequest request = parseRequest(head);
        {
            std::lock_guard lock(mutex);
            // Stored before the reply is sent, so a client that has an answer can rely on finding
            // its request in requests().
            requests.push_back(request);
        }
        // Called without the lock, so a handler may itself call requests(). It can run on several
        // threads at once and must not throw, as an exception leaving a thread ends the process.
        const Reply reply = handler(request);
        if (!connection.writeAll(reply.bytes)) return;
        // Ends when the client closes or sends anything more, or on the stop signal; there is no
        // timeout.
        if (reply.stall) waitReadable(connection.fd(), stop.fd());
    }
};

TestHttpServer::TestHttpServer(Handler handler, Tls tls) : m_impl(std::make_unique<Impl>()) {
#ifndef _WIN32
    // OpenSSL writes to a socket the client already closed; that must fail the write, not kill the test.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    // Handler and TLS context must be set before the Acceptor exists, as it can serve a connection
    // at once.
    m_impl->handler = std::move(handler);
    if (tls != Tls::Off) {
        const TestPki& pki = TestPki::get();
        m_impl->tls = SSL_CTX_new(TLS_server_method());
        const std::string& cert = tls == Tls::On ? pki.certFile : pki.otherNameCert;
        const std::string& key = tls == Tls::On ? pki.keyFile : pki.otherNameKey;
        if (SSL_CTX_use_certificate_chain_file(m_impl->tls, cert.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(m_impl->tls, key.c_str(), SSL_FILETYPE_PEM) != 1) {
            throw std::runtime_error("cannot load the test certificate");
        }
    }
    // The socket listens from here on, so a client that connects right after construction is
    // queued and not refused.
    const int fd = listenOnLoopback(m_port);
    // The threads hold the Impl and not this object; its address is fixed, and it outlives the
    // Acceptor.
    Impl* impl = m_impl.get();
    m_impl->acceptor = std::make_unique<Acceptor>(fd, impl->stop, [impl](int connection) { impl->serve(connection); });
}

TestHttpServer::~TestHttpServer() {
    // Joins the connection threads first, since they use the TLS context freed below.
    m_impl->acceptor.reset();
    if (m_impl->tls != nullptr) SSL_CTX_free(m_impl->tls);
}

std::string TestHttpServer::hostPort() const {
    return "127.0.0.1:" + std::to_string(m_port);
}

// Returns a copy, so the caller can go through it without the lock while more requests arrive.
std::vector<HttpRequest> TestHttpServer::requests() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->requests;
}

struct TestConnectProxy::Impl {
    mutable std::mutex mutex;
    std::vector<std::string> lines;
    StopSignal stop;
    std::unique_ptr<Acceptor> acceptor;

    void serve(int fd) {
        Connection client(fd, nullptr);
        std::string head;
        std::string extra;
        if (!client.readHead(head, extra)) return;
        const std::string line = head.substr(0, head.find("\r\n"));
        {
            std::lock_guard lock(mutex);
            // Comes before the checks below, so refused requests are recorded as well.
            lines.push_back(line);
        }
        const HttpRequest request = parseRequest(head);
        if (request.method != "CONNECT") {
            client.writeAll(httpResponse(502, "Bad Gateway", "only CONNECT here"));
            return;
        }
        const std::size_t colon = request.target.rfind(':');
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(std::atoi(request.target.c_str() + colon + 1)));
        std::string host = request.target.substr(0, colon);
        // inet_pton reads numeric addresses and looks up no names, so localhost is mapped by hand.
        // Other names get a 502.
        if (host == "localhost") host = "127.0.0.1";
        if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
            client.writeAll(httpResponse(502, "Bad Gateway", "unknown host"));
            return;
        }
        const int upstream = static_cast<int>(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            closeSocket(upstream);
            client.writeAll(httpResponse(502, "Bad Gateway", "connect failed"));
            return;
        }
        // Has to go out before any relayed byte, because the client takes what follows this head
        // as tunnel data.
        client.writeAll("HTTP/1.1 200 Connection established\r\n\r\n");
        // Bytes that arrived together with the head already belong to the tunnel and must reach
        // the server ahead of what relay() reads.
        if (!extra.empty()) ::send(upstream, extra.data(), extra.size(), MSG_NOSIGNAL);
        relay(client.fd(), upstream);
        closeSocket(upstream);
    }

    // Copies bytes both ways on one thread until either side closes or fails, or the stop signal
    // comes. It closes neither socket; serve() does that for b and the Connection for a.
    void relay(int a, int b) {
        char buffer[16384];
        while (true) {
            pollfd fds[3] = {pollEntry(a), pollEntry(b), pollEntry(stop.fd())};
            if (pollSockets(fds, 3, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[2].revents != 0) return;
            for (int i = 0; i < 2; ++i) {
                if (fds[i].revents == 0) continue;
                // Also called on a hangup or error, where it returns 0 or less and so ends the
                // tunnel.
                const long n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
                if (n <= 0) return;
                // 1 - i picks the other side: what came from 0 goes to 1 and the reverse.
                if (::send(fds[1 - i].fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) return;
            }
        }
    }
};

// Leaves SIGPIPE alone, unlike TestHttpServer: the sockets here are plain, and their sends pass
// MSG_NOSIGNAL.
TestConnectProxy::TestConnectProxy() : m_impl(std::make_unique<Impl>()) {
    const int fd = listenOnLoopback(m_port);
    Impl* impl = m_impl.get();
    m_impl->acceptor = std::make_unique<Acceptor>(fd, impl->stop, [impl](int connection) { impl->serve(connection); });
}

TestConnectProxy::~TestConnectProxy() {
    // Stops open tunnels and joins their threads while the Impl they use still exists.
    m_impl->acceptor.reset();
}

std::vector<std::string> TestConnectProxy::requestLines() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->lines;
}

int unusedPort() {
    int port = 0;
    // Lets the system choose a free port and closes it at once, so a connection attempt there is
    // refused.
    closeSocket(listenOnLoopback(port));
    return port;
}

} // namespace orvessa::test
