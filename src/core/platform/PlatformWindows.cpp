// The core's system calls on Windows. Paths and environment values cross into the system as UTF-16, converted from
// and to UTF-8 explicitly: the narrow ("ANSI") functions would use the machine's code page (936 on Chinese Windows)
// and lose characters.
#include "Platform.h"

#include "core/text/Text.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <io.h>
#include <malloc.h>
#include <sys/stat.h>

#include <windows.h>
#undef CreateFile // windows.h's macro would rename FileError::Step::CreateFile
#include <bcrypt.h>
#include <minizip/ioapi.h> // before iowin32.h, which needs its declarations
#include <minizip/iowin32.h>

namespace orvessa::platform {

namespace {

// UTF-8 to UTF-16. Strict: nullopt for bytes that are not UTF-8, which would otherwise turn into U+FFFD silently and
// name another file.
std::optional<std::wstring> widen(const std::string& utf8, DWORD flags = MB_ERR_INVALID_CHARS) {
    if (utf8.empty()) return std::wstring();
    if (utf8.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
    const int size = static_cast<int>(utf8.size());
    const int wide = ::MultiByteToWideChar(CP_UTF8, flags, utf8.data(), size, nullptr, 0);
    if (wide <= 0) return std::nullopt;
    std::wstring out(static_cast<std::size_t>(wide), L'\0');
    ::MultiByteToWideChar(CP_UTF8, flags, utf8.data(), size, out.data(), wide);
    return out;
}

// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD.
std::string narrow(const wchar_t* wide, std::size_t length) {
    if (length == 0 || length > static_cast<std::size_t>(INT_MAX)) return {};
    const int size = static_cast<int>(length);
    const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, wide, size, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return {};
    std::string out(static_cast<std::size_t>(bytes), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide, size, out.data(), bytes, nullptr, nullptr);
    return out;
}

// A variable of the process's environment block: the one SetEnvironmentVariableW changes, and _putenv/_wputenv as
// well (the C runtime's own copy, which _wgetenv reads, misses what other code sets through the system). Names are
// not case-sensitive. Nullopt when the variable is not set.
std::optional<std::wstring> wideEnvironment(const wchar_t* name) {
    DWORD size = ::GetEnvironmentVariableW(name, nullptr, 0); // counting the terminating U+0000
    // Another thread may lengthen the value between the two calls; ask again until the buffer holds all of it.
    for (int attempt = 0; attempt < 8 && size != 0; ++attempt) {
        std::wstring value(size, L'\0');
        ::SetLastError(ERROR_SUCCESS);
        const DWORD got = ::GetEnvironmentVariableW(name, value.data(), size);
        if (got == 0 && ::GetLastError() != ERROR_SUCCESS) return std::nullopt; // removed meanwhile
        if (got < size) {
            value.resize(got); // 0 for a variable set to an empty value
            return value;
        }
        size = got;
    }
    return std::nullopt;
}

// A Win32 error as the errno value with the same meaning, so that messages read alike on every system (the system's
// own texts would come in the ANSI code page).
int errnoOf(DWORD error) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        return EACCES;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return EEXIST;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
        return EINVAL;
    case ERROR_FILENAME_EXCED_RANGE:
        return ENAMETOOLONG;
    case ERROR_WRITE_PROTECT:
        return EROFS;
    case ERROR_NOT_SAME_DEVICE:
        return EXDEV;
    case ERROR_DIRECTORY:
        return ENOTDIR;
    default:
        return EIO;
    }
}

int writeAll(int fd, const unsigned char* data, std::size_t size) {
    constexpr std::size_t kMaxChunk = std::size_t{1} << 30; // _write takes an unsigned int
    while (size > 0) {
        const unsigned chunk = static_cast<unsigned>(size < kMaxChunk ? size : kMaxChunk);
        const int written = ::_write(fd, data, chunk);
        if (written < 0) return errno;
        if (written == 0) return EIO;
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return 0;
}

// Flushes an open file's data to disk; 0, or the errno value of the failure.
int flushToDisk(int fd) {
    if (::FlushFileBuffers(reinterpret_cast<HANDLE>(::_get_osfhandle(fd)))) return 0;
    return errnoOf(::GetLastError());
}

// Binary mode: in text mode the C runtime would write every 0x0A byte as 0D 0A and damage a workbook.
constexpr int kWriteFlags = _O_WRONLY | _O_BINARY | _O_NOINHERIT;

// For targets that cannot be replaced by a rename (NUL, a console, a pipe): truncate and write in place.
std::optional<FileError> writeInPlace(const std::wstring& path, std::span<const unsigned char> bytes) {
    const int fd = ::_wopen(path.c_str(), kWriteFlags | _O_CREAT | _O_TRUNC, _S_IREAD | _S_IWRITE);
    if (fd < 0) return FileError{FileError::Step::CreateFile, errnoText(errno)};
    if (const int error = writeAll(fd, bytes.data(), bytes.size()); error != 0) {
        ::_close(fd);
        return FileError{FileError::Step::Write, errnoText(error)};
    }
    if (::_close(fd) != 0) return FileError{FileError::Step::Write, errnoText(errno)};
    return std::nullopt;
}

// Whether an existing name is something other than a file on a disk (a device or a pipe).
bool isSpecial(const std::wstring& path) {
    const HANDLE h = ::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    const DWORD type = ::GetFileType(h);
    ::CloseHandle(h);
    return type != FILE_TYPE_DISK;
}

// A new file beside the target, named so that it cannot clash with another writer's; -1 with errno set on failure.
int createTemporary(const std::filesystem::path& target, std::filesystem::path& tempPath) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        unsigned char random[6];
        try {
            randomBytes(random);
        } catch (const std::system_error&) {
            errno = EIO;
            return -1;
        }
        wchar_t suffix[16];
        std::swprintf(suffix, 16, L"%02x%02x%02x%02x%02x%02x", random[0], random[1], random[2], random[3], random[4],
                      random[5]);
        tempPath = target.parent_path() / (L"." + target.filename().native() + L"." + suffix + L".tmp");
        const int fd = ::_wopen(tempPath.c_str(), kWriteFlags | _O_CREAT | _O_EXCL, _S_IREAD | _S_IWRITE);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

} // namespace

std::filesystem::path pathFromUtf8(const std::string& utf8) {
    return std::filesystem::path(widen(utf8, 0).value_or(std::wstring()));
}

std::string utf8FromPath(const std::filesystem::path& path) {
    return narrow(path.native().data(), path.native().size());
}

std::filesystem::path executablePath() {
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        const DWORD got = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (got == 0) return {};
        if (got < buffer.size()) return std::filesystem::path(std::wstring(buffer.data(), got));
        if (buffer.size() >= 32768) return {}; // longer than any Windows path
        buffer.resize(buffer.size() * 2);
    }
}

