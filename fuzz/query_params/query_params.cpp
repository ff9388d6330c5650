// QueryParams reading on any JSON the page could send: only Error may come out (anything else escapes and ends
// the run), and a request that reads holds exactly the keys given, null counting as absent.
#include "core/ledger/QueryParams.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

namespace {

using nlohmann::json;

// Aborting ends the run even in builds where NDEBUG removes assert, and unlike an exception it
// cannot be swallowed by the catch in the entry function.
void require(bool condition) {
    if (!condition) std::abort();
}

void checkText(const json& given, const char* key, const std::optional<std::string>& read) {
    const auto it = given.find(key);
    if (it == given.end() || it->is_null())
        require(!read.has_value());
    else
        require(read.has_value() && *it == *read);
}

// Accepts whichever JSON form the number came in, as long as the value is unchanged: 3 and 3.0 may
// both read as 3, while 3.5 may not read as any integer, since no int64 converts to 3.5.
void checkInteger(const json& given, const char* key, const std::optional<std::int64_t>& read) {
    const auto it = given.find(key);
    if (it == given.end() || it->is_null()) {
        require(!read.has_value());
    } else {
        require(read.has_value());
        // Unsigned goes first because is_number_integer is also true for unsigned values. The sign
        // test matters: 18446744073709551615 read as -1 would pass the cast comparison alone.
        if (it->is_number_unsigned())
            require(*read >= 0 && it->get<std::uint64_t>() == static_cast<std::uint64_t>(*read));
        else if (it->is_number_integer())
            require(it->get<std::int64_t>() == *read);
        else
            require(it->is_number_float() && it->get<double>() == static_cast<double>(*read));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // With exceptions turned off, malformed text gives a discarded value instead of a parse_error
    // that would end the run.
    const json value = json::parse(data, data + size, nullptr, false);
    if (value.is_discarded()) return 0;
    try {
        const orvessa::QueryParams read = orvessa::readQueryParams(value);
        require(value.is_object());
        checkInteger(value, "page", read.page);
        checkInteger(value, "pageSize", read.pageSize);
        checkText(value, "name", read.name);
        checkText(value, "department", read.department);
        checkText(value, "code", read.code);
        checkText(value, "nextDateStart", read.nextDateStart);
        checkText(value, "nextDateEnd", read.nextDateEnd);
    } catch (const orvessa::Error&) {
    }
    return 0;
}
