/*
 * Checks how the data folder is chosen, created and judged usable, and how the file lock behaves.
 * locateData picks a place from the executable's folder and the environment, createDataFolder
 * makes it, and requireDataFolder throws the problem that dataFolderProblem describes. The tests
 * work in temporary folders and set environment variables through ScopedEnv. Those that need an
 * unwritable folder use ReadOnly and skip where the system does not allow one. Bodies that depend
 * on XDG or POSIX rules are left out of the Windows build.
 */
#include "ScopedEnv.h"
#include "TempDir.h"
#include "core/Error.h"
#include "core/Startup.h"
#include "core/platform/Platform.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <random>
#include <string>

#ifndef _WIN32
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace orvessa;
namespace fs = std::filesystem;

namespace {

// The per-user folder follows the XDG rules and POSIX modes on Linux; Windows' rules have their own cases in
// PlatformWindowsTest.cpp.
#ifdef _WIN32
#define SKIP_ON_WINDOWS() GTEST_SKIP() << "XDG folders and POSIX modes: Linux rules (Windows: PlatformWindowsTest)"
#else
// An empty statement, so the macro is used with a semicolon on both platforms. On Windows it
// expands to a skip that leaves the test.
#define SKIP_ON_WINDOWS() static_cast<void>(0)

/// Makes a folder one this process cannot write: a read-only bind mount as root (where permissions stop nothing),
/// mode 0555 otherwise. available() is false where neither works.
class ReadOnly {
public:
    // The root case takes two mount calls, because Linux ignores the read-only flag when a bind
    // mount is first made; it takes effect in the remount. If the remount fails, the first mount
    // is undone so that nothing is left behind.
    explicit ReadOnly(const fs::path& folder) : m_folder(folder) {
        if (::geteuid() == 0) {
            m_mounted = ::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) == 0;
            if (m_mounted &&
                ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
                ::umount(folder.c_str());
                m_mounted = false;
            }
        } else {
            fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
        }
    }
    // Unmounts first, since permissions cannot be changed through a read-only mount. Giving the
    // owner full access lets the temporary folder be removed afterwards, so a ReadOnly must be
    // declared after its TempDir. The error_code overload keeps the destructor from throwing.
    ~ReadOnly() {
        if (m_mounted) ::umount(m_folder.c_str());
        std::error_code ignored;
        fs::permissions(m_folder, fs::perms::owner_all, ignored);
    }
    // Asks whether writing really fails instead of relying on the calls above, which also covers a
    // mount that was refused.
    bool available() const { return !platform::isWritableFolder(m_folder); }

private:
    fs::path m_folder;
    // True only if both mount steps worked; tells the destructor whether there is anything to
    // unmount.
    bool m_mounted = false;
};

struct Case {
    const char* name;
    bool withDatabase; // the executable's folder holds data/meter.db
    bool readOnly;     // and may not be written
    // For both variables nullopt means unset and "" means set but empty; the table has cases for
    // each.
    std::optional<std::string> dataDir;
    std::optional<std::string> xdgDataHome;
    const char* expected; // "portable", or a path with $HOME for the home given to the test
};

// Together the cases fix the order of choice. A non-empty ORVESSA_DATA_DIR wins and is used as it
// stands. Next comes the executable's folder, if it holds a database or can be written. Then
// XDG_DATA_HOME gets "orvessa" appended, so /xdg becomes /xdg/orvessa, and an unset, empty or
// relative value gives way to .local/share in the home folder.
const Case kCases[] = {
    {"portable folder holding a database", true, true, std::nullopt, "/xdg", "portable"},
    {"writable empty folder", false, false, std::nullopt, "/xdg", "portable"},
    {"read-only folder, XDG_DATA_HOME set", false, true, std::nullopt, "/xdg", "/xdg/orvessa"},
    {"read-only folder, XDG_DATA_HOME unset", false, true, std::nullopt, std::nullopt, "$HOME/.local/share/orvessa"},
    {"read-only folder, XDG_DATA_HOME empty", false, true, std::nullopt, "", "$HOME/.local/share/orvessa"},
    {"read-only folder, XDG_DATA_HOME relative", false, true, std::nullopt, "share", "$HOME/.local/share/orvessa"},
    {"ORVESSA_DATA_DIR over a writable folder", false, false, "/chosen/data", "/xdg", "/chosen/data"},
    {"ORVESSA_DATA_DIR over a portable database", true, true, "/chosen/data", "/xdg", "/chosen/data"},
    {"ORVESSA_DATA_DIR over the per-user folder", false, true, "/chosen/data", std::nullopt, "/chosen/data"},
    {"ORVESSA_DATA_DIR empty counts as unset", false, false, "", "/xdg", "portable"},
};
#endif

