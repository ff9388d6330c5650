/*
 * Saves Base64 text to disk through saveExportFile and compares both the returned answer and the
 * bytes that end up in the file. The fixture gives each test a fresh temporary folder and removes
 * it afterwards. The message of a failed answer tells which step stopped: decoding, creating the
 * folder, creating the file or writing. The failure cases also look at the disk, because a refused
 * save must leave an existing file whole and create nothing new.
 */
#include "core/ExportWriter.h"
#include "AnswerResult.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

using orvessa::saveExportFile;

class ExportWriter : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and a random number keep runs that share the system's temporary folder
        // apart.
        m_dir = fs::temp_directory_path() /
                ("orvessa-export-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()));
        fs::create_directories(m_dir);
    }
    void TearDown() override {
        // The error_code overload reports a failed removal in ec instead of throwing out of the
        // teardown.
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }

    // Binary mode keeps line endings as they are. A file that cannot be opened reads as an empty
    // string, so an empty result alone does not prove that the file exists.
    static std::string readAll(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    static std::vector<std::string> namesIn(const fs::path& folder) {
        std::vector<std::string> names;
        for (const fs::directory_entry& entry : fs::directory_iterator(folder))
            names.push_back(entry.path().filename().string());
        // Directory iteration has no defined order, so the names are sorted before a test compares
        // them with a fixed list.
        std::sort(names.begin(), names.end());
        return names;
    }
    static std::string startOf(const std::string& text, std::size_t n) { return text.substr(0, n); }

    fs::path m_dir;
};

// "PK\x03\x04" and a few more bytes, as an .xlsx begins; every byte value 0..255 follows.
const std::string kWorkbookBase64 =
    "UEsDBBQABgAIAAAAIQAAAQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyAhIiMkJSYnKCkqKywtLi8wMTIzNDU2Nzg5Ojs8PT4/QEFCQ0RF"
    "RkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXl9gYWJjZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1+f4CBgoOEhYaHiImKi4yNjo+QkZKTlJWWl5iZ"
    "mpucnZ6foKGio6SlpqeoqaqrrK2ur7CxsrO0tba3uLm6u7y9vr/AwcLDxMXGx8jJysvMzc7P0NHS09TV1tfY2drb3N3e3+Dh4uPk5ebn6Onq6+zt"
    "7u/w8fLz9PX29/j5+vv8/f7/";

std::string workbookBytes() {
    // The length is given because the literal holds zero bytes, at which a plain C string would
    // end. With the 256 bytes added below, the result is 270 bytes, a multiple of three, so its
    // Base64 form has no padding.
    std::string bytes("PK\x03\x04\x14\x00\x06\x00\x08\x00\x00\x00\x21\x00", 14);
    for (int i = 0; i < 256; ++i)
        bytes += static_cast<char>(i);
    return bytes;
}

TEST_F(ExportWriter, writesTheDecodedBytes) {
    // A file name outside ASCII shows that the path survives its conversion to a string and back
    // to a file on disk.
    const fs::path path = m_dir / u8"台账.xlsx";
    const auto answer = saveExportFile(path.string(), kWorkbookBase64);
    ASSERT_TRUE(answer.ok()) << answer.message();
    EXPECT_TRUE(resultOf(answer).is_null());
    EXPECT_EQ(readAll(path), workbookBytes());
}

TEST_F(ExportWriter, shorterFileReplacesLongerWithoutTail) {
    const fs::path path = m_dir / "out.xlsx";
    ASSERT_TRUE(saveExportFile(path.string(), kWorkbookBase64).ok());
    // This decodes to the six bytes "foobar". Written over the 270-byte workbook without cutting
    // it, they would leave 264 old bytes behind them.
    const auto answer = saveExportFile(path.string(), "Zm9vYmFy");
    ASSERT_TRUE(answer.ok()) << answer.message();
    EXPECT_EQ(readAll(path), "foobar");
}

TEST_F(ExportWriter, emptyContentsWriteAnEmptyFile) {
    const fs::path path = m_dir / "empty.xlsx";
    // The file first gets the three bytes "foo", so the empty save has to shrink an existing file
    // rather than merely create one.
    ASSERT_TRUE(saveExportFile(path.string(), "Zm9v").ok());
    const auto answer = saveExportFile(path.string(), "");
    ASSERT_TRUE(answer.ok()) << answer.message();
    EXPECT_TRUE(fs::exists(path));
    EXPECT_EQ(fs::file_size(path), 0u);
}

TEST_F(ExportWriter, createsTheMissingFolderChain) {
    // Three folder levels are missing at once, one with a space in its name and one outside ASCII.
    const fs::path path = m_dir / "a" / "b c" / u8"导出" / "out.xlsx";
    const auto answer = saveExportFile(path.string(), "Zm9v");
    ASSERT_TRUE(answer.ok()) << answer.message();
    EXPECT_EQ(readAll(path), "foo");
}

