#include "core/Commands.h"
#include "core/DbState.h"
#include "core/Startup.h"
#include "core/excel/Workbook.h"
#include "core/platform/Platform.h"
#include "shell/Shell.h"

#include <orvessa/BuildSettings.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

int main(int argc, char** argv) {
    using namespace orvessa;
    if (argc > 1 && std::string_view(argv[1]) == excel::kXlsHelperFlag) return excel::runXlsHelper(argc, argv);
    excel::useXlsHelper(platform::executablePath());
    // The update check's TLS writes to a server that hung up must fail the request, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    const std::filesystem::path folder = dataFolder();
    std::error_code ignored; // a folder that cannot be made shows up as a failed open below
    std::filesystem::create_directories(folder, ignored);
    std::optional<DbState> state;
    try {
        state.emplace(initDatabase(folder / "meter.db", build::kInitialPassword));
    } catch (const Error& e) {
        std::fprintf(stderr, "数据库初始化失败: %s\n", e.what());
        return 1;
    }

    const CommandTable commands(*state, AppSettings{build::kInitialPassword, build::kVersion, build::kUpdateHost});
    try {
        std::unique_ptr<shell::Shell> shell = shell::createShell();
        shell->enableDialogs();
        shell->enableFileRead();
        shell->setCommandHandler({
            [&commands](std::string_view name) -> std::optional<shell::RunOn> {
                const std::optional<CommandThread> thread = commands.find(name);
                if (!thread) return std::nullopt;
                return *thread == CommandThread::Background ? shell::RunOn::Background : shell::RunOn::EventLoop;
            },
            [&commands](std::string_view name, const nlohmann::json& args, const std::atomic<bool>& cancel) {
                return commands.call(name, args, &cancel);
            },
            {"import_meters_file"},
        });
        // Ends once the window has closed and a running update check has been cancelled and joined.
        return shell->run(shell::WindowConfig{});
    } catch (const shell::ShellError& e) {
        std::fprintf(stderr, "启动应用失败: %s\n", e.what());
        return 1;
    }
}
