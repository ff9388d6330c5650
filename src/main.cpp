#include "core/Startup.h"

#include <orvessa/BuildSettings.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

int main() {
    using namespace orvessa;
    const std::filesystem::path folder = dataFolder();
    std::error_code ignored;  // a folder that cannot be made shows up as a failed open below
    std::filesystem::create_directories(folder, ignored);
    try {
        Database db = initDatabase(folder / "meter.db", build::kInitialPassword);
        (void)db;
    } catch (const StartupError& e) {
        std::fprintf(stderr, "数据库初始化失败: %s\n", e.what());
        return 1;
    }
    return 0;
}
