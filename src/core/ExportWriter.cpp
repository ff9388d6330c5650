#include "ExportWriter.h"

#include "Base64.h"
#include "Text.h"

#include <cerrno>
#include <filesystem>
#include <new>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace orvessa {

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

Answer writeFile(const std::string& path, const std::vector<unsigned char>& bytes) {
    // The system calls stop at a NUL byte and would write somewhere else.
    if (path.find('\0') != std::string::npos) return Answer::failure("创建文件失败: " + errnoText(EINVAL));

    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec) return Answer::failure("创建目录失败: " + ec.message());
    }

    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return Answer::failure("创建文件失败: " + errnoText(errno));

    if (const int error = writeAll(fd, bytes.data(), bytes.size()); error != 0) {
        ::close(fd);
        return Answer::failure("写入文件失败: " + errnoText(error));
    }
    // A delayed write error (a full disk, a network share) may first show at close.
    if (::close(fd) != 0 && errno != EINTR) return Answer::failure("写入文件失败: " + errnoText(errno));
    return Answer::success(nullptr);
}

} // namespace

Answer saveExportFile(const std::string& path, std::string_view base64) {
    Base64Decoded decoded;
    try {
        decoded = decodeBase64(base64);
    } catch (const std::bad_alloc& e) {
        return Answer::failure("数据解码失败: " + std::string(e.what()));
    }
    if (!decoded.ok()) return Answer::failure("数据解码失败: " + decoded.error);
    try {
        return writeFile(path, decoded.bytes);
    } catch (const std::exception& e) {
        // Only allocation can throw here; the message still names the step that could not start.
        return Answer::failure("创建文件失败: " + std::string(e.what()));
    }
}

} // namespace orvessa
