#pragma once

#include <string>
#include <string_view>

// The charset tables of the system: iconv where the C library has it, the system's code pages on Windows. One
// implementation file per system, chosen in CMake.

namespace orvessa {

/// `bytes` in the charset named as iconv names it ("GB18030", "CP1251"...) as UTF-8. A malformed byte becomes U+FFFD
/// and decoding goes on after it; a charset the system lacks decodes as UTF-8.
std::string decodeWithSystemCharset(std::string_view bytes, const char* charset);

} // namespace orvessa
