#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

// What the core needs from the operating system. Each system has one implementation file (PlatformPosix.cpp,
// PlatformWindows.cpp);
// nothing else in the core includes a system header for these.
namespace orvessa::platform {

/// A path from UTF-8 text. On Windows the text is converted to UTF-16 explicitly: a path made from narrow text there
/// would read it in the ANSI code page (936 on Chinese Windows) and lose characters. Bytes that are not UTF-8 are
/// taken as they are where the system allows (Linux) and become U+FFFD on Windows.
std::filesystem::path pathFromUtf8(const std::string& utf8);
/// The path as UTF-8 text, the inverse of pathFromUtf8.
std::string utf8FromPath(const std::filesystem::path& path);

/// The full path of the running executable, or an empty path when the system cannot tell.
std::filesystem::path executablePath();

/// Fills `out` from the system's cryptographic random source, retrying interrupted and partial reads.
/// @throw std::system_error naming the failed call
void randomBytes(std::span<unsigned char> out);

/// A failed file write: the step that failed and the system's text for it.
struct FileError {
    enum class Step { CreateFolder, CreateFile, Write } step;
    std::string text;
};

/// Writes `bytes` to the file at `utf8Path`, creating missing folders above it. The bytes go to a new file in the
/// same folder, flushed to disk and then renamed over the target, so a failure at any point leaves a file already
/// there as it was and no temporary file behind. Devices and other special files are written in place.
/// Nothing when it succeeded.
std::optional<FileError> writeFile(const std::string& utf8Path, std::span<const unsigned char> bytes);

/// The value of an environment variable, nullopt when it is not set.
std::optional<std::string> environment(const char* name);

/// The current user's home folder ($HOME, else the account's entry); empty when neither is known.
std::filesystem::path homeFolder();

/// Whether this process may create files in `folder` (false as well on a read-only file system).
bool isWritableFolder(const std::filesystem::path& folder);

/// Creates `folder` and any missing folders above it; the last one, when it is created here, is readable by its
/// owner only. Errors are left to whoever opens files in it.
void createPrivateFolder(const std::filesystem::path& folder);

/// An exclusive lock on a file, held until the object is destroyed or the process ends.
class FileLock {
public:
    FileLock() = default;
    ~FileLock();
    FileLock(FileLock&& other) noexcept : m_handle(other.m_handle) { other.m_handle = -1; }
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    enum class Result { Locked, HeldElsewhere, Failed };
    /// Creates the file at `path` when missing and takes the lock without waiting. HeldElsewhere when another
    /// process (or another FileLock in this one) has it; Failed when the file cannot be opened or locked.
    Result lock(const std::filesystem::path& path);
    bool held() const { return m_handle != -1; }

private:
    std::intptr_t m_handle = -1;
};

} // namespace orvessa::platform