TEST(DataFolder, choiceByFolderAndEnvironment) {
    SKIP_ON_WINDOWS();
#ifndef _WIN32
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        TempDir exe;
        TempDir home;
        // Has to happen before the folder is made read-only. An empty file is enough, as the
        // choice depends on its being there.
        if (c.withDatabase) {
            fs::create_directories(exe.path / "data");
            std::ofstream(exe.path / "data" / "meter.db") << "";
        }
        // Declared after exe, so the folder becomes writable again before TempDir removes it.
        std::optional<ReadOnly> readOnly;
        if (c.readOnly) {
            readOnly.emplace(exe.path);
            // Leaves the whole test, not just this case.
            if (!readOnly->available()) GTEST_SKIP() << "cannot make a folder read-only here";
        }
        const test::ScopedEnv dataDir("ORVESSA_DATA_DIR", c.dataDir);
        const test::ScopedEnv xdg("XDG_DATA_HOME", c.xdgDataHome);
        // Points the home at a temporary folder, so the result does not depend on the account that
        // runs the test.
        const test::ScopedEnv homeVar("HOME", home.path.string());

        const DataLocation location = locateData(exe.path);
        std::string expected = c.expected;
        if (expected == "portable") {
            EXPECT_EQ(location.folder, exe.path / "data");
            EXPECT_TRUE(location.portable);
        } else {
            // Drops the 5 characters of "$HOME" and puts the test's home in their place, so
            // "$HOME/.local/share/orvessa" becomes that folder followed by
            // "/.local/share/orvessa".
            if (expected.rfind("$HOME", 0) == 0) expected = home.path.string() + expected.substr(5);
            EXPECT_EQ(location.folder, fs::path(expected));
            EXPECT_FALSE(location.portable);
        }
    }
#endif
}

TEST(DataFolder, withoutHomeTheHomeComesFromTheAccount) {
    SKIP_ON_WINDOWS();
#ifndef _WIN32
    TempDir exe;
    // Rules out the portable choice; with a writable folder locateData would never get as far as
    // the home folder.
    ReadOnly readOnly(exe.path);
    if (!readOnly.available()) GTEST_SKIP() << "cannot make a folder read-only here";
    const test::ScopedEnv dataDir("ORVESSA_DATA_DIR", std::nullopt);
    const test::ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
    const test::ScopedEnv home("HOME", std::nullopt);
    // Asked after HOME is removed, so the answer has to come from somewhere other than the
    // environment variable.
    const fs::path account = platform::homeFolder();
    ASSERT_FALSE(account.empty());
    EXPECT_EQ(locateData(exe.path).folder, account / ".local" / "share" / "orvessa");
#endif
}

TEST(DataFolder, perUserFolderIsCreatedForItsOwnerOnly) {
    SKIP_ON_WINDOWS();
#ifndef _WIN32
    TempDir base;
    const fs::path folder = base.path / "share" / "orvessa";
    // The false marks a per-user location. Its parent "share" does not exist yet either and has to
    // be made on the way.
    createDataFolder({folder, false});
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    // st_mode also holds the file type; the mask leaves the nine permission bits.
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // A folder that exists already keeps what its owner made of it.
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    createDataFolder({folder, false});
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    // Owner 7 and group 5 give 0750. A second call that set the mode again would bring back 0700.
    EXPECT_EQ(info.st_mode & 0777, 0750u);
#endif
}

TEST(DataFolder, portableFolderIsCreatedWithItsParents) {
    TempDir base;
    const fs::path folder = base.path / "a" / "b" / "data";
    // The true marks a portable location. No mode is checked, so this test runs on Windows too.
    createDataFolder({folder, true});
    EXPECT_TRUE(fs::is_directory(folder));
}

TEST(DataFolder, anUnusableFolderIsNamedWithItsReasonAndTheWayOut) {
    TempDir base;
    std::ofstream(base.path / "data") << "a file, not a folder";
    struct Unusable {
        fs::path folder;
        std::errc reason;
    };
    // A file where the folder should be, a path below that file, and a path that is simply not
    // there.
    const Unusable cases[] = {
        {base.path / "data", std::errc::not_a_directory},
        {base.path / "data" / "below", std::errc::not_a_directory},
        {base.path / "missing", std::errc::no_such_file_or_directory},
    };
    for (const Unusable& c : cases) {
        SCOPED_TRACE(c.folder.string());
        // The expected text is built from the system's own message, so the test does not depend on
        // its wording or language.
        const std::error_code error = platform::folderWriteError(c.folder);
#ifndef _WIN32
        EXPECT_EQ(error, std::make_error_code(c.reason));
#endif
        const std::string reason = error.message();
        ASSERT_FALSE(reason.empty());
        const std::string problem = dataFolderProblem(c.folder);
        const std::string head = "数据文件夹 " + platform::utf8FromPath(c.folder) + " 不可用: ";
        const std::string tail = "；可设置环境变量 ORVESSA_DATA_DIR 指定另一个文件夹";
#ifndef _WIN32
        EXPECT_EQ(problem, head + reason + tail);
#else
        // The system's wording for a path below a file differs between its calls; the frame and a reason matter.
        EXPECT_TRUE(problem.starts_with(head) && problem.ends_with(tail) && problem.size() > head.size() + tail.size())
            << problem;
#endif
        // requireDataFolder reports the same problem in brackets behind a database message.
        // ADD_FAILURE records a missing exception without ending the loop, so the remaining cases
        // still run.
        try {
            requireDataFolder(c.folder);
            ADD_FAILURE() << "accepted";
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()), "数据库打开失败: unable to open database file（" + problem + "）");
        }
    }
    // An empty string means that the folder can be used.
    EXPECT_EQ(dataFolderProblem(base.path), "");
    EXPECT_NO_THROW(requireDataFolder(base.path));
}

