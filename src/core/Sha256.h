#pragma once

#include <memory>
#include <string>
#include <string_view>

// SHA-256 through OpenSSL: the certificate store's file names and the change log's chain.

struct evp_md_ctx_st;
struct evp_md_st;

namespace orvessa {

class Sha256 {
public:
    /// @throw Error "SHA-256 不可用"
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    /// Starts over, as a new object would.
    void reset();
    void update(std::string_view bytes);
    /// The digest of everything given since the start as 64 lowercase hex digits; reset() before further use.
    std::string hex();

private:
    // Fetched once: an init that has to look the algorithm up again costs as much as hashing a short row.
    evp_md_st* m_algorithm;
    evp_md_ctx_st* m_context;
};

/// The digest of `bytes` as 64 lowercase hex digits.
std::string sha256Hex(std::string_view bytes);

} // namespace orvessa
