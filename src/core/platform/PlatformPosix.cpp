// The core's system calls on Linux (and other POSIX systems where noted).
#include "Platform.h"

#include "core/text/Text.h"

#include <cerrno>
#include <cstdio> // also renameat2
#include <cstdlib>
#include <system_error>
#include <vector>

#include <fcntl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <minizip/ioapi.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvessa::platform {

namespace {

// Retries interrupted and partial writes until every byte is out; 0, or the errno of the failure.
int writeAll(int fd, const unsigned char* data, std::size_t size) {
    constexpr std::size_t kMaxChunk = std::size_t{1} << 30;
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size < kMaxChunk ? size : kMaxChunk);
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (written == 0) return EIO; // no progress and no error: give up rather than spin
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return 0;
}

} // namespace

std::filesystem::path pathFromUtf8(const std::string& utf8) {
    return std::filesystem::path(utf8);
}

std::string utf8FromPath(const std::filesystem::path& path) {
    return path.native();
}

std::filesystem::path executablePath() {
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    return exe;
}

void randomBytes(std::span<unsigned char> out) {
    unsigned char* buffer = out.data();
    std::size_t size = out.size();
    while (size > 0) {
        const ssize_t got = ::getrandom(buffer, size, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        buffer += got;
        size -= static_cast<std::size_t>(got);
    }
}

namespace {

int openRetrying(const char* path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::open(path, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// The old way, for targets that cannot be replaced by a rename (/dev/null, a pipe): truncate and write in place.
std::optional<FileError> writeInPlace(const std::string& path, std::span<const unsigned char> bytes) {
    const int fd = openRetrying(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0) return FileError{FileError::Step::CreateFile, errnoText(errno)};
    if (const int error = writeAll(fd, bytes.data(), bytes.size()); error != 0) {
        ::close(fd);
        return FileError{FileError::Step::Write, errnoText(error)};
    }
    // A delayed write error (a full disk, a network share) may first show at close.
    if (::close(fd) != 0 && errno != EINTR) return FileError{FileError::Step::Write, errnoText(errno)};
    return std::nullopt;
}

// A new file beside the target, named so that it cannot clash with another writer's; -1 with errno set on failure.
int createTemporary(const std::filesystem::path& target, std::string& tempPath) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        unsigned char random[6];
        try {
            randomBytes(random);
        } catch (const std::system_error& e) {
            errno = e.code().value();
            return -1;
        }
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, "%02x%02x%02x%02x%02x%02x", random[0], random[1], random[2], random[3],
                      random[4], random[5]);
        const std::filesystem::path name = "." + target.filename().native() + "." + suffix + ".tmp";
        tempPath = (target.parent_path() / name).native();
        // 0666 less the umask, as the file made in place had.
        const int fd = openRetrying(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

} // namespace

std::optional<FileError> writeFile(const std::string& utf8Path, std::span<const unsigned char> bytes) {
    // The system calls stop at a NUL byte and would write somewhere else.
    if (utf8Path.find('\0') != std::string::npos) return FileError{FileError::Step::CreateFile, errnoText(EINVAL)};
    if (utf8Path.empty()) return FileError{FileError::Step::CreateFile, errnoText(ENOENT)};

    std::filesystem::path target(utf8Path);
    const std::filesystem::path parent = target.parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec) return FileError{FileError::Step::CreateFolder, ec.message()};
    }

    struct stat existing {};
    if (::stat(utf8Path.c_str(), &existing) == 0) {
        if (S_ISDIR(existing.st_mode)) return FileError{FileError::Step::CreateFile, errnoText(EISDIR)};
        if (!S_ISREG(existing.st_mode)) return writeInPlace(utf8Path, bytes);
        // A file the user may not write stays refused, as opening it for writing would have been.
        if (::access(utf8Path.c_str(), W_OK) != 0) return FileError{FileError::Step::CreateFile, errnoText(errno)};
        // A link is followed: the file it points to is the one replaced, the link stays.
        std::error_code ec;
        if (std::filesystem::is_symlink(target, ec)) {
            std::filesystem::path resolved = std::filesystem::canonical(target, ec);
            if (!ec) target = std::move(resolved);
        }
    }

    std::string tempPath;
    const int fd = createTemporary(target, tempPath);
    if (fd < 0) return FileError{FileError::Step::CreateFile, errnoText(errno)};
    if (S_ISREG(existing.st_mode)) ::fchmod(fd, existing.st_mode & 07777); // keep the replaced file's permissions

    const auto fail = [&tempPath](int error) {
        ::unlink(tempPath.c_str());
        return FileError{FileError::Step::Write, errnoText(error)};
    };
    if (const int error = writeAll(fd, bytes.data(), bytes.size()); error != 0) {
        ::close(fd);
        return fail(error);
    }
    // The data must be on disk before the name points at it, or a crash could leave an empty file under the name.
    if (::fsync(fd) != 0) {
        const int error = errno;
        ::close(fd);
        return fail(error);
    }
    if (::close(fd) != 0 && errno != EINTR) return fail(errno);
    if (::rename(tempPath.c_str(), target.c_str()) != 0) return fail(errno);
    syncFolder(target.parent_path()); // makes the rename itself durable
    return std::nullopt;
}

std::filesystem::path createTemporaryFile(const std::filesystem::path& target, std::error_code& ec) {
    std::string tempPath;
    const int fd = createTemporary(target, tempPath);
    if (fd < 0) {
        ec.assign(errno, std::generic_category());
        return {};
    }
    ::close(fd);
    ec.clear();
    return tempPath;
}

std::error_code syncFile(const std::filesystem::path& path) {
    const int fd = openRetrying(path.c_str(), O_RDONLY);
    if (fd < 0) return {errno, std::generic_category()};
    const int rc = ::fsync(fd);
    const int error = errno;
    ::close(fd);
    if (rc != 0) return {error, std::generic_category()};
    return {};
}

void syncFolder(const std::filesystem::path& folder) {
    const std::filesystem::path name = folder.empty() ? "." : folder;
    if (const int fd = openRetrying(name.c_str(), O_RDONLY | O_DIRECTORY); fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

std::error_code renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno != EINVAL && errno != ENOSYS) return {errno, std::generic_category()};
    // A file system without the flag: the callers' folders are their own, so a check first is enough.
    std::error_code ec;
    if (std::filesystem::exists(to, ec)) return std::make_error_code(std::errc::file_exists);
    std::filesystem::rename(from, to, ec);
    return ec;
}

int processId() {
    return static_cast<int>(::getpid());
}

void keepLittleFreeMemory() {
#if defined(__GLIBC__)
    // Setting one threshold stops glibc from moving both: the threshold for giving a large block a mapping of its
    // own goes to the highest it would reach by itself, so that large blocks are still reused, not mapped anew.
    ::mallopt(M_TRIM_THRESHOLD, 4 << 20);
    ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
#endif
}

void releaseFreeMemory() {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

void fillZipFileFunctions(zlib_filefunc64_def_s& functions) {
    fill_fopen64_filefunc(&functions); // what minizip uses when given none: names are bytes here
}

MemoryFile::MemoryFile(const char* name, std::string_view bytes) {
    const int fd = ::memfd_create(name, MFD_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "memfd_create");
    if (const int error = writeAll(fd, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
        error != 0) {
        ::close(fd);
        throw std::system_error(error, std::generic_category(), "write");
    }
    m_handle = fd;
    m_path = "/proc/self/fd/" + std::to_string(fd);
}

MemoryFile::~MemoryFile() {
    if (m_handle != -1) ::close(static_cast<int>(m_handle)); // the last reference: the memory goes with it
}

std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::tm localTime(std::time_t when) {
    std::tm local{};
    if (::localtime_r(&when, &local) == nullptr) return std::tm{}; // it may have filled some fields already
    return local;
}

std::filesystem::path homeFolder() {
    if (std::optional<std::string> home = environment("HOME"); home && !home->empty()) return *home;
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && *found->pw_dir != '\0')
        return found->pw_dir;
    return {};
}

std::filesystem::path userDataFolder() {
    // Relative values are to be ignored, as the base directory rules have it.
    std::optional<std::string> xdg = environment("XDG_DATA_HOME");
    if (xdg && !xdg->empty() && std::filesystem::path(*xdg).is_absolute())
        return std::filesystem::path(*xdg) / "orvessa";
    if (const std::filesystem::path home = homeFolder(); !home.empty()) return home / ".local" / "share" / "orvessa";
    return {};
}

std::error_code folderWriteError(const std::filesystem::path& folder) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) return {errno, std::generic_category()};
    if (!S_ISDIR(info.st_mode)) return std::make_error_code(std::errc::not_a_directory);
    // access() answers for the real user and knows read-only mounts; root passes every permission check.
    if (::access(folder.c_str(), W_OK | X_OK) != 0) return {errno, std::generic_category()};
    return {};
}

void createPrivateFolder(const std::filesystem::path& folder) {
    std::error_code ec;
    if (!folder.parent_path().empty()) std::filesystem::create_directories(folder.parent_path(), ec);
    ::mkdir(folder.c_str(), 0700);
}

FileLock::~FileLock() {
    if (m_handle != -1) ::close(static_cast<int>(m_handle)); // closing drops the lock
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        if (m_handle != -1) ::close(static_cast<int>(m_handle));
        m_handle = other.m_handle;
        other.m_handle = -1;
    }
    return *this;
}

FileLock::Result FileLock::lock(const std::filesystem::path& path) {
    m_error.clear();
    const int fd = openRetrying(path.c_str(), O_RDWR | O_CREAT, 0600);
    if (fd < 0) {
        m_error.assign(errno, std::generic_category());
        return Result::Failed;
    }
    // flock locks belong to the open file, so a second open in this process is refused too; the lock goes with the
    // descriptor, which O_CLOEXEC keeps out of the web view's child processes.
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) return Result::HeldElsewhere;
        m_error.assign(error, std::generic_category());
        return Result::Failed;
    }
    if (m_handle != -1) ::close(static_cast<int>(m_handle));
    m_handle = fd;
    return Result::Locked;
}

} // namespace orvessa::platform
