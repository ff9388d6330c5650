#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

namespace orvessa {

/// The part of the start-up that grows with the ledger (the quick check of its file, the day's snapshot), run after
/// the window shows. Writers wait for it; a damaged file turns every later write into a refusal with the start-up's
/// message. A check that was never started counts as passed.
class LedgerCheck {
public:
    enum class Status { Running, Passed, Failed };

    /// From now until pass() or fail(), writers wait.
    void start();
    void pass();
    /// The file cannot be written: `message` is what every writer is refused with from now on.
    void fail(std::string message);

    Status status() const;
    /// The message of a failed check; empty otherwise.
    std::string failure() const;

    /// Waits while the check runs. A set `cancel` ends the wait early.
    /// @return the final status (Running only when cancelled)
    Status wait(const std::atomic<bool>* cancel = nullptr) const;
    /// Waits while the check runs; returns once it has passed.
    /// @throw Error with the check's message when it failed, or when `cancel` was set meanwhile
    void requirePassed(const std::atomic<bool>* cancel = nullptr) const;
    /// Whether a writer has waited for the check (requirePassed while it ran): the check should not wait any longer
    /// to begin.
    bool writerWaiting() const { return m_writerWaiting; }

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_ended;
    Status m_status = Status::Passed;
    std::string m_failure;
    mutable std::atomic<bool> m_writerWaiting{false};
};

} // namespace orvessa
