/*
 * Lets a test play the event loop. Messages go in through call and replies collect in a list,
 * while work dispatched from other threads waits in a queue until pumpUntil runs it on the test's
 * own thread. Requests to the desktop open nothing: they are recorded in public fields or answered
 * at once. The mutex covers the queue alone, not those fields.
 */
#pragma once

#include "shell/Shell.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvessa::test {

// A shell without a window: the test is its event loop, running what was dispatched when it pumps.
class LoopShell : public shell::Shell {
public:
    // In the order the answers came, which can differ from the order of the calls.
    std::vector<std::string> replies;

    // The reply function may run during the call or later from a pump, and it keeps a pointer to
    // this shell, so the shell must outlive calls that are still open.
    void call(std::string_view message) {
        receive(message, [this](std::string reply) { replies.push_back(std::move(reply)); });
    }
    /// Runs dispatched work until `replies` has `count` entries or a few seconds have passed.
    bool pumpUntil(std::size_t count) {
        return pumpUntil([this, count] { return replies.size() >= count; });
    }
    /// Runs dispatched work until `done` answers true or `limit` has passed.
    bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        // One deadline for the whole pump, so that many small pieces of work do not each restart
        // the limit.
        const auto end = std::chrono::steady_clock::now() + limit;
        std::unique_lock lock(m_mutex);
        // The condition is tested before the first wait, so a pump whose goal is already met runs
        // nothing. It is tested with the mutex held, so it must not dispatch.
        while (!done()) {
            // Gives up only if the queue is empty at the deadline; work that is already queued
            // then is still run.
            if (!m_posted.wait_until(lock, end, [this] { return !m_queue.empty(); })) return false;
            std::function<void()> fn = std::move(m_queue.front());
            m_queue.pop_front();
            // Released while the work runs, because the work may dispatch more, which locks the
            // same mutex and would otherwise deadlock.
            lock.unlock();
            fn();
            lock.lock();
        }
        return true;
    }

protected:
    int runImpl(const shell::WindowConfig&) override { return 0; }
    void quitImpl() override {}
    void dispatchImpl(std::function<void()> fn) override {
        const std::lock_guard lock(m_mutex);
        m_queue.push_back(std::move(fn));
        m_posted.notify_one();
    }
    // Both dialogs answer before they return, as if the user had cancelled: no paths here and no
    // path for saving.
    void openDialogImpl(const shell::OpenDialogOptions&, std::function<void(std::vector<std::string>)> done) override {
        done({});
    }
    void saveDialogImpl(const shell::SaveDialogOptions&,
                        std::function<void(std::optional<std::string>)> done) override {
        done(std::nullopt);
    }
    std::optional<std::string> openFileImpl(const std::string& path) override {
        opened.push_back(path);
        return std::nullopt;
    }

    void printImpl(shell::PrintDocument document, std::function<void(std::optional<std::string>, bool)> done) override {
        printed.push_back(std::move(document));
        // No error, and the true that the page receives as "rtrue".
        done(std::nullopt, true);
    }
    void notifyImpl(const std::string& title, const std::string& body, const std::string& event) override {
        notes.push_back({title, body, event});
    }
    // No clock runs: a test fires the timer by calling the stored function itself.
    void everyImpl(unsigned seconds, std::function<void()> fn) override { timers.emplace_back(seconds, std::move(fn)); }
    std::optional<std::string> startAtLoginImpl(bool enabled) override {
        // A refusal returns before the assignment, so startAtLogin keeps its earlier value.
        if (refuseStartAtLogin) return std::string("只读的文件系统");
        startAtLogin = enabled;
        return std::nullopt;
    }
    void evalImpl(const std::string& script) override { scripts.push_back(script); }

public:
    std::vector<std::string> opened; // files handed to the system's default application
    std::vector<shell::PrintDocument> printed;
    std::vector<std::vector<std::string>> notes; // title, body, page event
    // Empty until a request is accepted, which tells "never asked" from "asked to turn off".
    std::optional<bool> startAtLogin;
    bool refuseStartAtLogin = false;
    std::vector<std::string> scripts;                               // run in the page
    std::vector<std::pair<unsigned, std::function<void()>>> timers; // every(): seconds, work
    // Opens the base class's pageReady to tests; page events sent earlier are held until this
    // call.
    void loaded() { pageReady(); }

private:
    std::mutex m_mutex;
    std::condition_variable m_posted;
    std::deque<std::function<void()>> m_queue;
};

} // namespace orvessa::test
