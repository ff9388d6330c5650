#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

// What the core needs from the operating system. Each system has one implementation file (PlatformPosix.cpp,
// PlatformWindows.cpp);
// nothing else in the core includes a system header for these.

struct zlib_filefunc64_def_s; // minizip's file functions, minizip/ioapi.h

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

/// Creates a new, empty file beside `target` under a random name (".<target's name>.<12 hex digits>.tmp"), taken
/// exclusively so that no other writer has it; its permissions are those of any new file there. The caller renames
/// or removes it. On failure `ec` holds the system's error and the path is empty.
std::filesystem::path createTemporaryFile(const std::filesystem::path& target, std::error_code& ec);

/// Flushes the file at `path` to disk. The system's error when it cannot be opened or flushed.
std::error_code syncFile(const std::filesystem::path& path);

/// Makes the entries of `folder` (a file just renamed into it) durable, where the system has such a step (POSIX).
/// Best effort: the files are complete either way, and some file systems refuse it.
void syncFolder(const std::filesystem::path& folder);

/// Renames `from` to `to` unless a file of that name exists: std::errc::file_exists then, and both files stay as they
/// were. The system refuses atomically, so a file another process creates meanwhile is not replaced either (on a
/// Linux file system without RENAME_NOREPLACE a check comes first instead). The system's error for any other failure.
std::error_code renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);

/// The id of this process.
int processId();

/// Caps the free memory the allocator keeps at the end of each of its pools. Call once, first thing in main(). With
/// glibc's default a thread's pool keeps up to twice the largest block freed so far (up to 64 MB each), which
/// releaseFreeMemory() cannot return: every worker thread's pool would keep the peak of the largest job it ran.
void keepLittleFreeMemory();

/// Hands the allocator's free pages back to the system: the holes a finished job left between blocks still in use.
/// Costs a walk over the free lists; call it when a job has ended, off the event loop.
void releaseFreeMemory();

/// Fills minizip's file functions with ones that open a path by its native name (path.c_str()), so that every name
/// opens: on Windows the UTF-16 name, where minizip's plain functions would read a narrow name in the ANSI code page.
void fillZipFileFunctions(zlib_filefunc64_def_s& functions);

/// A copy of bytes in an anonymous file in memory, reachable by path() while the object lives: for a library that
/// reads only from a path. `name` labels it for the system's tools. Where the system has no such file (Windows) nothing
/// is made and path() is empty.
class MemoryFile {
public:
    /// @throw std::system_error naming the failed call
    MemoryFile(const char* name, std::string_view bytes);
    ~MemoryFile();
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;

    const std::filesystem::path& path() const { return m_path; }

private:
    std::intptr_t m_handle = -1;
    std::filesystem::path m_path;
};

/// The value of a variable of the process environment, nullopt when it is not set. On Windows the value comes from
/// the system's UTF-16 block as UTF-8 (names are not case-sensitive there), and one that is not valid UTF-16 (an
/// unpaired surrogate) counts as unset; elsewhere it is the bytes as they are.
std::optional<std::string> environment(const char* name);

/// `when` in the local time zone (thread-safe, unlike std::localtime); all fields zero when the system cannot convert
/// it (on Windows a time before 1970, for one).
std::tm localTime(std::time_t when);

/// The current user's home folder ($HOME, else the account's entry); empty when neither is known.
std::filesystem::path homeFolder();

/// The folder where this program keeps its data for the current user when it is not portable: Windows' local
/// application data (not roaming with the profile), elsewhere the XDG data home. Empty when the system names none.
std::filesystem::path userDataFolder();

/// Why this process may not create files in `folder` (a missing folder, a file, no permission, a read-only file
/// system): the system's error, or an empty code when it may.
std::error_code folderWriteError(const std::filesystem::path& folder);
/// Whether this process may create files in `folder` (false as well on a read-only file system).
inline bool isWritableFolder(const std::filesystem::path& folder) {
    return !folderWriteError(folder);
}

/// Creates `folder` and any missing folders above it; the last one, when it is created here, is readable by its
/// owner only. Errors are left to whoever opens files in it.
void createPrivateFolder(const std::filesystem::path& folder);

/// An exclusive lock on a file, held until the object is destroyed or the process ends.
class FileLock {
public:
    FileLock() = default;
    ~FileLock();
    FileLock(FileLock&& other) noexcept : m_handle(other.m_handle), m_error(other.m_error) { other.m_handle = -1; }
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    enum class Result { Locked, HeldElsewhere, Failed };
    /// Creates the file at `path` when missing and takes the lock without waiting. HeldElsewhere when another
    /// process (or another FileLock in this one) has it; Failed when the file cannot be opened or locked, error()
    /// then holding the system's reason.
    Result lock(const std::filesystem::path& path);
    bool held() const { return m_handle != -1; }
    /// The reason the last lock() failed; empty after any other outcome.
    std::error_code error() const { return m_error; }

private:
    std::intptr_t m_handle = -1;
    std::error_code m_error;
};

} // namespace orvessa::platform