void randomBytes(std::span<unsigned char> out) {
    unsigned char* buffer = out.data();
    std::size_t size = out.size();
    while (size > 0) {
        const ULONG chunk = static_cast<ULONG>(size < 0x40000000 ? size : 0x40000000);
        const NTSTATUS status = ::BCryptGenRandom(nullptr, buffer, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        if (status < 0) throw std::system_error(static_cast<int>(status), std::system_category(), "BCryptGenRandom");
        buffer += chunk;
        size -= chunk;
    }
}

std::optional<FileError> writeFile(const std::string& utf8Path, std::span<const unsigned char> bytes) {
    if (utf8Path.find('\0') != std::string::npos) return FileError{FileError::Step::CreateFile, errnoText(EINVAL)};
    if (utf8Path.empty()) return FileError{FileError::Step::CreateFile, errnoText(ENOENT)};
    const std::optional<std::wstring> wide = widen(utf8Path);
    if (!wide) return FileError{FileError::Step::CreateFile, errnoText(EINVAL)};

    std::filesystem::path target(*wide);
    const std::filesystem::path parent = target.parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec) return FileError{FileError::Step::CreateFolder, ec.message()};
    }

    const DWORD attributes = ::GetFileAttributesW(wide->c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        if (attributes & FILE_ATTRIBUTE_DIRECTORY) return FileError{FileError::Step::CreateFile, errnoText(EISDIR)};
        // A read-only file stays refused, as opening it for writing would have been.
        if (attributes & FILE_ATTRIBUTE_READONLY) return FileError{FileError::Step::CreateFile, errnoText(EACCES)};
        if (isSpecial(*wide)) return writeInPlace(*wide, bytes);
        // A link is followed: the file it points to is the one replaced, the link stays.
        if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
            std::error_code ec;
            std::filesystem::path resolved = std::filesystem::canonical(target, ec);
            if (!ec) target = std::move(resolved);
        }
    } else if (const DWORD error = ::GetLastError(); error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
        // Device names (NUL, COM1) have no attributes on some systems.
        if (isSpecial(*wide)) return writeInPlace(*wide, bytes);
    }

    std::filesystem::path tempPath;
    const int fd = createTemporary(target, tempPath);
    if (fd < 0) return FileError{FileError::Step::CreateFile, errnoText(errno)};

    const auto fail = [&tempPath](int error) {
        ::DeleteFileW(tempPath.c_str());
        return FileError{FileError::Step::Write, errnoText(error)};
    };
    if (const int error = writeAll(fd, bytes.data(), bytes.size()); error != 0) {
        ::_close(fd);
        return fail(error);
    }
    // The data must be on disk before the name points at it, or a crash could leave an empty file under the name.
    if (const int error = flushToDisk(fd); error != 0) {
        ::_close(fd);
        return fail(error);
    }
    if (::_close(fd) != 0) return fail(errno);
    // WRITE_THROUGH: the call returns once the rename itself is on disk.
    if (!::MoveFileExW(tempPath.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return fail(errnoOf(::GetLastError()));
    return std::nullopt;
}

std::filesystem::path createTemporaryFile(const std::filesystem::path& target, std::error_code& ec) {
    std::filesystem::path tempPath;
    const int fd = createTemporary(target, tempPath);
    if (fd < 0) {
        ec.assign(errno, std::generic_category());
        return {};
    }
    ::_close(fd);
    ec.clear();
    return tempPath;
}

std::error_code syncFile(const std::filesystem::path& path) {
    // For writing: FlushFileBuffers refuses a handle that may only read.
    const int fd = ::_wopen(path.c_str(), _O_RDWR | _O_BINARY | _O_NOINHERIT);
    if (fd < 0) return {errno, std::generic_category()};
    const int error = flushToDisk(fd);
    ::_close(fd);
    if (error != 0) return {error, std::generic_category()};
    return {};
}

void syncFolder(const std::filesystem::path&) {
    // Nothing to do: Windows flushes files only, a folder's entries are the file system's own business.
}

std::error_code renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
    // Without MOVEFILE_REPLACE_EXISTING the system refuses an existing target; WRITE_THROUGH returns once the rename
    // is on disk.
    if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return {};
    const DWORD error = ::GetLastError();
    if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS)
        return std::make_error_code(std::errc::file_exists);
    return {static_cast<int>(error), std::system_category()};
}

