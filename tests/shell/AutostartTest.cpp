/*
 * Proves the login entry by reading it back the way a desktop does, through GLib's key-file and
 * command-line parsers, instead of comparing it with a fixed text. The remaining cases check where
 * the entry file belongs and how it is written, replaced and removed. Those cases compare the file
 * with what autostartEntry returns for the same path, so quoting is proved in one place only.
 */
#include "shell/linux/Autostart.h"

#include "ScopedEnv.h"
#include "TempDir.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace orvessa;

namespace {

// What a desktop reads back from the entry: the string value unescaped by GKeyFile, the field code %% made %, and
// the quoted arguments split as GLib's launcher splits them.
std::vector<std::string> launchedArgv(const std::string& entry) {
    GKeyFile* file = g_key_file_new();
    EXPECT_TRUE(g_key_file_load_from_data(file, entry.c_str(), entry.size(), G_KEY_FILE_NONE, nullptr));
    gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
    g_key_file_free(file);
    // A missing Exec key gives an empty list, which matches no expected command line, so the
    // caller's comparison fails and prints the entry.
    if (!exec) return {};
    std::string expanded;
    // The first % of a pair is skipped and the second kept, so "100%%/%%f" becomes "100%/%f".
    // Reading c[1] at the last character meets the terminating null.
    for (const char* c = exec; *c; ++c) {
        if (c[0] == '%' && c[1] == '%') ++c;
        expanded += *c;
    }
    g_free(exec);
    gchar** argv = nullptr;
    std::vector<std::string> out;
    // Unbalanced quotes make the parser fail and leave argv null, so there is nothing to free and
    // the empty list is returned.
    if (g_shell_parse_argv(expanded.c_str(), nullptr, &argv, nullptr)) {
        for (gchar** a = argv; *a; ++a)
            out.emplace_back(*a);
        g_strfreev(argv);
    }
    return out;
}

std::string readAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

TEST(Autostart, theExecLineGivesBackAnyPathAsItIs) {
    // The paths press on different layers: spaces and quotes on argument splitting, backslashes on
    // both the key file's and the quoting's escapes, % on field codes, and tab and newline on the
    // one-line key-file value.
    const char* const paths[] = {
        "/usr/bin/orvessa",
        "/home/王工/计量 台账/orvessa",
        "/opt/a\"b'c/$HOME/`id`/orvessa",
        "/tmp/back\\slash\\\\twice/orvessa",
        "/tmp/100%/%f %u/orvessa",
        "/tmp/tab\there;&|<>*?#()~/orvessa",
        "/tmp/new\nline/orvessa",
    };
    for (const char* path : paths) {
        const std::string entry = shell::autostartEntry(path);
        EXPECT_EQ(launchedArgv(entry), (std::vector<std::string>{path, "--minimized"})) << entry;
    }
}

TEST(Autostart, theEntryIsAnApplicationThatStartsMinimised) {
    const std::string entry = shell::autostartEntry("/usr/bin/orvessa");
    GKeyFile* file = g_key_file_new();
    ASSERT_TRUE(g_key_file_load_from_data(file, entry.c_str(), entry.size(), G_KEY_FILE_NONE, nullptr));
    gchar* type = g_key_file_get_string(file, "Desktop Entry", "Type", nullptr);
    gchar* name = g_key_file_get_string(file, "Desktop Entry", "Name", nullptr);
    // EXPECT_STREQ takes a null pointer as a mismatch, so an absent key fails the case without a
    // crash, and g_free accepts null as well.
    EXPECT_STREQ(type, "Application");
    EXPECT_STREQ(name, "Orvessa");
    g_free(type);
    g_free(name);
    g_key_file_free(file);
}

TEST(Autostart, theFileIsInTheUsersConfigFolderOrTheOneXdgNames) {
    const test::ScopedEnv home("HOME", "/home/tester");
    {
        const test::ScopedEnv config("XDG_CONFIG_HOME", "/srv/config");
        EXPECT_EQ(shell::autostartFile("org.example.A"), "/srv/config/autostart/org.example.A.desktop");
    }
    // An absent, an empty and a relative value all lead to .config under HOME, since XDG paths
    // must be absolute to count.
    for (const std::optional<std::string>& ignored : {std::optional<std::string>(), std::optional<std::string>(""),
                                                      std::optional<std::string>("relative/config")}) {
        const test::ScopedEnv config("XDG_CONFIG_HOME", ignored);
        EXPECT_EQ(shell::autostartFile("org.example.A"), "/home/tester/.config/autostart/org.example.A.desktop");
    }
}

TEST(Autostart, writingMakesTheFoldersAndRemovingLeavesNothing) {
    TempDir dir;
    const std::filesystem::path file = dir.path / "config" / "autostart" / "org.example.A.desktop";
    EXPECT_EQ(shell::writeAutostart(file, "/usr/bin/orvessa", false), std::nullopt); // nothing to remove
    ASSERT_EQ(shell::writeAutostart(file, "/usr/bin/orvessa", true), std::nullopt);
    EXPECT_EQ(readAll(file), shell::autostartEntry("/usr/bin/orvessa"));
    ASSERT_EQ(shell::writeAutostart(file, "/opt/moved/orvessa", true), std::nullopt);
    EXPECT_EQ(readAll(file), shell::autostartEntry("/opt/moved/orvessa"));
    ASSERT_EQ(shell::writeAutostart(file, "/opt/moved/orvessa", false), std::nullopt);
    // The iterator throws if the folder is gone, so this also shows that removing the entry keeps
    // the folder and leaves no other file in it.
    EXPECT_EQ(std::vector<std::filesystem::path>(std::filesystem::directory_iterator(file.parent_path()), {}),
              std::vector<std::filesystem::path>{});
}

TEST(Autostart, aFolderThatCannotBeMadeIsTold) {
    TempDir dir;
    // The temporary stream closes at the end of the statement, so a plain file already holds the
    // folder's name. Unlike a permission, that stops even a privileged user from making the
    // folder.
    std::ofstream(dir.path / "config") << "a file where the folder should be";
    EXPECT_NE(shell::writeAutostart(dir.path / "config" / "autostart" / "a.desktop", "/usr/bin/orvessa", true),
              std::nullopt);
}

} // namespace
