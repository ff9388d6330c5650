/*
 * Keeps certificate files in one folder, each named by the SHA-256 of its content, so equal
 * content is stored once. A file enters in two steps: stage copies and hashes the source into a
 * temporary file in that folder, then commit renames it to its hash, or discard drops it.
 * removeUnreferenced clears out stored files whose hash is not in the given set, along with old
 * temporary files; referencedCertificates reads such a set from the database.
 */
#include "CertificateStore.h"

#include "core/Error.h"
#include "core/Sha256.h"
#include "core/platform/Platform.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <system_error>
#include <vector>

namespace orvessa {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kChunk = 1 << 20;
constexpr auto kStaleAfter = std::chrono::hours(1);

// Exactly 64 lowercase hex digits, a SHA-256 in text form. A name with an extension or an
// uppercase digit fails, so the sweep leaves that file alone.
bool isStoredName(const std::string& name) {
    if (name.size() != 64) return false;
    for (char c : name)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

} // namespace

CertificateStore::Staged CertificateStore::stage(const fs::path& source, const std::atomic<bool>* cancel) const {
    std::error_code ec;
    if (fs::is_directory(source, ec)) throw Error("读取文件失败: 这是一个文件夹");
    std::ifstream in(source, std::ios::binary);
    if (!in) throw Error("读取文件失败: " + platform::utf8FromPath(source) + " 无法打开");

    fs::create_directories(m_folder, ec);
    if (ec) throw Error("写入证书失败: " + ec.message());
    Staged staged;
    staged.temporary = platform::createTemporaryFile(m_folder / "incoming", ec);
    if (ec) throw Error("写入证书失败: " + ec.message());
    try {
        std::ofstream out(staged.temporary, std::ios::binary | std::ios::trunc);
        if (!out) throw Error("写入证书失败: 无法创建临时文件");
        Sha256 digest;
        std::vector<char> buffer(kChunk);
        for (;;) {
            if (cancel && cancel->load()) throw Error("已取消");
            // The last read usually comes up short and sets the end and fail flags together, so
            // the bytes got are handled first and the end is tested before the failure. A file of
            // 2.5 MiB arrives as 1, 1 and 0.5 MiB.
            in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
            const std::streamsize got = in.gcount();
            if (got > 0) {
                staged.size += got;
                // Counts bytes actually read, so a source that grows during the copy is still
                // stopped.
                if (staged.size > kMaxCertificateBytes) throw Error("证书文件超过 50 MB");
                digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
                out.write(buffer.data(), got);
                if (!out) throw Error("写入证书失败: 写入临时文件失败");
            }
            if (in.eof()) break;
            if (!in) throw Error("读取文件失败: " + platform::utf8FromPath(source));
        }
        // Closing flushes the stream's buffer, so a full disk may show only here; the sync must
        // come after it to cover every byte.
        out.close();
        if (!out) throw Error("写入证书失败: 写入临时文件失败");
        if (const std::error_code sync = platform::syncFile(staged.temporary))
            throw Error("写入证书失败: " + sync.message());
        staged.sha256 = digest.hex();
    } catch (...) {
        // `out` is already destroyed here, so the file is closed before it is removed, as Windows
        // needs.
        discard(staged);
        throw;
    }
    return staged;
}

void CertificateStore::commit(const Staged& staged) const {
    const fs::path target = pathOf(staged.sha256);
    const std::error_code ec = platform::renameNoReplace(staged.temporary, target);
    if (ec == std::errc::file_exists) {
        discard(staged); // the same content is stored already, and stored files never change
        return;
    }
    if (ec) {
        discard(staged);
        throw Error("写入证书失败: " + ec.message());
    }
    // The new name is an entry of the folder, which syncing the file's content does not cover.
    platform::syncFolder(m_folder);
}

void CertificateStore::discard(const Staged& staged) const noexcept {
    std::error_code ec;
    if (!staged.temporary.empty()) fs::remove(staged.temporary, ec);
}

bool CertificateStore::holdsFiles() const noexcept {
    std::error_code ec;
    fs::directory_iterator it(m_folder, ec);
    return !ec && it != fs::directory_iterator();
}

// `referenced` must be complete: a stored file whose hash it lacks is deleted. An exception ends
// the sweep early and leaves the remaining files in place.
void CertificateStore::removeUnreferenced(const std::set<std::string, std::less<>>& referenced) const noexcept {
    try {
        std::error_code ec;
        fs::directory_iterator it(m_folder, ec);
        if (ec) return;
        const auto now = fs::file_time_type::clock::now();
        for (const fs::directory_entry& entry : it) {
            const std::string name = platform::utf8FromPath(entry.path().filename());
            if (isStoredName(name)) {
                if (!referenced.contains(name)) fs::remove(entry.path(), ec);
            } else if (name.starts_with(".incoming.") && name.ends_with(".tmp")) {
                // A younger temporary file may belong to a copy still running.
                const auto written = entry.last_write_time(ec);
                if (!ec && now - written > kStaleAfter) fs::remove(entry.path(), ec);
            }
        }
    } catch (...) {
    }
}

std::set<std::string, std::less<>> referencedCertificates(Database& db) {
    std::set<std::string, std::less<>> hashes;
    if (!db.hasTable("certificate_files")) return hashes;
    Statement rows = db.prepare("SELECT DISTINCT sha256 FROM certificate_files");
    while (rows.step())
        hashes.insert(rows.columnText(0));
    return hashes;
}

std::string sha256OfFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Error("读取文件失败: " + platform::utf8FromPath(path) + " 无法打开");
    Sha256 digest;
    std::vector<char> buffer(kChunk);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        if (in.gcount() > 0) digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount())));
    }
    // The loop ends on a read error as well as at the end of the file; only the latter gives a
    // valid hash.
    if (!in.eof()) throw Error("读取文件失败: " + platform::utf8FromPath(path));
    return digest.hex();
}

} // namespace orvessa
