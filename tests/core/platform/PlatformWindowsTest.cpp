// What only the Windows core does: UTF-16 paths, binary-mode writes, the executable's own folder, the registry step
// of proxy discovery (against wine's or Windows' real registry) and the system's code-page tables.
#include "core/Startup.h"
#include "core/platform/Platform.h"
#include "core/text/TextDecode.h"
#include "core/update/windows/RegistryProxy.h"

#include <gtest/gtest.h>

#include <windows.h>
#undef CreateFile // windows.h's macro would rename FileError::Step::CreateFile

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct TempFolder {
    fs::path path;
    TempFolder() {
        path = fs::temp_directory_path() / (L"orvessa-win-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                                            std::to_wstring(::GetTickCount64()));
        fs::create_directories(path);
    }
    ~TempFolder() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

std::string utf8(const fs::path& p) {
    const std::u8string u = p.u8string();
    return std::string(u.begin(), u.end());
}

std::vector<unsigned char> readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace

TEST(PlatformWindows, WritesBytesAsTheyAreUnderAChinesePath) {
    TempFolder dir;
    const fs::path target =
        dir.path / L"\u53f0\u8d26\u5bfc\u51fa" / L"\u8ba1\u91cf\u5668\u5177.xlsx"; // 台账导出/计量器具.xlsx
    // Line feeds alone, a CR LF pair, a lone CR and a Ctrl-Z: text mode would change or stop at each of them.
    const std::vector<unsigned char> bytes = {'P', 'K', 0x0A, 0x0D, 0x0A, 0x0D, 0x1A, 0x00, 0xFF, 0x0A};
    ASSERT_FALSE(orvessa::platform::writeFile(utf8(target), bytes).has_value());
    ASSERT_TRUE(fs::exists(target));
    EXPECT_EQ(readAll(target), bytes);

    // A second, shorter write replaces the file: no bytes of the first one remain.
    const std::vector<unsigned char> shorter = {0x0A};
    ASSERT_FALSE(orvessa::platform::writeFile(utf8(target), shorter).has_value());
    EXPECT_EQ(readAll(target), shorter);
}

std::vector<std::wstring> namesIn(const fs::path& folder) {
    std::vector<std::wstring> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().wstring());
    return names;
}

TEST(PlatformWindows, AReplaceThatFailsLeavesTheOldFileAndNoTemporaryFile) {
    TempFolder dir;
    const fs::path target = dir.path / L"\u53f0\u8d26.xlsx"; // 台账.xlsx
    const std::vector<unsigned char> old = {'o', 'l', 'd'};
    ASSERT_FALSE(orvessa::platform::writeFile(utf8(target), old).has_value());

    // Another program holding the file open without FILE_SHARE_DELETE: it cannot be renamed over.
    const HANDLE held =
        ::CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    const auto failed = orvessa::platform::writeFile(utf8(target), std::vector<unsigned char>{'n', 'e', 'w'});
    ::CloseHandle(held);
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(failed->step, orvessa::platform::FileError::Step::Write);
    EXPECT_EQ(readAll(target), old);
    EXPECT_EQ(namesIn(dir.path), std::vector<std::wstring>{target.filename().wstring()});

    // Once it is let go, the same write goes through and still leaves nothing beside it.
    ASSERT_FALSE(orvessa::platform::writeFile(utf8(target), std::vector<unsigned char>{'n', 'e', 'w'}).has_value());
    EXPECT_EQ(readAll(target), (std::vector<unsigned char>{'n', 'e', 'w'}));
    EXPECT_EQ(namesIn(dir.path), std::vector<std::wstring>{target.filename().wstring()});
}

TEST(PlatformWindows, AReadOnlyFileIsRefusedAndKept) {
    TempFolder dir;
    const fs::path target = dir.path / L"r.bin";
    const std::vector<unsigned char> old = {1, 2, 3};
    ASSERT_FALSE(orvessa::platform::writeFile(utf8(target), old).has_value());
    ASSERT_TRUE(::SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_READONLY));
    const auto refused = orvessa::platform::writeFile(utf8(target), std::vector<unsigned char>{4});
    ::SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_NORMAL);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->step, orvessa::platform::FileError::Step::CreateFile);
    EXPECT_EQ(refused->text, std::generic_category().message(EACCES));
    EXPECT_EQ(readAll(target), old);
}

