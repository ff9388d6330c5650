/*
 * Checks when a reminder about overdue meters may appear: after the startup check passes, and not
 * once the check has failed or the reminders have ended. Each test moves the startup check by hand
 * and pumps the loop, where notes arrive.
 */
#include "shell/Reminders.h"

#include "LoopShell.h"

#include "../core/SampleMeter.h"
#include "core/Commands.h"
#include "core/Startup.h"
#include "core/db/DbState.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

using namespace orvessa;
using namespace std::chrono_literals;
using test::LoopShell;

namespace {

class DueReminders : public testing::Test {
protected:
    DbState state{initDatabase(":memory:", "246810")};
    LoopShell shell;
    // Optional so that a test can end the reminders while the shell and state live on. Declared
    // last, it is also destroyed before them.
    std::optional<shell::DueReminders> reminders;

    void SetUp() override {
        const CommandTable table(state, AppSettings{"246810", "7.8.9", "127.0.0.1:1"});
        ASSERT_TRUE(table.call("add_meter", {{"data", test::meter("A-1")}}).ok()); // overdue since 2024
        reminders.emplace(shell, state);
    }
    // A false answer means the loop was pumped for the whole limit without a note, so late work
    // had its chance to show one.
    bool shown(std::chrono::milliseconds limit) {
        return shell.pumpUntil([this] { return !shell.notes.empty(); }, limit);
    }
};

TEST_F(DueReminders, TheReminderWaitsForTheStartupCheckAndIsShownOnTheLoop) {
    state.check.start();
    reminders->check();
    EXPECT_FALSE(shown(300ms));
    state.check.pass();
    ASSERT_TRUE(shown(10s));
    ASSERT_EQ(shell.notes.size(), 1u);
    EXPECT_EQ(shell.notes[0][0], kReminderTitle);
    EXPECT_NE(shell.notes[0][1].find("1 台计量器具已超期"), std::string::npos) << shell.notes[0][1];
    EXPECT_EQ(shell.notes[0][2], shell::kShowOverdueEvent);
}

TEST_F(DueReminders, TheHourlyTimerChecksToo) {
    ASSERT_EQ(shell.timers.size(), 1u);
    EXPECT_EQ(shell.timers[0].first, 3600u);
    // The startup check was never started in this case, and the reminder does not wait for it.
    shell.timers[0].second();
    ASSERT_TRUE(shown(10s));
    EXPECT_EQ(shell.notes.size(), 1u);
}

TEST_F(DueReminders, ADamagedFileGivesNoReminder) {
    state.check.start();
    reminders->check();
    state.check.fail("数据库初始化失败: 数据库文件已损坏");
    EXPECT_FALSE(shown(300ms));
    // Ending the reminders and pumping again shows that nothing left in the queue brings up a
    // note.
    reminders.reset();
    EXPECT_FALSE(shown(100ms));
}

TEST_F(DueReminders, EndingWhileTheStartupCheckRunsNeitherWaitsForItNorShowsLater) {
    state.check.start();
    reminders->check();
    const auto before = std::chrono::steady_clock::now();
    reminders.reset();
    // The check passes only further down, so an ending that waited for it would never return; five
    // seconds leaves room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
    state.check.pass();
    EXPECT_FALSE(shown(100ms));
    shell.timers[0].second(); // a timer still queued on the loop finds nothing to run
    EXPECT_FALSE(shown(100ms));
}

} // namespace