int processId() {
    return static_cast<int>(::GetCurrentProcessId());
}

void keepLittleFreeMemory() {
    // The process heap gives back free pages by itself.
}

void releaseFreeMemory() {
    ::_heapmin();
}

void fillZipFileFunctions(zlib_filefunc64_def_s& functions) {
    fill_win32_filefunc64W(&functions);
}

// .xls, the one reader that needs such a file, is not read on Windows: nothing to make.
MemoryFile::MemoryFile(const char*, std::string_view) {}

MemoryFile::~MemoryFile() = default;

std::optional<std::string> environment(const char* name) {
    const std::optional<std::wstring> wideName = widen(name);
    if (!wideName || wideName->empty()) return std::nullopt;
    const std::optional<std::wstring> value = wideEnvironment(wideName->c_str());
    if (!value) return std::nullopt;
    // A value with an unpaired surrogate is not text: as good as unset, rather than a U+FFFD that would name
    // another folder or host.
    for (std::size_t i = 0; i < value->size(); ++i) {
        const wchar_t unit = (*value)[i];
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < value->size() && (*value)[i + 1] >= 0xDC00 &&
            (*value)[i + 1] <= 0xDFFF) {
            ++i;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            return std::nullopt;
        }
    }
    return narrow(value->data(), value->size());
}