// Sets a variable through the wide environment (Chinese text cannot pass through the narrow one) and puts it back.
class WideEnv {
public:
    WideEnv(const wchar_t* name, const wchar_t* value) : m_name(name) {
        if (const wchar_t* old = ::_wgetenv(name)) m_old = old;
        ::_wputenv_s(name, value ? value : L"");
    }
    ~WideEnv() { ::_wputenv_s(m_name.c_str(), m_old ? m_old->c_str() : L""); }
    WideEnv(const WideEnv&) = delete;
    WideEnv& operator=(const WideEnv&) = delete;

private:
    std::wstring m_name;
    std::optional<std::wstring> m_old;
};

TEST(PlatformWindows, EnvironmentValuesComeAsUtf8) {
    {
        const WideEnv set(L"ORVESSA_TEST_VALUE", L"C:\\\u7528\u6237\\\u6570\u636e"); // C:\用户\数据
        EXPECT_EQ(orvessa::platform::environment("ORVESSA_TEST_VALUE"),
                  "C:\\\xE7\x94\xA8\xE6\x88\xB7\\\xE6\x95\xB0\xE6\x8D\xAE");
    }
    EXPECT_EQ(orvessa::platform::environment("ORVESSA_TEST_VALUE"), std::nullopt);
}

// Values set through the system rather than the C runtime (which keeps a copy of its own) are read as well; a value
// that is not valid UTF-16 counts as unset rather than becoming U+FFFD.
TEST(PlatformWindows, EnvironmentValuesComeFromTheSystemsBlock) {
    struct Case {
        const char* name;
        std::wstring value;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"Chinese", L"\u4ee3\u7406.example", "\xE4\xBB\xA3\xE7\x90\x86.example"},
        {"Empty", L"", ""},
        {"SurrogatePair", L"a\xD83D\xDE00", "a\xF0\x9F\x98\x80"},
        {"LoneHighSurrogate", L"a\xD800-b", std::nullopt},
        {"HighSurrogateAtTheEnd", L"a\xD83D", std::nullopt},
        {"LoneLowSurrogate", L"\xDC00-a", std::nullopt},
        {"SwappedPair", L"\xDE00\xD83D", std::nullopt},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(::SetEnvironmentVariableW(L"ORVESSA_TEST_BLOCK", c.value.c_str())) << c.name;
        EXPECT_EQ(orvessa::platform::environment("ORVESSA_TEST_BLOCK"), c.expected) << c.name;
        EXPECT_EQ(orvessa::platform::environment("orvessa_test_block"), c.expected) << c.name;
    }
    ::SetEnvironmentVariableW(L"ORVESSA_TEST_BLOCK", nullptr);
    EXPECT_EQ(orvessa::platform::environment("ORVESSA_TEST_BLOCK"), std::nullopt);
}

