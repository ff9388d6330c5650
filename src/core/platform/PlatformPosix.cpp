// The core's system calls on Linux (and other POSIX systems where noted).
#include "Platform.h"

#include "core/Text.h"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/random.h>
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


std::optional<FileError> writeFile(const std::string& utf8Path, std::span<const unsigned char> bytes) {
    // The system calls stop at a NUL byte and would write somewhere else.
    if (utf8Path.find('\0') != std::string::npos) return FileError{FileError::Step::CreateFile, errnoText(EINVAL)};

    const std::filesystem::path parent = std::filesystem::path(utf8Path).parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec) return FileError{FileError::Step::CreateFolder, ec.message()};
    }

    int fd;
    do {
        fd = ::open(utf8Path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return FileError{FileError::Step::CreateFile, errnoText(errno)};

    if (const int error = writeAll(fd, bytes.data(), bytes.size()); error != 0) {
        ::close(fd);
        return FileError{FileError::Step::Write, errnoText(error)};
    }
    // A delayed write error (a full disk, a network share) may first show at close.
    if (::close(fd) != 0 && errno != EINTR) return FileError{FileError::Step::Write, errnoText(errno)};
    return std::nullopt;
}

} // namespace orvessa::platform
