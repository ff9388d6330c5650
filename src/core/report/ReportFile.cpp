/*
 * Output goes to a temporary file, and only commit() puts it in the target's place. The order
 * there is fixed: close, sync the file, rename, sync the folder. An m_temp that is not empty means
 * a file is still to be removed, and the destructor acts on that.
 */
#include "core/report/ReportFile.h"

#include "core/platform/Platform.h"

#include <cerrno>
#include <cstring>
#include <system_error>

namespace orvessa::report {

namespace {

std::FILE* openForWriting(const std::filesystem::path& path) {
#ifdef _WIN32
    return _wfopen(path.c_str(), L"wb");
#else
    return std::fopen(path.c_str(), "wb");
#endif
}

} // namespace

ReportFile::ReportFile(const std::filesystem::path& target) : m_target(target) {
    std::error_code ec;
    m_temp = platform::createTemporaryFile(target, ec);
    if (ec) throw excel::ExportError("创建文件失败: " + std::string(std::strerror(ec.value())));
    m_file = openForWriting(m_temp);
    if (!m_file) {
        // Saved at once, since remove() below may change errno.
        const int err = errno;
        // The destructor does not run when a constructor throws, so the temporary file is removed
        // here.
        std::filesystem::remove(m_temp, ec);
        m_temp.clear();
        throw excel::ExportError("创建文件失败: " + std::string(std::strerror(err)));
    }
}

ReportFile::~ReportFile() {
    if (m_file) std::fclose(m_file);
    if (!m_temp.empty()) {
        std::error_code ignored;
        std::filesystem::remove(m_temp, ignored);
    }
}

void ReportFile::write(std::string_view bytes) {
    if (bytes.empty()) return;
    if (std::fwrite(bytes.data(), 1, bytes.size(), m_file) != bytes.size())
        throw excel::ExportError("写入文件失败: " + std::string(std::strerror(errno ? errno : EIO)));
}

void ReportFile::commit() {
    const int closed = std::fclose(m_file);
    // Cleared before any throw: fclose() ends the stream even when it fails, and the destructor
    // must not close it twice.
    m_file = nullptr;
    if (closed != 0) throw excel::ExportError("写入文件失败: " + std::string(std::strerror(errno ? errno : EIO)));
    if (const std::error_code error = platform::syncFile(m_temp))
        throw excel::ExportError("写入文件失败: " + error.message());
    std::error_code ec;
    std::filesystem::rename(m_temp, m_target, ec);
    if (ec) throw excel::ExportError("写入文件失败: " + ec.message());
    // The temporary name no longer exists, so the destructor has nothing to remove.
    m_temp.clear();
    platform::syncFolder(m_target.parent_path()); // the rename itself
}

} // namespace orvessa::report
