#include "shell/Reminders.h"

#include "core/db/DbState.h"
#include "core/ledger/LocalTime.h"

#include <cstdio>
#include <optional>
#include <string>
#include <system_error>

namespace orvessa::shell {

namespace {

constexpr unsigned kCheckSeconds = 3600;

} // namespace

DueReminders::DueReminders(Shell& shell, DbState& state) : m_shell(shell), m_state(state) {
    m_shell.every(kCheckSeconds, [this, alive = m_alive] {
        if (*alive) check();
    });
}

DueReminders::~DueReminders() {
    *m_alive = false;
    m_cancel = true;
    if (m_worker.joinable()) m_worker.join();
}

void DueReminders::check() {
    if (m_running) return;
    if (m_worker.joinable()) m_worker.join(); // the last one, ended
    m_running = true;
    try {
        m_worker = std::thread([this] {
            run();
            m_running = false;
        });
    } catch (const std::system_error& e) {
        m_running = false;
        std::fprintf(stderr, "到期提醒失败: %s\n", e.what());
    }
}

void DueReminders::run() noexcept {
    try {
        // A damaged file is told by the page; counting it could only fail or mislead.
        if (m_state.check.wait(&m_cancel) != LedgerCheck::Status::Passed) return;
        std::optional<std::string> text;
        {
            // A connection of its own: an import holding the shared one must not hold up the count.
            LedgerSnapshot snapshot(m_state);
            text = m_reminder.check(snapshot.db(), localDate());
        }
        if (!text) return;
        m_shell.dispatch([shell = &m_shell, alive = m_alive, body = std::move(*text)] {
            if (*alive) shell->notify(kReminderTitle, body, kShowOverdueEvent);
        });
    } catch (const std::exception& e) {
        std::fprintf(stderr, "到期提醒失败: %s\n", e.what());
    }
}

} // namespace orvessa::shell
