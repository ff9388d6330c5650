// The password row's value as a damaged database file may hold it: reading it as a PHC string never crashes, and a
// value that is not a supported hash is compared as plain text. Supported hashes are not computed here: one check
// may cost a quarter of a gigabyte.
#include "core/password/Password.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view value(reinterpret_cast<const char*>(data), size);
    if (orvessa::isStoredForm(value)) {
        if (value.substr(0, 7) != "$argon2") std::abort();
        return 0;
    }
    if (!orvessa::checkPassword(value, value, true)) std::abort();
    if (size > 0 && orvessa::checkPassword(value.substr(1), value, true)) std::abort();
    return 0;
}
