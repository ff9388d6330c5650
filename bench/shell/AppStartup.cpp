// Start-up of the real application, timed: the same steps as src/main.cpp (data folder, database, command
// table, shell, window, embedded page), plus a line "ready" on stdout once the page has loaded. The app then
// stays HOLD_S seconds (argument 1, default 0) so that its memory can be sampled, and ends.

#include "core/Commands.h"
#include "core/Startup.h"
#include "core/db/DbState.h"
#include "shell/CommandBinding.h"
#include "shell/Shell.h"

#include <orvessa/BuildSettings.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

int main(int argc, char** argv) {
    using namespace orvessa;
    const double hold = argc > 1 ? std::atof(argv[1]) : 0.0;
    const std::filesystem::path folder = dataFolder();
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    DbState state(initDatabase(folder / "meter.db", build::kInitialPassword));
    const CommandTable commands(state, AppSettings{build::kInitialPassword, build::kVersion, build::kUpdateHost});
    std::unique_ptr<shell::Shell> shell = shell::createShell();
    shell->enableDialogs();
    shell->enableFileRead();
    shell::bindCommands(*shell, commands);
    shell::Shell* raw = shell.get();
    shell->onPageLoaded([raw, hold] {
        std::printf("ready\n");
        std::fflush(stdout);
        std::thread([raw, hold] {
            std::this_thread::sleep_for(std::chrono::duration<double>(hold));
            raw->dispatch([raw] { raw->quit(); });
        }).detach();
    });
    return shell->run(shell::WindowConfig{});
}
