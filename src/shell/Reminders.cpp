#include "shell/Reminders.h"

#include "core/db/DbState.h"
#include "core/ledger/DueReminder.h"
#include "core/ledger/LocalTime.h"

#include <cstdio>
#include <memory>

namespace orvessa::shell {

namespace {

constexpr unsigned kCheckSeconds = 3600;

} // namespace

void startDueReminders(Shell& shell, DbState& state) {
    auto reminder = std::make_shared<DailyReminder>();
    auto check = [&shell, &state, reminder] {
        std::optional<std::string> text;
        try {
            // A connection of its own: an import holding the shared one must not hold up the window.
            LedgerSnapshot snapshot(state);
            text = reminder->check(snapshot.db(), localDate());
        } catch (const Error& e) {
            std::fprintf(stderr, "到期提醒失败: %s\n", e.what());
            return;
        }
        if (text) shell.notify(kReminderTitle, *text, kShowOverdueEvent);
    };
    shell.dispatch(check);
    shell.every(kCheckSeconds, check);
}

} // namespace orvessa::shell
