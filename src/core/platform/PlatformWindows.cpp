// The core's system calls on Windows. Paths cross into the system as UTF-16, converted from and to UTF-8 explicitly:
// the narrow ("ANSI") functions would use the machine's code page (936 on Chinese Windows) and lose characters.
#include "Platform.h"

#include "core/Text.h"

#include <cerrno>
#include <climits>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <windows.h>
#undef CreateFile // windows.h's macro would rename FileError::Step::CreateFile
#include <bcrypt.h>

namespace orvessa::platform {

namespace {

// Strict UTF-8 to UTF-16; nullopt for bytes that are not UTF-8 (they would otherwise turn into U+FFFD silently).
std::optional<std::wstring> widen(const std::string& utf8) {
    if (utf8.empty()) return std::wstring();
    if (utf8.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
    const int size = static_cast<int>(utf8.size());
    const int wide = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, nullptr, 0);
    if (wide <= 0) return std::nullopt;
    std::wstring out(static_cast<std::size_t>(wide), L'\0');
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, out.data(), wide);
    return out;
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

} // namespace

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
    const std::optional<std::wstring> wide = widen(utf8Path);
    if (!wide) return FileError{FileError::Step::CreateFile, errnoText(EINVAL)};

    const std::filesystem::path parent = std::filesystem::path(*wide).parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec) return FileError{FileError::Step::CreateFolder, ec.message()};
    }

    // Binary mode: in text mode the C runtime would write every 0x0A byte as 0D 0A and damage the workbook.
    const int fd = ::_wopen(wide->c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT,
                            _S_IREAD | _S_IWRITE);
    if (fd < 0) {
        // Opening a folder answers EACCES on Windows; name it as POSIX does.
        const int openError = errno;
        std::error_code ignored;
        const int error = openError == EACCES && std::filesystem::is_directory(*wide, ignored) ? EISDIR : openError;
        return FileError{FileError::Step::CreateFile, errnoText(error)};
    }
    if (const int error = writeAll(fd, bytes.data(), bytes.size()); error != 0) {
        ::_close(fd);
        return FileError{FileError::Step::Write, errnoText(error)};
    }
    if (::_close(fd) != 0) return FileError{FileError::Step::Write, errnoText(errno)};
    return std::nullopt;
}

} // namespace orvessa::platform
