/*
 * Hands the outcome of a check from the thread that runs it to the threads that depend on it.
 * start() sets the status to Running; pass() or fail() then changes it under the mutex and wakes
 * the sleepers in wait(), which requirePassed() turns into a plain return or an Error.
 */
#include "LedgerCheck.h"

#include "core/Error.h"

#include <chrono>

namespace orvessa {

void LedgerCheck::start() {
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_status = Status::Running;
    m_failure.clear();
}

void LedgerCheck::pass() {
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_status = Status::Passed;
    }
    m_ended.notify_all();
}

void LedgerCheck::fail(std::string message) {
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        // Status and message change under one lock, so whoever sees Failed also finds its message
        // in failure().
        m_status = Status::Failed;
        m_failure = std::move(message);
    }
    m_ended.notify_all();
}

LedgerCheck::Status LedgerCheck::status() const {
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_status;
}

std::string LedgerCheck::failure() const {
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_failure;
}

LedgerCheck::Status LedgerCheck::wait(const std::atomic<bool>* cancel) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    // The cancel flag has no way to wake us: look at it every so often.
    while (m_status == Status::Running && !(cancel && *cancel))
        m_ended.wait_for(lock, std::chrono::milliseconds(50));
    return m_status;
}

void LedgerCheck::requirePassed(const std::atomic<bool>* cancel) const {
    // Set before the wait, so writerWaiting() is already true while this thread sleeps.
    if (status() == Status::Running) m_writerWaiting = true;
    switch (wait(cancel)) {
    case Status::Passed:
        return;
    case Status::Failed:
        throw Error(failure());
    case Status::Running:
        break;
    }
    throw Error("操作已取消");
}

} // namespace orvessa
