#pragma once

#include "core/ledger/DueReminder.h"
#include "shell/Shell.h"

#include <atomic>
#include <memory>
#include <thread>

namespace orvessa {
struct DbState;
}

namespace orvessa::shell {

/// The page event a click on the reminder sends: the list shows the overdue instruments.
inline constexpr const char* kShowOverdueEvent = "show-overdue";

/// The due reminder as a desktop notification: looked for when asked (once the page has loaded) and every hour
/// after for a new day (DailyReminder decides). The count reads the whole ledger, so it runs on a thread of its own
/// and only the notification is shown on the event loop. Create, use and destroy it on the event loop's thread;
/// `shell` and `state` must outlive it.
class DueReminders {
public:
    DueReminders(Shell& shell, DbState& state);
    /// Cancels a check that waits for the ledger's start-up check and waits for a running one.
    ~DueReminders();
    DueReminders(const DueReminders&) = delete;
    DueReminders& operator=(const DueReminders&) = delete;

    /// Starts a check unless one is running. It waits for the start-up's check of the ledger and gives no reminder
    /// on a file that failed it.
    void check();

private:
    void run() noexcept;

    Shell& m_shell;
    DbState& m_state;
    DailyReminder m_reminder; // only the running check touches it
    std::thread m_worker;
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_cancel{false};
    // Cleared on the event loop when this ends: a notification or a timer still queued there then does nothing.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace orvessa::shell