// Beside the executable when that folder takes new files, else %LOCALAPPDATA%\Orvessa; ORVESSA_DATA_DIR first.
TEST(PlatformWindows, DataFolderChoice) {
    struct Case {
        const char* name;
        bool exeFolderExists; // a folder that does not exist takes no files, whatever the user's rights
        const wchar_t* dataDir;
        const wchar_t* localAppData;
        const wchar_t* expected; // L"portable", or a path
    };
    const Case cases[] = {
        {"writable folder", true, nullptr, L"C:\\users\\u\\local", L"portable"},
        {"folder takes no files", false, nullptr, L"C:\\\u7528\u6237\\local", L"C:\\\u7528\u6237\\local\\Orvessa"},
        {"relative LOCALAPPDATA is ignored", false, nullptr, L"local", L"portable"},
        {"no LOCALAPPDATA", false, nullptr, nullptr, L"portable"},
        {"ORVESSA_DATA_DIR first", true, L"D:\\\u53f0\u8d26", L"C:\\local", L"D:\\\u53f0\u8d26"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder base;
        const fs::path exe = c.exeFolderExists ? base.path : base.path / L"missing";
        const WideEnv dataDir(L"ORVESSA_DATA_DIR", c.dataDir);
        const WideEnv local(L"LOCALAPPDATA", c.localAppData);
        const orvessa::DataLocation location = orvessa::locateData(exe);
        if (std::wstring(c.expected) == L"portable") {
            EXPECT_EQ(location.folder, exe / L"data");
            EXPECT_TRUE(location.portable);
        } else {
            EXPECT_EQ(location.folder, fs::path(c.expected));
            EXPECT_FALSE(location.portable);
        }
    }
}

TEST(PlatformWindows, ALockedFileCannotBeOpenedByAnotherProgram) {
    TempFolder dir;
    const fs::path file = dir.path / L"\u9501.lock"; // 锁.lock
    orvessa::platform::FileLock lock;
    ASSERT_EQ(lock.lock(file), orvessa::platform::FileLock::Result::Locked);
    // What a second instance (or anything else) gets while the first one runs.
    const HANDLE other = ::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                       OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(other, INVALID_HANDLE_VALUE);
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    if (other != INVALID_HANDLE_VALUE) ::CloseHandle(other);
}

TEST(PlatformWindows, NamesTheFailedStepForAFolderAndANonUtf8Path) {
    TempFolder dir;
    const auto onFolder = orvessa::platform::writeFile(utf8(dir.path), std::vector<unsigned char>{1});
    ASSERT_TRUE(onFolder.has_value());
    EXPECT_EQ(onFolder->step, orvessa::platform::FileError::Step::CreateFile);
    EXPECT_EQ(onFolder->text, std::generic_category().message(EISDIR));

    const auto notUtf8 = orvessa::platform::writeFile(utf8(dir.path) + "/\xFF\xFE.bin", std::vector<unsigned char>{1});
    ASSERT_TRUE(notUtf8.has_value());
    EXPECT_EQ(notUtf8->step, orvessa::platform::FileError::Step::CreateFile);
}

TEST(PlatformWindows, OpensTheDatabaseUnderAChinesePath) {
    TempFolder dir;
    const fs::path db = dir.path / L"\u6570\u636e" / L"\u53f0\u8d26.db"; // 数据/台账.db
    fs::create_directories(db.parent_path());
    { orvessa::Database opened = orvessa::initDatabase(db, "246810"); }
    EXPECT_TRUE(fs::exists(db)); // under its UTF-16 name, not a code-page rendering of the UTF-8 bytes
}

TEST(PlatformWindows, ExecutablePathIsThisProgram) {
    const fs::path exe = orvessa::platform::executablePath();
    ASSERT_FALSE(exe.empty());
    EXPECT_TRUE(fs::exists(exe));
    EXPECT_EQ(exe.extension(), L".exe");
    // The build folder is writable.
    const WideEnv dataDir(L"ORVESSA_DATA_DIR", nullptr);
    EXPECT_EQ(orvessa::dataFolder(), exe.parent_path() / L"data");
}

TEST(PlatformWindows, RandomBytesDiffer) {
    std::vector<unsigned char> a(32), b(32);
    orvessa::platform::randomBytes(a);
    orvessa::platform::randomBytes(b);
    EXPECT_NE(a, b);
}

// The registry step reads the current user's Internet Settings; the test sets them and puts them back.
class RegistryProxyRead : public ::testing::Test {
protected:
    static constexpr const wchar_t* kKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
    HKEY key = nullptr;
    std::optional<std::vector<BYTE>> savedEnable, savedServer;
    DWORD enableType = 0, serverType = 0;

    static std::optional<std::vector<BYTE>> read(HKEY key, const wchar_t* name, DWORD& type) {
        DWORD size = 0;
        if (::RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return std::nullopt;
        std::vector<BYTE> data(size);
        if (::RegQueryValueExW(key, name, nullptr, &type, data.data(), &size) != ERROR_SUCCESS) return std::nullopt;
        data.resize(size);
        return data;
    }
    static void restore(HKEY key, const wchar_t* name, const std::optional<std::vector<BYTE>>& data, DWORD type) {
        if (data)
            ::RegSetValueExW(key, name, 0, type, data->data(), static_cast<DWORD>(data->size()));
        else
            ::RegDeleteValueW(key, name);
    }
    void SetUp() override {
        ASSERT_EQ(
            ::RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
        savedEnable = read(key, L"ProxyEnable", enableType);
        savedServer = read(key, L"ProxyServer", serverType);
    }
    void TearDown() override {
        if (key == nullptr) return;
        restore(key, L"ProxyEnable", savedEnable, enableType);
        restore(key, L"ProxyServer", savedServer, serverType);
        ::RegCloseKey(key);
    }
    void set(DWORD enable, const std::wstring& server) {
        ASSERT_EQ(
            ::RegSetValueExW(key, L"ProxyEnable", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&enable), sizeof enable),
            ERROR_SUCCESS);
        ASSERT_EQ(::RegSetValueExW(key, L"ProxyServer", 0, REG_SZ, reinterpret_cast<const BYTE*>(server.c_str()),
                                   static_cast<DWORD>((server.size() + 1) * sizeof(wchar_t))),
                  ERROR_SUCCESS);
    }
};

TEST_F(RegistryProxyRead, ReadsTheHttpsEntryOfTheCurrentUser) {
    set(1, L"http=a.example:80;https=\u4ee3\u7406.example:8443"); // 代理.example: the value is UTF-16
    const orvessa::RegistryProxy found = orvessa::proxyFromRegistry();
    ASSERT_TRUE(found.url.has_value()) << found.reason;
    EXPECT_EQ(*found.url, "http://\xE4\xBB\xA3\xE7\x90\x86.example:8443");
}

TEST_F(RegistryProxyRead, ADisabledProxyIsNotUsed) {
    set(0, L"proxy.example:8080");
    const orvessa::RegistryProxy found = orvessa::proxyFromRegistry();
    EXPECT_FALSE(found.url.has_value());
    EXPECT_EQ(found.reason, "代理未启用");
}

TEST_F(RegistryProxyRead, TheRegistryComesBeforeTheEnvironment) {
    set(1, L"registry.example:3128");
    ::_putenv_s("https_proxy", "http://environment.example:1");
    const std::optional<std::string> proxy = orvessa::findHttpsProxy();
    ::_putenv_s("https_proxy", "");
    EXPECT_EQ(proxy, "http://registry.example:3128");
}

// The system's tables decode the Chinese code pages explicitly, whatever the machine's ANSI code page is.
TEST(PlatformWindows, DecodesChineseCodePagesThroughTheSystem) {
    EXPECT_EQ(orvessa::decodeText("\xD6\xD0\xCE\xC4", "gbk"), "\xE4\xB8\xAD\xE6\x96\x87"); // 中文
    EXPECT_EQ(orvessa::decodeText("\x80", "gbk"), "\xE2\x82\xAC");                         // euro sign
    EXPECT_EQ(orvessa::decodeText("\xD6\xD0\xFF\xCE\xC4\xCE", "gbk"),
              "\xE4\xB8\xAD\xEF\xBF\xBD\xE6\x96\x87\xEF\xBF\xBD");
    if (::IsValidCodePage(54936)) {                                                // wine 8 has no GB18030 table
        EXPECT_EQ(orvessa::decodeText("\x81\x30\x81\x30", "gb18030"), "\xC2\x80"); // four-byte form
    }
    EXPECT_EQ(orvessa::decodeText("\xA4\xA4\xA4\xE5", "big5"), "\xE4\xB8\xAD\xE6\x96\x87"); // 中文
}
