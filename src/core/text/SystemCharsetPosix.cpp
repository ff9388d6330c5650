#include "SystemCharset.h"

#include "Utf8.h"

#include <iconv.h>

#include <array>
#include <cerrno>
#include <memory>
#include <string>
#include <type_traits>

namespace orvessa {
namespace {

struct IconvCloser {
    void operator()(iconv_t cd) const noexcept { iconv_close(cd); }
};
using IconvHandle = std::unique_ptr<std::remove_pointer_t<iconv_t>, IconvCloser>;

} // namespace

std::string decodeWithSystemCharset(std::string_view bytes, const char* charset) {
    iconv_t raw = iconv_open("UTF-8", charset);
    // (iconv_t)-1 is how iconv_open reports a table the C library lacks.
    if (raw == reinterpret_cast<iconv_t>(-1)) return decodeUtf8(bytes); // NOLINT(performance-no-int-to-ptr)
    IconvHandle cd(raw);
    const bool gb18030 = std::string_view(charset) == "GB18030";

    std::string out;
    out.reserve(bytes.size() * 2);
    std::array<char, 4096> buffer{};
    char* in = const_cast<char*>(bytes.data());
    std::size_t inLeft = bytes.size();
    auto flush = [&](char* outPtr) { out.append(buffer.data(), static_cast<std::size_t>(outPtr - buffer.data())); };

    while (inLeft > 0) {
        char* outPtr = buffer.data();
        std::size_t outLeft = buffer.size();
        const std::size_t rc = iconv(cd.get(), &in, &inLeft, &outPtr, &outLeft);
        const int err = errno;
        flush(outPtr);
        if (rc != static_cast<std::size_t>(-1)) break;
        if (err == E2BIG) continue;
        if (err == EINVAL) { // a sequence cut off by the end of the input
            out += kReplacementCharacter;
            break;
        }
        // EILSEQ (or anything else): one byte is malformed; replace it and go on after it.
        if (gb18030 && static_cast<unsigned char>(*in) == 0x80) {
            out += "\xE2\x82\xAC"; // the single-byte euro sign that GBK servers send
        } else {
            out += kReplacementCharacter;
        }
        ++in;
        --inLeft;
    }
    char* outPtr = buffer.data();
    std::size_t outLeft = buffer.size();
    iconv(cd.get(), nullptr, nullptr, &outPtr, &outLeft); // the shift state's closing bytes
    flush(outPtr);
    return out;
}

} // namespace orvessa
