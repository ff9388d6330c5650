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

#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace {

// Start-up failures go to stderr for a console and to a message dialog for everyone else.
int startupFailed(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    orvessa::shell::showStartupError(message);
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    using namespace orvessa;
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
    try {
        state.emplace(initDatabase(data.folder / "meter.db", build::kInitialPassword));
    } catch (const Error& e) {
        return startupFailed(std::string("数据库初始化失败: ") + e.what());
    }
    // The first start of a day keeps a copy of the ledger; a failure waits for the page and never stops the start.
    snapshotIfDue(state->db);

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
        shell::startDueReminders(*shell, *state);
        shell::WindowConfig window;
        for (int i = 1; i < argc; ++i)
            if (std::string_view(argv[i]) == shell::kMinimizedFlag) window.minimized = true;
        // Ends once the window has closed and a running update check has been cancelled and joined.
        return shell->run(window);
    } catch (const shell::ShellError& e) {
        return startupFailed(std::string("启动应用失败: ") + e.what());
    }
}
