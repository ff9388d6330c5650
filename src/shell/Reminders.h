#pragma once

#include "shell/Shell.h"

namespace orvessa {
struct DbState;
}

namespace orvessa::shell {

/// The page event a click on the reminder sends: the list shows the overdue instruments.
inline constexpr const char* kShowOverdueEvent = "show-overdue";

/// Gives the due reminder as a desktop notification once the loop runs, and looks again every hour for a new day
/// (DailyReminder decides). `state` must outlive the shell's run.
void startDueReminders(Shell& shell, DbState& state);

} // namespace orvessa::shell