TEST_F(ExportWriter, badBase64CreatesNothing) {
    std::string text = kWorkbookBase64;
    // A line break after 76 symbols is how MIME wraps Base64. The decoder takes no whitespace, so
    // it reports byte 10 at offset 76, counted from zero.
    text.insert(76, "\n");
    // The last three cases break the ending. Six symbols lack their "==", and five leave a lone
    // symbol that cannot hold a byte. In "Zm9=" the three symbols carry 18 bits for two bytes, so
    // the last two bits must be zero; '9' stands for 61, binary 111101, and ends in 01. The
    // message names it by its character code, 57.
    const struct {
        std::string contents;
        std::string message;
    } cases[] = {
        {text, "数据解码失败: Invalid symbol 10, offset 76."},
        {"Zm9vYg", "数据解码失败: Invalid padding"},
        {"Zm9vY", "数据解码失败: Invalid input length: 5"},
        {"Zm9=", "数据解码失败: Invalid last symbol 57, offset 2."},
    };
    const fs::path path = m_dir / "new-folder" / "out.xlsx";
    for (const auto& c : cases) {
        const auto answer = saveExportFile(path.string(), c.contents);
        EXPECT_FALSE(answer.ok());
        EXPECT_EQ(answer.message(), c.message);
        // The parent folder must still be absent, which holds only if decoding comes before folder
        // creation. The cases share one path, so a folder left by one would also fail the next.
        EXPECT_FALSE(fs::exists(path.parent_path()));
    }
}

TEST_F(ExportWriter, badBase64LeavesAnExistingFileAlone) {
    const fs::path path = m_dir / "keep.xlsx";
    ASSERT_TRUE(saveExportFile(path.string(), "Zm9vYmFy").ok());
    // Only the trailing newline is wrong here. The old contents survive because the text is
    // decoded before the file is touched.
    EXPECT_FALSE(saveExportFile(path.string(), "Zm9v\n").ok());
    EXPECT_EQ(readAll(path), "foobar");
}

TEST_F(ExportWriter, pathNamingAFolderCannotBeCreated) {
    const fs::path path = m_dir / "folder";
    fs::create_directories(path);
    const auto answer = saveExportFile(path.string(), "Zm9v");
    EXPECT_FALSE(answer.ok());
    // Only the start is compared, since the system's own error text follows it; the next check
    // looks for that text.
    EXPECT_EQ(startOf(answer.message(), std::string("创建文件失败: ").size()), "创建文件失败: ");
    EXPECT_NE(answer.message().find("Is a directory"), std::string::npos) << answer.message();
    EXPECT_TRUE(fs::is_directory(path));
}

TEST_F(ExportWriter, folderPartThatIsAFileCannotBeCreated) {
    const fs::path file = m_dir / "plain-file";
    std::ofstream(file) << "x";
    // The plain file stands once as the direct parent and once further up the chain, where a
    // subfolder would have to be made inside it.
    for (const fs::path& path : {file / "out.xlsx", file / "sub" / "out.xlsx"}) {
        const auto answer = saveExportFile(path.string(), "Zm9v");
        EXPECT_FALSE(answer.ok());
        EXPECT_EQ(answer.message(), "创建目录失败: Not a directory") << path;
    }
    EXPECT_EQ(readAll(file), "x");
}

TEST_F(ExportWriter, emptyPathCannotBeCreated) {
    // An empty path has no parent folder to create, so the failure comes from the file step and
    // not the folder step.
    const auto answer = saveExportFile("", "Zm9v");
    EXPECT_EQ(answer.message(), "创建文件失败: No such file or directory");
}

TEST_F(ExportWriter, pathWithNulIsRefusedBeforeWriting) {
    // The explicit length of five keeps the leading NUL. A system call that takes a C string would
    // stop there and write "out.xlsx", which is why that shorter name is checked at the end.
    const std::string path = (m_dir / "out.xlsx").string() + std::string("\0.txt", 5);
    const auto answer = saveExportFile(path, "Zm9v");
    EXPECT_FALSE(answer.ok());
    EXPECT_EQ(answer.message().rfind("创建文件失败: ", 0), 0u) << answer.message();
    EXPECT_FALSE(fs::exists(m_dir / "out.xlsx"));
}

TEST_F(ExportWriter, fullDeviceIsAWriteFailure) {
    // Tests run as root, where permissions do not stop a write; /dev/full fails every write with ENOSPC.
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    // The device exists and opens, so the failure comes from the write step rather than from
    // creating the file.
    const auto answer = saveExportFile("/dev/full", kWorkbookBase64);
    EXPECT_FALSE(answer.ok());
    EXPECT_EQ(answer.message(), "写入文件失败: No space left on device");
}

TEST_F(ExportWriter, fullDeviceWithNothingToWriteSucceeds) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    // With no bytes to write, the device has no write to refuse, so the save succeeds.
    EXPECT_TRUE(saveExportFile("/dev/full", "").ok());
}

