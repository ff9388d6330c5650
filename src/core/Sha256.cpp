/*
 * Computes SHA-256 incrementally through OpenSSL's EVP interface: construction fetches the
 * algorithm and starts a digest, update() feeds it, hex() finalises it, and reset() must precede
 * further use of the same object.
 */
#include "Sha256.h"

#include "Error.h"

#include <openssl/evp.h>

#include <array>
#include <cstdio>

namespace orvessa {

Sha256::Sha256() : m_algorithm(EVP_MD_fetch(nullptr, "SHA256", nullptr)), m_context(EVP_MD_CTX_new()) {
    if (m_algorithm == nullptr || m_context == nullptr || EVP_DigestInit_ex(m_context, m_algorithm, nullptr) != 1) {
        // A throwing constructor never reaches the destructor, so both handles are released here;
        // either may be null, which OpenSSL's free functions accept.
        EVP_MD_CTX_free(m_context);
        EVP_MD_free(m_algorithm);
        throw Error("SHA-256 不可用");
    }
}

Sha256::~Sha256() {
    EVP_MD_CTX_free(m_context);
    EVP_MD_free(m_algorithm);
}

void Sha256::reset() {
    if (EVP_DigestInit_ex(m_context, m_algorithm, nullptr) != 1) throw Error("SHA-256 不可用");
}

void Sha256::update(std::string_view bytes) {
    EVP_DigestUpdate(m_context, bytes.data(), bytes.size());
}

std::string Sha256::hex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> hash{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(m_context, hash.data(), &length) != 1) throw Error("SHA-256 不可用");
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(std::size_t{length} * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // High four bits first, then the low four: byte 0x3c gives "3c", so the 32-byte digest
        // becomes 64 characters.
        text += kDigits[hash[i] >> 4];
        text += kDigits[hash[i] & 15];
    }
    return text;
}

std::string sha256Hex(std::string_view bytes) {
    Sha256 digest;
    digest.update(bytes);
    return digest.hex();
}

} // namespace orvessa
