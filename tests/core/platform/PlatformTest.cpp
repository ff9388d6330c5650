// The platform layer on every system: the file steps that the snapshots and the workbook export build on, and the
// local time they name files by.
#include "core/platform/Platform.h"
#include "core/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <system_error>
#include <tuple>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace fs = std::filesystem;
namespace platform = orvessa::platform;

namespace {

void writeText(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace

TEST(PlatformRename, movesAFileToAFreeName) {
    TempDir dir;
    writeText(dir.path / "from", "new");
    EXPECT_FALSE(platform::renameNoReplace(dir.path / "from", dir.path / "to"));
    EXPECT_FALSE(fs::exists(dir.path / "from"));
    EXPECT_EQ(readText(dir.path / "to"), "new");
}

TEST(PlatformRename, refusesAnExistingTargetAndLeavesBothFiles) {
    TempDir dir;
    writeText(dir.path / "from", "new");
    writeText(dir.path / "to", "old");
    const std::error_code error = platform::renameNoReplace(dir.path / "from", dir.path / "to");
    EXPECT_EQ(error, std::errc::file_exists) << error.message();
    EXPECT_EQ(readText(dir.path / "from"), "new");
    EXPECT_EQ(readText(dir.path / "to"), "old");
}

// Any other failure must not read as "the name is taken": a caller trying the next free name would loop.
TEST(PlatformRename, aMissingSourceIsAnErrorOfItsOwn) {
    TempDir dir;
    const std::error_code error = platform::renameNoReplace(dir.path / "missing", dir.path / "to");
    EXPECT_TRUE(error);
    EXPECT_NE(error, std::errc::file_exists);
    EXPECT_FALSE(error.message().empty());
    EXPECT_FALSE(fs::exists(dir.path / "to"));
}

TEST(PlatformSync, syncsAFileAndReportsAMissingOne) {
    TempDir dir;
    writeText(dir.path / "data", "bytes");
    EXPECT_FALSE(platform::syncFile(dir.path / "data"));
    EXPECT_EQ(platform::syncFile(dir.path / "missing"), std::errc::no_such_file_or_directory);
    // Best effort, and never throws: a missing folder is passed over.
    platform::syncFolder(dir.path);
    platform::syncFolder(dir.path / "missing");
}

TEST(PlatformTemporaryFile, createsAFreshEmptyFileBesideTheTarget) {
    TempDir dir;
    const fs::path target = dir.path / u8"台账.xlsx";
    writeText(target, "old");
    std::error_code ec;
    const fs::path first = platform::createTemporaryFile(target, ec);
    ASSERT_FALSE(ec) << ec.message();
    const fs::path second = platform::createTemporaryFile(target, ec);
    ASSERT_FALSE(ec) << ec.message();

    EXPECT_NE(first, second);
    for (const fs::path& temp : {first, second}) {
        EXPECT_EQ(temp.parent_path(), dir.path);
        EXPECT_TRUE(temp.filename().u8string().starts_with(u8".台账.xlsx.")) << temp;
        EXPECT_EQ(fs::file_size(temp), 0u);
    }
    EXPECT_EQ(readText(target), "old");

#ifndef _WIN32
    // Permissions of any new file, not owner-only: the workbook exported through it is meant to be shared.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(fs::status(first).permissions(), static_cast<fs::perms>(0666 & ~mask));
#endif
}

TEST(PlatformTemporaryFile, aMissingFolderIsAnError) {
    TempDir dir;
    std::error_code ec;
    const fs::path temp = platform::createTemporaryFile(dir.path / "missing" / u8"台账.xlsx", ec);
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory) << ec.message();
    EXPECT_TRUE(temp.empty());
}

// Windows' localtime_s leaves -1 in every field, glibc's localtime_r some of them filled: one answer here.
TEST(PlatformLocalTime, aTimeTheSystemCannotConvertGivesZeroFields) {
    const std::tm tm = platform::localTime(std::numeric_limits<std::time_t>::max());
    EXPECT_EQ(std::tie(tm.tm_year, tm.tm_mon, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_isdst),
              std::make_tuple(0, 0, 0, 0, 0, 0, 0));
}

// The .xls reader hands the path to a library that reads whole files: every byte must be there, NUL bytes and a
// length past any single write included, and nothing may be left once the object is gone.
TEST(PlatformMemoryFile, holdsTheBytesWhileItLives) {
#ifdef _WIN32
    EXPECT_TRUE(platform::MemoryFile("orvessa-test", "x").path().empty()); // no such files there: nothing is made
#else
    std::string bytes("\xD0\xCF\x11\xE0\0\0\xFF\n", 8);
    bytes += std::string(std::size_t{3} << 20, 'x');
    fs::path path;
    {
        const platform::MemoryFile file("orvessa-test", bytes);
        path = file.path();
        ASSERT_FALSE(path.empty());
        EXPECT_EQ(readText(path), bytes);
    }
    EXPECT_FALSE(fs::exists(path));
#endif
}
