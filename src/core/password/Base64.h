#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvessa {

/// The outcome of decoding: the bytes, or the decoder's error text.
struct Base64Decoded {
    std::vector<unsigned char> bytes;
    std::string error; // empty when decoding succeeded
    bool ok() const { return error.empty(); }
};

/// Decodes standard base64 (RFC 4648 section 4) strictly: canonical "=" padding required, no white space or
/// URL-safe symbols, unused low bits of the last symbol zero; the empty text decodes to no bytes.
/// Error texts: "Invalid symbol B, offset N.", "Invalid input length: N", "Invalid last symbol B, offset N.",
/// "Invalid padding".
Base64Decoded decodeBase64(std::string_view text);

/// Encodes bytes as standard base64 with "=" padding and no line breaks.
std::string encodeBase64(std::string_view bytes);

} // namespace orvessa