TEST(DataFolder, aReadOnlyFolderIsRefusedBeforeAnythingIsMadeInIt) {
    SKIP_ON_WINDOWS();
#ifndef _WIN32
    TempDir base;
    const fs::path folder = base.path / "data";
    fs::create_directory(folder);
    ReadOnly readOnly(folder);
    if (!readOnly.available()) GTEST_SKIP() << "cannot make a folder read-only here";
    const std::string problem = dataFolderProblem(folder);
    const std::string reason = platform::folderWriteError(folder).message(); // EROFS as root, EACCES otherwise
    EXPECT_EQ(problem, "数据文件夹 " + folder.string() + " 不可用: " + reason +
                           "；可设置环境变量 ORVESSA_DATA_DIR 指定另一个文件夹");
    // Pins the reason to the write refusal itself, so another error, such as a missing folder,
    // cannot pass.
    EXPECT_TRUE(reason == "Read-only file system" || reason == "Permission denied") << reason;
    EXPECT_THROW(requireDataFolder(folder), Error);
    // Neither the checks nor the refused start may leave a file behind; a read-only folder can
    // still be listed.
    EXPECT_TRUE(fs::is_empty(folder));

    // Where the folder itself could not be made (no home folder, a read-only program folder), the reason is the
    // folder above it, not that it is missing.
    const fs::path below = folder / "data";
    // The message names the folder that was asked for, but the reason is the one found for its
    // parent. In the test above the parent could be written, so there the reason was that the
    // folder is missing.
    EXPECT_EQ(dataFolderProblem(below), "数据文件夹 " + below.string() + " 不可用: " + reason +
                                            "；可设置环境变量 ORVESSA_DATA_DIR 指定另一个文件夹");
#endif
}

TEST(FileLock, secondLockOnTheSameFileIsRefusedUntilTheFirstEnds) {
    TempDir dir;
    const fs::path file = dir.path / "orvessa.lock";
    // Held in an optional so that reset() can end the lock in the middle of the test.
    std::optional<platform::FileLock> first(std::in_place);
    ASSERT_EQ(first->lock(file), platform::FileLock::Result::Locked);
    EXPECT_TRUE(first->held());

    platform::FileLock second;
    // The refusal applies within one process as well, and is a different result from Failed, which
    // stands for an error.
    EXPECT_EQ(second.lock(file), platform::FileLock::Result::HeldElsewhere);
    EXPECT_FALSE(second.held());

    first.reset();
    // The object that was refused can try again, and succeeds once the first lock is destroyed.
    EXPECT_EQ(second.lock(file), platform::FileLock::Result::Locked);
}

TEST(FileLock, aFolderWhereNoFileCanBeMadeFails) {
    TempDir dir;
    platform::FileLock lock;
    // lock() creates the file but not the folder it belongs in.
    EXPECT_EQ(lock.lock(dir.path / "missing" / "orvessa.lock"), platform::FileLock::Result::Failed);
    EXPECT_FALSE(lock.held());
    EXPECT_TRUE(lock.error()); // the start-up names it when it refuses to run without the lock
}

TEST(FileLock, aLockFileThatCannotBeOpenedFailsWithTheSystemsReason) {
    TempDir dir;
    // A folder with the lock file's name exists but cannot be opened as a file for writing, which
    // Linux reports as "is a directory".
    fs::create_directory(dir.path / "orvessa.lock");
    platform::FileLock lock;
    EXPECT_EQ(lock.lock(dir.path / "orvessa.lock"), platform::FileLock::Result::Failed);
    EXPECT_FALSE(lock.held());
#ifndef _WIN32
    EXPECT_EQ(lock.error(), std::make_error_code(std::errc::is_a_directory));
#else
    EXPECT_TRUE(lock.error());
#endif
    // A later success clears it.
    EXPECT_EQ(lock.lock(dir.path / "other.lock"), platform::FileLock::Result::Locked);
    EXPECT_FALSE(lock.error());
}

} // namespace
