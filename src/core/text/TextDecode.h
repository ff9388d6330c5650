#pragma once

#include <string>
#include <string_view>

namespace orvessa {

/// The value of the charset parameter of a Content-Type header value, unquoted; empty when the value does not
/// parse as type/subtype with parameters or has no charset parameter.
std::string charsetFromContentType(std::string_view contentType);

/// Decodes bytes to UTF-8 text. A byte-order mark at the start (UTF-8, UTF-16LE, UTF-16BE) decides the encoding
/// and is dropped; otherwise the charset label decides (WHATWG label names, any case, surrounding blanks ignored),
/// and UTF-8 when the label is empty or unknown. Malformed bytes become U+FFFD. Never throws but std::bad_alloc.
std::string decodeText(std::string_view bytes, std::string_view charsetLabel);

/// decodeText with the charset of a Content-Type header value.
std::string decodeBody(std::string_view bytes, std::string_view contentType);

} // namespace orvessa