std::tm localTime(std::time_t when) {
    std::tm local{};
    if (::localtime_s(&local, &when) != 0) return std::tm{}; // it would leave every field at -1
    return local;
}

std::filesystem::path homeFolder() {
    // Paths stay UTF-16 from end to end here, so any value the system holds will do.
    if (std::optional<std::wstring> profile = wideEnvironment(L"USERPROFILE"); profile && !profile->empty())
        return *profile;
    const std::optional<std::wstring> drive = wideEnvironment(L"HOMEDRIVE");
    const std::optional<std::wstring> path = wideEnvironment(L"HOMEPATH");
    if (drive && path && !path->empty()) return *drive + *path;
    return {};
}

std::filesystem::path userDataFolder() {
    std::optional<std::string> local = environment("LOCALAPPDATA");
    if (local && !local->empty() && pathFromUtf8(*local).is_absolute()) return pathFromUtf8(*local) / "Orvessa";
    return {};
}

std::error_code folderWriteError(const std::filesystem::path& folder) {
    // Access rights on Windows are ACLs that only an attempt answers for: create a file and let it go again.
    const DWORD attributes = ::GetFileAttributesW(folder.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return {errnoOf(::GetLastError()), std::generic_category()};
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return std::make_error_code(std::errc::not_a_directory);
    unsigned char random[6];
    try {
        randomBytes(random);
    } catch (const std::system_error& e) {
        return e.code();
    }
    wchar_t name[40];
    std::swprintf(name, 40, L".orvessa-probe-%02x%02x%02x%02x%02x%02x", random[0], random[1], random[2], random[3],
                  random[4], random[5]);
    const HANDLE h =
        ::CreateFileW((folder / name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                      FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h == INVALID_HANDLE_VALUE) return {errnoOf(::GetLastError()), std::generic_category()};
    ::CloseHandle(h);
    return {};
}

void createPrivateFolder(const std::filesystem::path& folder) {
    // The per-user folders (%LOCALAPPDATA%) are the owner's alone already; the new folder inherits that.
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
}

FileLock::~FileLock() {
    if (m_handle != -1) ::CloseHandle(reinterpret_cast<HANDLE>(m_handle)); // closing drops the lock
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        if (m_handle != -1) ::CloseHandle(reinterpret_cast<HANDLE>(m_handle));
        m_handle = other.m_handle;
        other.m_handle = -1;
    }
    return *this;
}

FileLock::Result FileLock::lock(const std::filesystem::path& path) {
    m_error.clear();
    // No sharing: while this handle is open, every other open of the file fails, in this process as in any other.
    // The handle is not inherited by child processes. INVALID_HANDLE_VALUE is -1, the empty value of m_handle.
    const HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION) return Result::HeldElsewhere;
        m_error.assign(errnoOf(error), std::generic_category()); // the system's own text is in the ANSI code page
        return Result::Failed;
    }
    if (m_handle != -1) ::CloseHandle(reinterpret_cast<HANDLE>(m_handle));
    m_handle = reinterpret_cast<std::intptr_t>(h);
    return Result::Locked;
}

} // namespace orvessa::platform
