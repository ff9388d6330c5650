/*
 * Fetches a version document over HTTPS and turns it, or the failure, into an Answer. checkUpdate
 * picks the proxy, builds a VersionRequest, runs get, decodes the body and hands the text to
 * readVersionInfo; the stages put different prefixes on their failure texts. Within get, libcurl
 * performs one hop at a time and the callbacks fill a shared Response, from which get decides
 * whether to follow a redirect, return or throw. Proxy URLs pass through clientProxyUrl before
 * libcurl sees them. libcurl holds addresses inside the VersionRequest, so it must stay where it
 * was built.
 */
#include "UpdateCheck.h"

#include "ProxyDiscovery.h"
#include "SystemNetwork.h"
#include "VersionInfo.h"
#include "core/Error.h"
#include "core/platform/Platform.h"
#include "core/text/Text.h"
#include "core/text/TextDecode.h"
#include "core/text/Utf8.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <utility>

namespace orvessa {
namespace {

constexpr std::string_view kCreateFailed = "创建客户端失败: ";
constexpr std::string_view kRequestFailed = "网络请求失败: ";
// Leaves its bracket open: failureAfterHead appends the status text and the closing bracket.
constexpr std::string_view kReadFailed = "读取响应失败(HTTP ";
constexpr std::string_view kJsonFailed = "JSON解析失败: ";
constexpr std::string_view kServerSent = "。服务器返回(前200字): ";

// Covers the whole redirect chain, not each hop: get fixes one deadline and gives each hop what is
// left of it.
constexpr std::chrono::milliseconds kTotalLimit{10'000};
constexpr int kMaxRedirects = 10;
constexpr std::size_t kShownCharacters = 200;

struct CurlDeleter {
    void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
struct UrlDeleter {
    void operator()(CURLU* url) const noexcept { curl_url_cleanup(url); }
};
// Strings from curl_url_get are allocated by libcurl, so curl_free must release them, not delete.
struct CurlStringDeleter {
    void operator()(char* text) const noexcept { curl_free(text); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;
using CurlString = std::unique_ptr<char, CurlStringDeleter>;

// Global setup has to be finished before a handle is created. call_once also makes a second thread
// wait until the first has completed it.
void initCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// curl_easy_setopt is variadic and converts nothing, so T must already be the type libcurl reads
// for the option: long for numbers (1L, not 1) and a typed null pointer for strings. A refused
// option throws, which checkUpdate reports as a failed client creation.
template <typename T> void setOption(CURL* handle, CURLoption option, T value) {
    const CURLcode rc = curl_easy_setopt(handle, option, value);
    if (rc != CURLE_OK) throw Error(curl_easy_strerror(rc));
}

bool startsWithIgnoreCase(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && equalsIgnoringAsciiCase(s.substr(0, prefix.size()), prefix);
}

// Also strips the CR LF that ends a header line, so the line that closes a head comes out empty.
std::string_view trimBlanks(std::string_view s) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && blank(s.back()))
        s.remove_suffix(1);
    return s;
}

// With flags 0 libcurl returns only what the URL itself holds: a port that is not written gives an
// error, hence nullopt, and user and password stay percent-encoded.
std::optional<std::string> urlPart(CURLU* url, CURLUPart part) {
    char* raw = nullptr;
    if (curl_url_get(url, part, &raw, 0) != CURLUE_OK || raw == nullptr) return std::nullopt;
    // Takes ownership before the copy, so that the string is freed even if the copy throws.
    CurlString owner(raw);
    return std::string(raw);
}

// OpenSSL's own default trust store: its compiled-in file and folder, or SSL_CERT_FILE and SSL_CERT_DIR. On Windows
// the system's roots when neither variable is set.
CURLcode useDefaultTrustStore(CURL*, void* sslContext, void*) {
    auto* context = static_cast<SSL_CTX*>(sslContext);
    const std::optional<std::string> file = platform::environment("SSL_CERT_FILE");
    const std::optional<std::string> dir = platform::environment("SSL_CERT_DIR");
    // A variable set to nothing counts as unset, and one non-empty variable is enough to pass over
    // the system's store.
    if ((!file || file->empty()) && (!dir || dir->empty())) {
        // nullopt goes on to OpenSSL's own paths, but a system store that gave no root fails the
        // connection instead of falling through.
        if (const std::optional<bool> added = addSystemRoots(context))
            return *added ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
    }
    if (SSL_CTX_set_default_verify_paths(context) != 1) return CURLE_SSL_CACERT_BADFILE;
    return CURLE_OK;
}

/// The redirect's target, resolved against the URL that answered it; nullopt when it cannot be read.
std::optional<std::string> resolveLocation(const std::string& base, const std::string& location) {
    UrlHandle url(curl_url());
    if (!url) return std::nullopt;
    if (curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
    // The handle already holds the base, so libcurl resolves a relative location against it:
    // new.json, answered by /uploads/version.json, becomes /uploads/new.json. Schemes libcurl does
    // not support pass here; CURLOPT_PROTOCOLS_STR limits what the next hop may use.
    if (curl_url_set(url.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    return urlPart(url.get(), CURLUPART_URL);
}

/// What one request saw of its response.
struct Response {
    std::string url; // the URL asked for
    long status = 0;
    bool headComplete = false; // the head of a final response arrived; its body follows
    bool redirect = false;     // the head of a redirect to follow arrived; the transfer was stopped there
    bool contentTypeSeen = false;
    std::string contentType;
    std::optional<std::string> location;
    std::optional<std::string> target; // where a followed redirect leads
    std::string body;

    // Runs on each status line, so that an interim 100 leaves nothing behind for the 200 that
    // follows it on the same request.
    void startHead(long code) {
        status = code;
        headComplete = false;
        redirect = false;
        contentTypeSeen = false;
        contentType.clear();
        location.reset();
        target.reset();
    }
};

// Other 3xx codes, such as 300 or 304, are treated as final answers.
bool isFollowedRedirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// libcurl calls this once per header line, including the status line and the blank line that
// closes the head. Returning anything but length stops the transfer, and curl_easy_perform then
// reports a write error.
std::size_t handleHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto* response = static_cast<Response*>(user);
    const std::size_t length = size * count;
    const std::string_view line(data, length);
    if (line.starts_with("HTTP/")) {
        // "HTTP/1.1 404 Not Found" or "HTTP/2 200": the code follows the first blank.
        long code = 0;
        const std::size_t blank = line.find(' ');
        // Three characters must follow the blank. In "HTTP/2 200" the blank is at 6, so positions
        // 7 to 9 are read and code grows from 2 to 20 to 200. Without digits it stays 0, which is
        // below 200 and so counts as interim.
        if (blank != std::string_view::npos && blank + 3 < line.size()) {
            for (std::size_t i = blank + 1; i < blank + 4; ++i) {
                if (line[i] < '0' || line[i] > '9') break;
                code = code * 10 + (line[i] - '0');
            }
        }
        response->startHead(code);
        return length;
    }
    if (trimBlanks(line).empty()) {
        if (response->status < 200) return length; // an interim response; the real head follows
        // Decided only at the blank line, because Location may stand anywhere in the head. A
        // redirect without a usable Location falls through and becomes the final answer.
        if (isFollowedRedirect(response->status) && response->location) {
            // A target that cannot be read leaves the redirect itself as the answer.
            response->target = resolveLocation(response->url, *response->location);
            if (response->target) {
                response->redirect = true;
                return 0; // followed from here, without waiting for the redirect's body
            }
        }
        // From here on get reports a failure as one of reading the response, no longer as one of
        // the request.
        response->headComplete = true;
        return length;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return length;
    const std::string name = asciiLowered(trimBlanks(line.substr(0, colon)));
    const std::string_view value = trimBlanks(line.substr(colon + 1));
    // The first Content-Type wins, even an empty one. For Location it is the first value that is
    // non-empty and valid UTF-8.
    if (name == "content-type" && !response->contentTypeSeen) {
        response->contentTypeSeen = true;
        response->contentType = std::string(value);
    } else if (name == "location" && !response->location && !value.empty() && isWellFormedUtf8(value)) {
        response->location = std::string(value);
    }
    return length;
}

// No exception may cross libcurl's frames: a failure stops the transfer instead.
std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    try {
        return handleHeader(data, size, count, user);
    } catch (...) {
        return 0;
    }
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    try {
        // The body comes in pieces, so they are appended. Returning the full count tells libcurl
        // that the piece was taken; the 0 below stops the transfer.
        static_cast<Response*>(user)->body.append(data, size * count);
        return size * count;
    } catch (...) {
        return 0;
    }
}

// Called by libcurl about once a second while waiting and after every chunk: non-zero aborts the transfer.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
    // The flag is atomic because another thread may set it while the transfer runs.
    const auto* cancel = static_cast<const std::atomic<bool>*>(user);
    return cancel != nullptr && cancel->load() ? 1 : 0;
}

// detail is libcurl's error buffer. It is left out when it is empty or only repeats the general
// text for rc.
std::string errorText(CURLcode rc, const char* detail) {
    std::string text = curl_easy_strerror(rc);
    if (detail != nullptr && detail[0] != '\0' && text != detail) {
        text += ": ";
        text += detail;
    }
    return text;
}

std::string failureAfterHead(long status, const std::string& error) {
    return std::string(kReadFailed) + statusText(status) + "): " + error;
}

/// The GET with the client settings. Building it throws Error with libcurl's text; get() answers the final response
/// or throws Error with the whole failure message.
class VersionRequest {
public:
    // Sets what stays the same from hop to hop; get adds the URL, the time left and the proxy.
    // libcurl keeps the addresses of m_error, m_response and the header list, not copies, so the
    // object must not be moved afterwards. proxy is expected in the form clientProxyUrl returns.
    VersionRequest(std::optional<std::string> proxy, const std::atomic<bool>* cancel) : m_proxy(std::move(proxy)) {
        initCurlOnce();
        m_handle.reset(curl_easy_init());
        if (!m_handle) throw Error(curl_easy_strerror(CURLE_FAILED_INIT));
        CURL* h = m_handle.get();
        // Keeps libcurl from using signals for its timeouts, since those affect the whole process
        // and do not suit a program with several threads.
        setOption(h, CURLOPT_NOSIGNAL, 1L);
        setOption(h, CURLOPT_ERRORBUFFER, m_error);
        setOption(h, CURLOPT_PROTOCOLS_STR, "http,https");
        setOption(h, CURLOPT_FOLLOWLOCATION, 0L); // followed here, so that each hop gets its own proxy choice
        setOption(h, CURLOPT_HTTPGET, 1L);
        // The chain must lead to a trusted root, and VERIFYHOST at 2 also demands that the
        // certificate names the host asked for.
        setOption(h, CURLOPT_SSL_VERIFYPEER, 1L);
        setOption(h, CURLOPT_SSL_VERIFYHOST, 2L);
        // Trust what OpenSSL trusts by default instead of libcurl's fixed bundle path.
        setOption(h, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
        setOption(h, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
        setOption(h, CURLOPT_PROXY_CAINFO, static_cast<const char*>(nullptr));
        setOption(h, CURLOPT_PROXY_CAPATH, static_cast<const char*>(nullptr));
        // Called while a TLS connection is being set up, to fill the trust store for which the
        // null paths above name no source.
        setOption(h, CURLOPT_SSL_CTX_FUNCTION, &useDefaultTrustStore);
        // Otherwise a proxy's "200" reply to CONNECT would reach handleHeader and set
        // headComplete, and a TLS failure after it would be reported as a failed read of the
        // response.
        setOption(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

        curl_slist* list = curl_slist_append(nullptr, "Accept: */*");
        HeaderList headers(list);
        // On failure curl_slist_append returns null and leaves the old list alone, which headers
        // then frees. The identity header asks for an uncompressed body, as this handle has no
        // decompression switched on.
        if (list == nullptr || (list = curl_slist_append(list, "Accept-Encoding: identity")) == nullptr)
            throw Error(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
        (void)headers.release(); // the same list, owned by m_headers from here
        m_headers.reset(list);
        setOption(h, CURLOPT_HTTPHEADER, m_headers.get());

        setOption(h, CURLOPT_HEADERFUNCTION, &onHeader);
        setOption(h, CURLOPT_HEADERDATA, &m_response);
        setOption(h, CURLOPT_WRITEFUNCTION, &onBody);
        setOption(h, CURLOPT_WRITEDATA, &m_response);
        // onProgress is called only with NOPROGRESS at 0. The flag must outlive the request. The
        // const_cast merely fits the void pointer; onProgress reads the flag as const.
        if (cancel != nullptr) {
            setOption(h, CURLOPT_NOPROGRESS, 0L);
            setOption(h, CURLOPT_XFERINFOFUNCTION, &onProgress);
            setOption(h, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(cancel));
        }
    }

    // Each turn of the loop performs one hop, until a response is not a redirect to follow. The
    // deadline is taken once, before the loop, so a long chain cannot extend it.
    Response get(std::string url) {
        const auto deadline = std::chrono::steady_clock::now() + kTotalLimit;
        // followed counts the redirects already taken, so at most 11 requests go out: the first
        // one and 10 followed redirects. One more redirect throws.
        for (int followed = 0;; ++followed) {
            // Assigned in place: the callbacks keep pointing at the same object, while the head
            // and body of the previous hop are gone.
            m_response = Response{};
            m_response.url = url;
            // Stopping a transfer at a redirect may leave text in the buffer, which must not show
            // up in a later hop's error.
            m_error[0] = '\0';
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // libcurl takes a timeout of 0 as no limit, so a used-up budget has to end here. If
            // earlier hops took 9,400 ms, this one gets 600.
            if (left.count() <= 0) {
                throw Error(std::string(kRequestFailed) + curl_easy_strerror(CURLE_OPERATION_TIMEDOUT));
            }
            CURL* h = m_handle.get();
            // libcurl copies the strings set here, so url may change after the transfer.
            if (curl_easy_setopt(h, CURLOPT_URL, url.c_str()) != CURLE_OK ||
                curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count())) != CURLE_OK ||
                !chooseProxy(url)) {
                throw Error(std::string(kRequestFailed) + curl_easy_strerror(CURLE_OUT_OF_MEMORY));
            }

            const CURLcode rc = curl_easy_perform(h);
            // Must be tested before rc: handleHeader stops the transfer at a redirect by returning
            // 0, so rc is a write error although nothing went wrong.
            if (m_response.redirect) {
                if (followed == kMaxRedirects) {
                    throw Error(std::string(kRequestFailed) + curl_easy_strerror(CURLE_TOO_MANY_REDIRECTS) +
                                ": Maximum (" + std::to_string(kMaxRedirects) + ") redirects followed");
                }
                // Moved out now because the next turn replaces m_response.
                url = std::move(*m_response.target);
                continue;
            }
            if (rc == CURLE_OK) return std::move(m_response);
            const std::string error = errorText(rc, m_error);
            if (m_response.headComplete) throw Error(failureAfterHead(m_response.status, error));
            throw Error(std::string(kRequestFailed) + error);
        }
    }

private:
    CurlHandle m_handle;
    HeaderList m_headers;
    // Empty when no proxy was found or the client cannot use the one found; chooseProxy then turns
    // to the two system values.
    std::optional<std::string> m_proxy;
    Response m_response;
    char m_error[CURL_ERROR_SIZE] = {};

    // The discovered proxy serves https URLs only, and then no other proxy is used (no bypass list either).
    // Without one, the usual proxy variables apply with NO_PROXY as bypass list; libcurl reads NO_PROXY itself.
    bool chooseProxy(const std::string& url) {
        CURL* h = m_handle.get();
        // Asked anew for each hop, since a redirect may lead from https to http and so to another
        // proxy choice.
        const bool https = startsWithIgnoreCase(url, "https:");
        if (m_proxy) {
            return curl_easy_setopt(h, CURLOPT_PROXY, https ? m_proxy->c_str() : "") == CURLE_OK &&
                   curl_easy_setopt(h, CURLOPT_NOPROXY, "") == CURLE_OK;
        }
        const std::optional<std::string>& system = https ? m_systemHttpsProxy : m_systemHttpProxy;
        return curl_easy_setopt(h, CURLOPT_PROXY, system ? system->c_str() : "") == CURLE_OK;
    }

    // Read once, when the request is built, so all hops see the same values. The all_proxy names
    // come last and serve both schemes only where the scheme's own variables give nothing usable.
    std::optional<std::string> m_systemHttpsProxy =
        systemProxy({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"});
    std::optional<std::string> m_systemHttpProxy = systemProxy({"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"});

    // The first of the variables that is set to a proxy the client accepts; one it rejects is passed over.
    static std::optional<std::string> systemProxy(std::initializer_list<const char*> names) {
        for (const char* name : names) {
            const std::optional<std::string> value = platform::environment(name);
            if (!value || !isWellFormedUtf8(*value)) continue;
            const std::string_view trimmed = trimUnicodeWhiteSpace(*value);
            if (trimmed.empty()) continue;
            if (std::optional<std::string> url = clientProxyUrl(trimmed)) return url;
        }
        return std::nullopt;
    }
};

// text is the decoded body, so when the server sends an HTML page instead of JSON, the message
// shows how that page begins.
std::string readFailureMessage(const std::string& readerError, const std::string& text) {
    return std::string(kJsonFailed) + readerError + std::string(kServerSent) +
           std::string(firstCodePoints(text, kShownCharacters));
}

// ---- proxy URLs ----

enum class ProxyParse { Ok, Retry, Reject };

bool isSchemeChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
}

// Retry means that text has no usable scheme and deserves a second try with http in front; Reject
// is final. out is written only on Ok and then holds the scheme, any user and password, the host
// in lower case and an explicit port. A path or query is dropped.
ProxyParse parseProxyUrl(std::string_view text, std::string& out) {
    std::size_t i = 0;
    if (text.empty() || !((text[0] >= 'a' && text[0] <= 'z') || (text[0] >= 'A' && text[0] <= 'Z')))
        return ProxyParse::Retry;
    while (i < text.size() && isSchemeChar(text[i]))
        ++i;
    if (i == text.size() || text[i] != ':') return ProxyParse::Retry; // no scheme at all
    const std::string scheme = asciiLowered(text.substr(0, i));
    std::string_view rest = text.substr(i + 1);

    const bool special = scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
                         scheme == "ftp" || scheme == "file";
    if (special) {
        // For these schemes any number of slashes or backslashes may stand before the host, even
        // none; other schemes need "//".
        while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\'))
            rest.remove_prefix(1);
    } else if (rest.starts_with("//")) {
        rest.remove_prefix(2);
    } else {
        return ProxyParse::Retry; // a scheme without a host, as in proxy.example:3128
    }
    std::string_view authority = rest.substr(0, rest.find_first_of(special ? "/?#\\" : "/?#"));
    if (!authority.empty() && authority.back() == ':') authority.remove_suffix(1); // an empty port
    if (authority.empty()) return ProxyParse::Reject;

    // ws, wss, ftp and file are recognised above only for how their slashes are read; as proxies
    // they are rejected here.
    const bool supported = scheme == "http" || scheme == "https" || scheme == "socks4" || scheme == "socks4a" ||
                           scheme == "socks5" || scheme == "socks5h";
    if (!supported) return ProxyParse::Reject;

    UrlHandle url(curl_url());
    if (!url) return ProxyParse::Reject;
    // Rebuilt from the parts cut out above, so that libcurl checks just the scheme and the
    // authority.
    const std::string candidate = scheme + "://" + std::string(authority);
    if (curl_url_set(url.get(), CURLUPART_URL, candidate.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return ProxyParse::Reject;
    const std::optional<std::string> host = urlPart(url.get(), CURLUPART_HOST);
    if (!host || host->empty()) return ProxyParse::Reject;
    std::optional<std::string> port = urlPart(url.get(), CURLUPART_PORT);
    // The port is always written out, because libcurl would otherwise assume 1080 for an http
    // proxy as well.
    if (!port) port = scheme == "http" ? "80" : scheme == "https" ? "443" : "1080";

    out = scheme + "://";
    // User and password go back in as they were written, still percent-encoded, so an escaped "@"
    // cannot be taken for the separator.
    if (const std::optional<std::string> user = urlPart(url.get(), CURLUPART_USER)) {
        out += *user;
        if (const std::optional<std::string> password = urlPart(url.get(), CURLUPART_PASSWORD)) out += ":" + *password;
        out += "@";
    }
    out += asciiLowered(*host) + ":" + *port; // host names are not case-sensitive
    return ProxyParse::Ok;
}

} // namespace

// updateHost goes in as it is, so it must come without scheme or path.
std::string versionUrl(const std::string& updateHost) {
    return "https://" + updateHost + "/uploads/version.json";
}

// 404 gives "404 Not Found"; a code missing from the table, such as 299, gives "299 <unknown
// status code>".
std::string statusText(long code) {
    struct Phrase {
        long code;
        const char* text;
    };
    static constexpr Phrase kPhrases[] = {
        {100, "Continue"},
        {101, "Switching Protocols"},
        {102, "Processing"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {203, "Non Authoritative Information"},
        {204, "No Content"},
        {205, "Reset Content"},
        {206, "Partial Content"},
        {207, "Multi-Status"},
        {208, "Already Reported"},
        {226, "IM Used"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {305, "Use Proxy"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Payload Too Large"},
        {414, "URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"},
        {418, "I'm a teapot"},
        {421, "Misdirected Request"},
        {422, "Unprocessable Entity"},
        {423, "Locked"},
        {424, "Failed Dependency"},
        {426, "Upgrade Required"},
        {428, "Precondition Required"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"},
        {507, "Insufficient Storage"},
        {508, "Loop Detected"},
        {510, "Not Extended"},
        {511, "Network Authentication Required"},
    };
    char digits[8];
    // Pads to three digits, so a status of 0 is shown as 000.
    std::snprintf(digits, sizeof digits, "%03ld", code);
    for (const Phrase& p : kPhrases)
        if (p.code == code) return std::string(digits) + " " + p.text;
    return std::string(digits) + " <unknown status code>";
}

std::optional<std::string> clientProxyUrl(std::string_view proxyUrl) {
    std::string out;
    ProxyParse result = parseProxyUrl(proxyUrl, out);
    // For proxy.example:3128 the first call takes proxy.example for a scheme and answers Retry;
    // the second finds host proxy.example and port 3128. It cannot answer Retry again, because its
    // text starts with a full http scheme.
    if (result == ProxyParse::Retry) result = parseProxyUrl("http://" + std::string(proxyUrl), out);
    if (result != ProxyParse::Ok) return std::nullopt;
    return out;
}

// Blocks until the check is done. Setting cancel makes onProgress abort a running transfer, which
// is then answered as a failure like any other.
Answer checkUpdate(const std::string& updateHost, const std::atomic<bool>* cancel) noexcept {
    try {
        std::optional<std::string> proxy;
        // A proxy that was found but that clientProxyUrl rejects counts as none, so the request
        // falls back to the proxy variables.
        if (std::optional<std::string> found = findHttpsProxy()) proxy = clientProxyUrl(*found);

        // The optional lets the request be built in place inside its own try block and be
        // destroyed before the body is decoded.
        std::optional<VersionRequest> request;
        try {
            request.emplace(std::move(proxy), cancel);
        } catch (const Error& e) { // libcurl's text
            return Answer::failure(std::string(kCreateFailed) + e.what());
        }

        Response response;
        try {
            response = request->get(versionUrl(updateHost));
        } catch (const Error& e) { // the whole message
            return Answer::failure(e.what());
        }
        request.reset(); // the connection is not kept

        // The status is not compared here: the body of an error page goes to the reader too, and
        // its text appears in the failure if the reader throws.
        const std::string text = decodeBody(response.body, response.contentType);
        VersionInfo info;
        try {
            info = readVersionInfo(text);
        } catch (const Error& e) {
            return Answer::failure(readFailureMessage(e.what(), text));
        }
        // ordered_json keeps the keys in the order in which they were inserted. dump throws on a
        // string that is not valid UTF-8, which the handler below turns into a failure.
        const nlohmann::ordered_json document = toJson(info);
        return Answer::successText(document.dump());
    } catch (const std::exception& e) {
        // Takes what the inner handlers let through, as they catch only Error: std::bad_alloc, for
        // example.
        return Answer::failure(std::string(kRequestFailed) + e.what());
    } catch (...) {
        return Answer::failure(std::string(kRequestFailed) + "unknown error");
    }
}

} // namespace orvessa
