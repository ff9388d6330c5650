// MeterInput reading on any JSON the page could send: only Error may come out (anything else escapes and ends the
// run), a record that reads carries exactly the values given, and it reads back the same from its own JSON form.
#include "core/db/Database.h"
#include "core/ledger/Ledger.h"
#include "core/ledger/Records.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>

namespace {

using nlohmann::json;

void require(bool condition) {
    if (!condition) std::abort();
}

bool sameInteger(const json& given, std::int64_t read) {
    if (given.is_number_unsigned()) return read >= 0 && given.get<std::uint64_t>() == static_cast<std::uint64_t>(read);
    if (given.is_number_integer()) return given.get<std::int64_t>() == read;
    if (given.is_number_float()) return given.get<double>() == static_cast<double>(read);
    return false;
}

bool sameFields(const orvessa::MeterInput& a, const orvessa::MeterInput& b) {
    return a.name == b.name && a.type == b.type && a.model == b.model && a.code == b.code &&
           a.precision_val == b.precision_val && a.specification == b.specification && a.department == b.department &&
           a.location == b.location && a.cycle_days == b.cycle_days &&
           a.last_calibration_date == b.last_calibration_date && a.next_calibration_date == b.next_calibration_date &&
           a.result == b.result && a.conclusion == b.conclusion;
}

void checkRecord(const json& given, const orvessa::MeterInput& read) {
    require(given.is_object());
    for (const char* key : orvessa::kFieldNames)
        require(given.contains(key));
    require(given["name"] == read.name && given["type"] == read.type && given["model"] == read.model);
    require(given["code"] == read.code && given["precision_val"] == read.precision_val);
    require(given["specification"] == read.specification && given["department"] == read.department);
    require(given["location"] == read.location && given["last_calibration_date"] == read.last_calibration_date);
    require(given["next_calibration_date"] == read.next_calibration_date && given["result"] == read.result);
    require(given["conclusion"] == read.conclusion);
    require(sameInteger(given["cycle_days"], read.cycle_days));

    // Written by the application's row writer from a statement that selects the values as parameters.
    static orvessa::Database db = orvessa::Database::open(":memory:");
    static orvessa::Statement row = db.prepare("SELECT 7, ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13");
    const std::string* texts[] = {&read.name,          &read.type,          &read.model,      &read.code,
                                  &read.precision_val, &read.specification, &read.department, &read.location};
    for (int k = 0; k < 8; ++k)
        row.bindNoCopy(k + 1, *texts[k]);
    row.bind(9, read.cycle_days);
    row.bindNoCopy(10, read.last_calibration_date);
    row.bindNoCopy(11, read.next_calibration_date);
    row.bindNoCopy(12, read.result);
    row.bindNoCopy(13, read.conclusion);
    require(row.step());
    std::string text;
    // The JSON reader has refused malformed UTF-8 already, so every row written here is readable.
    const auto reason = orvessa::appendMeterJson(text, row);
    row.reset();
    require(!reason);
    const json written = json::parse(text);
    require(written["id"] == 7);
    require(sameFields(orvessa::readMeterInput(written), read));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const json value = json::parse(data, data + size, nullptr, false);
    if (value.is_discarded()) return 0;
    try {
        const orvessa::MeterInput read = orvessa::readMeterInput(value);
        checkRecord(value, read);
    } catch (const orvessa::Error&) {
    }
    try {
        const auto list = orvessa::readMeterInputList(value);
        require(value.is_array() && list.size() == value.size());
        for (std::size_t i = 0; i < list.size(); ++i)
            checkRecord(value[i], list[i]);
    } catch (const orvessa::Error&) {
    }
    return 0;
}