TEST_F(ExportWriter, largeExportIsWrittenWhole) {
    // The fixed seed gives the same bytes on every run.
    std::mt19937 rng(42);
    // The extra byte after 3 MiB leaves a last group of one byte, so the text ends in "==" and
    // both the size and the padding are tested.
    std::string bytes(3 * 1024 * 1024 + 1, '\0');
    for (char& c : bytes)
        c = static_cast<char>(rng());
    static constexpr char kSymbols[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        unsigned v = 0;
        // Missing bytes count as zero, so v holds 24 bits for each group. A last byte of 0xFF
        // gives 0xFF0000, whose first two symbols are 63 and 48, hence "/w==".
        for (std::size_t k = 0; k < 3; ++k)
            v = (v << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
        text += kSymbols[v >> 18];
        text += kSymbols[(v >> 12) & 63];
        text += n > 1 ? kSymbols[(v >> 6) & 63] : '=';
        text += n > 2 ? kSymbols[v & 63] : '=';
    }
    const fs::path path = m_dir / "big.xlsx";
    const auto answer = saveExportFile(path.string(), text);
    ASSERT_TRUE(answer.ok()) << answer.message();
    // A plain comparison keeps a failure from printing megabytes of binary data.
    EXPECT_TRUE(readAll(path) == bytes);
}

} // namespace

namespace {

TEST_F(ExportWriter, fullFileSystemLeavesTheOldFileWholeAndNoTemporary) {
#ifdef _WIN32
    GTEST_SKIP() << "no small file system to fill on Windows (a failed replace is tested in PlatformWindowsTest)";
#else
    // A small tmpfs of its own; mounting needs root, which the test command has.
    const fs::path small = m_dir / "small";
    fs::create_directories(small);
    if (::geteuid() != 0 || ::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here";
    // The destructor unmounts on every way out, including a failed ASSERT, and does so before
    // TearDown removes the folder, which cannot be removed while mounted. It holds a reference, so
    // the path must be declared before it.
    struct Unmount {
        const fs::path& at;
        ~Unmount() { ::umount(at.c_str()); }
    } unmount{small};

    const fs::path path = small / "ledger.xlsx";
    ASSERT_TRUE(saveExportFile(path.string(), kWorkbookBase64).ok());
    EXPECT_EQ(namesIn(small), std::vector<std::string>{"ledger.xlsx"});

    // 'A' stands for six zero bits. The 349524 symbols decode to 262143 bytes, about four times
    // what the 64 KiB file system holds.
    const std::string tooLarge(4 * (256 * 1024 / 3), 'A'); // 256 KiB of zero bytes
    const auto answer = saveExportFile(path.string(), tooLarge);
    EXPECT_EQ(answer.message(), "写入文件失败: No space left on device");
    // The old workbook is still complete, so the new bytes must not overwrite it before all of
    // them have been written.
    EXPECT_EQ(readAll(path), workbookBytes());
    EXPECT_EQ(namesIn(small), std::vector<std::string>{"ledger.xlsx"});

    // The space the failed write took is back: a workbook that fits still replaces the old one.
    ASSERT_TRUE(saveExportFile(path.string(), "Zm9vYmFy").ok());
    EXPECT_EQ(readAll(path), "foobar");
    EXPECT_EQ(namesIn(small), std::vector<std::string>{"ledger.xlsx"});
#endif
}

TEST_F(ExportWriter, replacingAFileKeepsItsPermissions) {
#ifdef _WIN32
    GTEST_SKIP() << "POSIX modes; a Windows file takes its folder's access rights";
#else
    const fs::path path = m_dir / "shared.xlsx";
    std::ofstream(path) << "old contents";
    ::chmod(path.c_str(), 0640);
    ASSERT_TRUE(saveExportFile(path.string(), "Zm9vYmFy").ok());
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The mask drops the file type bits that st_mode also holds. 0640 differs from the 0644 that a
    // new file gets under the common umask 022, so a replacement with default rights would show.
    EXPECT_EQ(info.st_mode & 0777, 0640u);
    EXPECT_EQ(readAll(path), "foobar");
#endif
}

TEST_F(ExportWriter, aLinkIsWrittenThroughAndStaysALink) {
#ifdef _WIN32
    GTEST_SKIP() << "symbolic links need a privilege on Windows";
#else
    const fs::path real = m_dir / "real.xlsx";
    const fs::path link = m_dir / "link.xlsx";
    std::ofstream(real) << "old contents";
    fs::create_symlink(real, link);
    // Renaming a new file onto the link's own name would turn the link into a plain file and leave
    // the target old, so both are checked.
    ASSERT_TRUE(saveExportFile(link.string(), "Zm9vYmFy").ok());
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(readAll(real), "foobar");
#endif
}

} // namespace
