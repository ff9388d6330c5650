#pragma once

#include "core/db/Database.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

// Certificate files, kept by content: one file per SHA-256 in the folder `certificates` beside meter.db, written to
// a temporary file, synced, then renamed, and never changed afterwards. The database keeps only names, sizes and
// hashes, so a snapshot of the ledger refers to the files without copying them.

namespace orvessa {

/// The largest certificate file taken in.
inline constexpr std::int64_t kMaxCertificateBytes = std::int64_t{50} * 1024 * 1024;

class CertificateStore {
public:
    explicit CertificateStore(std::filesystem::path folder) : m_folder(std::move(folder)) {}
    /// The store beside the database file.
    static CertificateStore forDatabase(const std::filesystem::path& dbPath) {
        return CertificateStore(dbPath.parent_path() / "certificates");
    }

    /// A file copied into the store's folder under a temporary name, hashed on the way and synced.
    struct Staged {
        std::filesystem::path temporary;
        std::string sha256; // lowercase hex
        std::int64_t size = 0;
    };
    /// Copies `source` in; nothing of the database is touched, so it runs without the ledger's lock. Stops when
    /// `cancel` is set.
    /// @throw Error with the reason ("证书文件超过 50 MB", "读取文件失败: …", "写入证书失败: …", "已取消")
    Staged stage(const std::filesystem::path& source, const std::atomic<bool>* cancel = nullptr) const;
    /// Gives a staged file its name. When the store holds that content already, the copy is dropped.
    /// @throw Error "写入证书失败: …"
    void commit(const Staged& staged) const;
    /// Removes a staged file that will not be committed. Never throws.
    void discard(const Staged& staged) const noexcept;

    /// Where the file of this hash is kept.
    std::filesystem::path pathOf(std::string_view sha256) const { return m_folder / std::string(sha256); }
    const std::filesystem::path& folder() const { return m_folder; }

    /// Whether the folder holds any stored file (a ledger without certificates costs nothing to clean).
    bool holdsFiles() const noexcept;
    /// Removes every stored file whose hash is not in `referenced`, and temporaries over an hour old. Never throws.
    void removeUnreferenced(const std::set<std::string, std::less<>>& referenced) const noexcept;

private:
    std::filesystem::path m_folder;
};

/// The hashes of the certificates that the ledger behind `db` lists (none when it has no such table).
/// @throw Error from the library
std::set<std::string, std::less<>> referencedCertificates(Database& db);

/// SHA-256 of a file's bytes as lowercase hex. @throw Error "读取文件失败: …"
std::string sha256OfFile(const std::filesystem::path& path);

} // namespace orvessa
