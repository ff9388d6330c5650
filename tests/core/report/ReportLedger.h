#pragma once

#include "core/Commands.h"
#include "core/Startup.h"
#include "core/db/DbState.h"
#include "core/ledger/Ledger.h"
#include "core/ledger/LocalTime.h"
#include "core/report/CalendarDate.h"
#include "core/report/ReportCommands.h"

#include "SampleMeter.h"
#include "TempDir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// A ledger in a file with its command table, read through connections of its own as the application does.
namespace orvessa::test {

inline constexpr const char* kReportPassword = "246810";

/// The date `days` from today, as the ledger stores it.
inline std::string fromToday(std::int64_t days) {
    return report::formatDate(
        report::dateOfDayNumber(report::dayNumber(*report::parseCalendarDate(localDate())) + days));
}

class ReportLedger : public testing::Test {
protected:
    TempDir dir;
    std::optional<DbState> state;
    std::optional<CommandTable> table;

    void SetUp() override {
        state.emplace(initDatabase(dir.path / "meter.db", kReportPassword));
        table.emplace(*state, AppSettings{kReportPassword, "1.0.0", "127.0.0.1:1"});
    }
    void TearDown() override { report::reportJob().kind = report::ReportJob::None; }
    Answer call(std::string_view name, const nlohmann::json& args, const std::atomic<bool>* cancel = nullptr) {
        return table->call(name, args, cancel);
    }
    /// Adds an instrument and answers its id.
    std::int64_t add(const std::string& code, const std::string& name, const std::string& department,
                     const std::string& next, const std::string& conclusion = "合格") {
        MeterInput m = record(code, name);
        m.department = department;
        m.next_calibration_date = next;
        m.conclusion = conclusion;
        const Answer a = addMeter(state->db, m);
        EXPECT_TRUE(a.ok()) << a.message();
        return a.ok() ? nlohmann::json::parse(a.resultText()).get<std::int64_t>() : 0;
    }
};

} // namespace orvessa::test
