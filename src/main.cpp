#include "core/Commands.h"
#include "core/Startup.h"
#include "core/backup/Backup.h"
#include "core/db/DbState.h"
#include "core/excel/Workbook.h"
#include "core/ledger/UserSettings.h"
#include "core/platform/Platform.h"
#include "shell/CommandBinding.h"
#include "shell/Instance.h"
#include "shell/LabelPrinting.h"
#include "shell/Reminders.h"
#include "shell/Shell.h"

#include <orvessa/BuildSettings.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

namespace {

// Start-up failures go to stderr for a console and to a message dialog for everyone else.
int startupFailed(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    orvessa::shell::showStartupError(message);
    return 1;
}

// Under automation a test may hold the start-up's check back while the file it names exists, to see the window
// and the writers before the check ends.
void holdForTests(const std::atomic<bool>& closing) {
    using orvessa::platform::environment;
    const std::optional<std::string> hold = environment("ORVESSA_HOLD_STARTUP_CHECK");
    if (environment("ORVESSA_AUTOMATION") != "1" || !hold || hold->empty()) return;
    std::error_code ec;
    while (!closing && std::filesystem::exists(orvessa::platform::pathFromUtf8(*hold), ec))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// The page's own start comes before the check's reading of the whole file, which would take a core from it: the
// check begins a second after the page's first call (its login is up by then), or a few seconds after the load when
// no call comes, or at once when a write waits for it.
void waitForPage(const std::atomic<bool>& pageCalled, const orvessa::LedgerCheck& check,
                 const std::atomic<bool>& closing) {
    using Clock = std::chrono::steady_clock;
    Clock::time_point until = Clock::now() + std::chrono::seconds(3);
    bool called = false;
    while (!closing && !check.writerWaiting() && Clock::now() < until) {
        if (!called && pageCalled) {
            called = true;
            until = std::min(until, Clock::now() + std::chrono::seconds(1));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

} // namespace

int main(int argc, char** argv) {
    using namespace orvessa;
    platform::keepLittleFreeMemory();
    if (argc > 1 && std::string_view(argv[1]) == excel::kXlsHelperFlag) return excel::runXlsHelper(argc, argv);
    excel::useXlsHelper(platform::executablePath());
    // The update check's TLS writes to a server that hung up must fail the request, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    const DataLocation data = locateData();
    createDataFolder(data);
    try {
        requireDataFolder(data.folder); // names the folder and why, where SQLite would only say it cannot open
    } catch (const Error& e) {
        return startupFailed(std::string("数据库初始化失败: ") + e.what());
    }
    // Before the database is touched: a second copy on the same folder only hands over to the running one.
    const shell::Instance instance(data.folder);
    if (instance.lockError()) {
        // Without the lock two copies could write the one ledger at once (another user's copy cannot be seen).
        return startupFailed("无法锁定数据文件夹: " + platform::utf8FromPath(instance.lockFile()) + ": " +
                             instance.lockError().message() + "；为免两个副本同时写入台账，Orvessa 不会启动");
    }
    if (!instance.first()) {
        if (!instance.handedOver()) std::fprintf(stderr, "Orvessa 已在运行\n");
        return 0;
    }
    std::optional<DbState> state;
    bool checkLeft = false;
    try {
        OpenedLedger opened = openLedger(data.folder / "meter.db", build::kInitialPassword);
        checkLeft = opened.checkLeft;
        state.emplace(std::move(opened.db));
    } catch (const Error& e) {
        return startupFailed(kStartupFailed + std::string(e.what()));
    }
    // The quick check and the day's snapshot grow with the ledger: they run once the page has started, and writers
    // wait for them. A damaged file found then is told by the page, with the message a refused start gives.
    state->check.start();
    std::thread finisher;
    std::atomic<bool> closing{false};
    std::atomic<bool> pageCalled{false};
    const struct Join {
        std::thread& thread;
        std::atomic<bool>& closing;
        ~Join() {
            closing = true;
            if (thread.joinable()) thread.join();
        }
    } join{finisher, closing};

    const CommandTable commands(*state, AppSettings{build::kInitialPassword, build::kVersion, build::kUpdateHost});
    try {
        std::unique_ptr<shell::Shell> shell = shell::createShell();
        shell->setApplicationId(instance.applicationId());
        shell->enableDialogs();
        shell->enableFileRead();
        shell::bindCommands(*shell, commands);
        shell->enablePrinting(shell::labelPrintSource(*state));
        // The login entry follows the stored choice: a restored backup may have changed it, or the program moved.
        try {
            const bool remind = remindOnLogin(state->db);
            if (const std::optional<std::string> failure = shell->setStartAtLogin(remind))
                std::fprintf(stderr, "无法更新登录时启动: %s\n", failure->c_str());
        } catch (const Error& e) {
            std::fprintf(stderr, "无法读取设置: %s\n", e.what());
        }
        shell::DueReminders reminders(*shell, *state);
        shell::WindowConfig window;
        for (int i = 1; i < argc; ++i)
            if (std::string_view(argv[i]) == shell::kMinimizedFlag) window.minimized = true;
        shell->onFirstCall([&pageCalled] { pageCalled = true; });
        shell->onPageLoaded([&finisher, &state, &closing, &pageCalled, &reminders, checkLeft] {
            finisher = std::thread([&state, &closing, &pageCalled, checkLeft] {
                waitForPage(pageCalled, state->check, closing);
                holdForTests(closing);
                if (const std::optional<std::string> failure = finishStartup(*state, checkLeft)) {
                    std::fprintf(stderr, "%s\n", failure->c_str());
                    std::fflush(stderr);
                }
            });
            reminders.check(); // counts once the check above has passed
        });
        // Ends once the window has closed and a running update check has been cancelled and joined.
        return shell->run(window);
    } catch (const shell::ShellError& e) {
        return startupFailed(std::string("启动应用失败: ") + e.what());
    }
}
