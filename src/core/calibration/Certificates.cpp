/*
 * Moves certificate files between the user's disk, the store folder and the ledger's rows.
 * Attaching copies the file in first, then lists it in one transaction that also holds the change
 * log's entry; removing deletes the row and leaves the stored file. Saving and opening look up the
 * row's hash and write the stored file of that hash out through copyOut. The functions that take a
 * DbState lock its mutex themselves, while removeCertificate gets a bare Database and locks
 * nothing. An Error thrown on the way becomes a failed Answer whose prefix names the operation.
 */
#include "Certificates.h"

#include "Calibrations.h"
#include "CertificateStore.h"
#include "core/ledger/ChangeLog.h"
#include "core/ledger/Ledger.h"
#include "core/platform/Platform.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>
#include <vector>

namespace orvessa {

namespace fs = std::filesystem;

namespace {

using Lock = std::lock_guard<std::mutex>;

// How the folders of opened copies are named in the system's temporary folder (createTemporaryFile's form).
constexpr std::string_view kCopyPrefix = ".orvessa-certificate.";

struct StoredFile {
    std::string name;
    std::string sha256;
};

// Needs no lock, because DbState::file is const. An in-memory ledger has an empty file name and so
// gets no store, which the callers report as a failure.
std::optional<CertificateStore> storeOf(const DbState& state) {
    if (state.file.empty()) return std::nullopt;
    return CertificateStore::forDatabase(platform::pathFromUtf8(state.file));
}

std::optional<StoredFile> storedFile(Database& db, std::int64_t fileId) {
    Statement s = db.prepare("SELECT name, sha256 FROM certificate_files WHERE id = ?1");
    s.bind(1, fileId);
    if (!s.step()) return std::nullopt;
    // One scratch buffer serves both reads, so each text is copied into the result before the next
    // call.
    std::string scratch;
    StoredFile file;
    file.name = std::string(storedText(s, 0, scratch));
    file.sha256 = std::string(storedText(s, 1, scratch));
    return file;
}

// A name the user gave, made safe as one file name: no folders, no characters the systems refuse.
std::string safeFileName(const std::string& name) {
    std::string out;
    for (char c : name) {
        // Compared as unsigned, since a signed char would make the bytes of a UTF-8 character
        // negative and so less than 0x20. As it is, Chinese names pass unchanged and a/b?.pdf
        // becomes a_b_.pdf.
        const auto b = static_cast<unsigned char>(c);
        const bool bad = b < 0x20 || c == '/' || c == '\\' || c == ':' || c == '*' || c == '?' || c == '"' ||
                         c == '<' || c == '>' || c == '|';
        out += bad ? '_' : c;
    }
    // Windows drops trailing dots and spaces, so the file would get another name than the path
    // that is returned.
    while (!out.empty() && (out.back() == '.' || out.back() == ' '))
        out.pop_back();
    // .pdf becomes certificate.pdf; a name of dots alone, emptied above, becomes certificate.
    if (out.empty() || out.front() == '.') out.insert(0, "certificate");
    return out;
}

// Copies a stored file to `target` through a temporary file beside it, synced, then renamed over it.
void copyOut(const fs::path& stored, const fs::path& target) {
    std::ifstream in(stored, std::ios::binary);
    if (!in) throw Error("证书文件缺失: " + platform::utf8FromPath(stored));
    std::error_code ec;
    const fs::path temporary = platform::createTemporaryFile(target, ec);
    if (ec) throw Error("创建文件失败: " + ec.message());
    try {
        {
            std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
            out << in.rdbuf();
            // Closing flushes the last buffered bytes, so a full disk may show only here; the
            // stream is tested after it, not before.
            out.close();
            if (!out) throw Error("写入文件失败");
        }
        // Synced before the rename: otherwise a crash could leave the target's name on incomplete
        // contents.
        if (const std::error_code sync = platform::syncFile(temporary)) throw Error("写入文件失败: " + sync.message());
        fs::rename(temporary, target, ec);
        if (ec) throw Error("写入文件失败: " + ec.message());
    } catch (...) {
        fs::remove(temporary, ec);
        throw;
    }
    platform::syncFolder(target.parent_path());
}

// Copies opened more than a day ago: no viewer still needs them.
void removeOldCopies(const fs::path& base) noexcept {
    try {
        // With ec, a folder that cannot be listed gives an empty loop. The loop's own increment
        // can still throw, which the outer catch swallows.
        std::error_code ec;
        const auto now = fs::file_time_type::clock::now();
        for (const fs::directory_entry& entry : fs::directory_iterator(base, ec)) {
            const std::string name = platform::utf8FromPath(entry.path().filename());
            if (!name.starts_with(kCopyPrefix) || !name.ends_with(".d")) continue;
            const auto written = entry.last_write_time(ec);
            // An unreadable time counts as recent. A folder written 23 hours ago stays, one of 25
            // hours goes.
            if (ec || now - written < std::chrono::hours(24)) continue;
            // certificateCopy took the write permission away, and Windows can refuse to delete a
            // read-only file, so it is given back first.
            for (const fs::directory_entry& copy : fs::directory_iterator(entry.path(), ec))
                fs::permissions(copy.path(), fs::perms::owner_write, fs::perm_options::add, ec);
            fs::remove_all(entry.path(), ec);
        }
    } catch (...) {
    }
}

// A certificate's change in the log, under the instrument of its record.
void logCertificate(Database& db, const char* action, std::int64_t calibrationId, const std::string& file) {
    // Runs inside the caller's transaction, so the entry and the change it describes are kept or
    // undone together. The LEFT JOIN still returns the record when its instrument's row is gone.
    Statement read = db.prepare("SELECT c.meter_id, m.code, c.date FROM calibrations c LEFT JOIN meters m ON "
                                "m.id = c.meter_id WHERE c.id = ?1");
    read.bind(1, calibrationId);
    std::optional<std::int64_t> meterId;
    std::string code;
    std::string date;
    if (read.step()) {
        std::string scratch;
        meterId = read.columnInt64(0);
        code = std::string(storedText(read, 1, scratch));
        date = std::string(storedText(read, 2, scratch));
    }
    ChangeLog(db).append({action, meterId, code, "", "", "", "校准记录 " + date + "：" + file});
}

} // namespace

// Checks the record twice: before the copy, so that an unknown id costs no copying, and again
// under the second lock, since the record may vanish while the mutex is free. That lock is
// declared before the transaction, so a rollback finishes before the mutex is released.
Answer attachCertificate(DbState& state, std::int64_t calibrationId, const fs::path& source,
                         const std::atomic<bool>* cancel) {
    constexpr const char* kPrefix = "附加证书失败: ";
    const std::optional<CertificateStore> store = storeOf(state);
    if (!store) return Answer::failure(std::string(kPrefix) + "台账数据库不在文件中");
    {
        const Lock lock(state.mutex);
        Statement s = state.db.prepare("SELECT 1 FROM calibrations WHERE id = ?1");
        s.bind(1, calibrationId);
        if (!s.step()) return Answer::failure(kRecordNotFound);
    }
    CertificateStore::Staged staged;
    try {
        staged = store->stage(source, cancel);
    } catch (const Error& e) {
        return Answer::failure(kPrefix + std::string(e.what()));
    }
    const std::string name = platform::utf8FromPath(source.filename());
    try {
        const Lock lock(state.mutex);
        Transaction transaction(state.db);
        {
            Statement s = state.db.prepare("SELECT 1 FROM calibrations WHERE id = ?1");
            s.bind(1, calibrationId);
            if (!s.step()) {
                // This return bypasses the catch below, so the staged file is dropped here; the
                // uncommitted transaction rolls back by itself.
                store->discard(staged);
                return Answer::failure(kRecordNotFound); // deleted while the file was copied
            }
        }
        Statement insert = state.db.prepare(
            "INSERT INTO certificate_files (calibration_id, name, size, sha256) VALUES (?1, ?2, ?3, ?4)");
        insert.bind(1, calibrationId);
        insert.bind(2, name);
        insert.bind(3, staged.size);
        insert.bind(4, staged.sha256);
        insert.step();
        const std::int64_t id = state.db.lastInsertRowId();
        logCertificate(state.db, "附加证书", calibrationId,
                       name + "（" + std::to_string(staged.size) + " 字节，SHA-256 " + staged.sha256 + "）");
        // Named under the lock, so that no clean-up sees the file before the ledger lists it.
        store->commit(staged);
        // Comes after the file has its final name, so a committed row never points at a file still
        // under its temporary name. If this commit fails, the stored file is left without a row,
        // for removeUnreferenced to take.
        transaction.commit();
        return Answer::success({{"id", id}, {"name", name}, {"size", staged.size}});
    } catch (const Error& e) {
        store->discard(staged);
        return Answer::failure(kPrefix + std::string(e.what()));
    }
}

// Reads the name and hash before the delete, because the log entry needs them once the row is
// gone.
Answer removeCertificate(Database& db, std::int64_t fileId) {
    try {
        Transaction transaction(db);
        std::int64_t calibrationId = 0;
        std::string detail;
        {
            Statement read = db.prepare("SELECT calibration_id, name, sha256 FROM certificate_files WHERE id = ?1");
            read.bind(1, fileId);
            if (!read.step()) return Answer::failure(kRecordNotFound);
            std::string scratch;
            calibrationId = read.columnInt64(0);
            detail = std::string(storedText(read, 1, scratch));
            detail += "（SHA-256 " + std::string(storedText(read, 2, scratch)) + "）";
        }
        Statement remove = db.prepare("DELETE FROM certificate_files WHERE id = ?1");
        remove.bind(1, fileId);
        remove.step();
        logCertificate(db, "移除证书", calibrationId, detail);
        transaction.commit();
        return Answer::success();
    } catch (const Error& e) {
        return Answer::failure(std::string("删除证书失败: ") + e.what());
    }
}

// Holds the lock through the whole copy, so no other holder of the mutex can change the row
// between the lookup and the end of the copy.
Answer saveCertificate(DbState& state, std::int64_t fileId, const fs::path& target) {
    constexpr const char* kPrefix = "保存证书失败: ";
    const std::optional<CertificateStore> store = storeOf(state);
    if (!store) return Answer::failure(std::string(kPrefix) + "台账数据库不在文件中");
    try {
        const Lock lock(state.mutex);
        const std::optional<StoredFile> file = storedFile(state.db, fileId);
        if (!file) return Answer::failure(kRecordNotFound);
        copyOut(store->pathOf(file->sha256), target);
        return Answer::success();
    } catch (const Error& e) {
        return Answer::failure(kPrefix + std::string(e.what()));
    }
}

Answer certificateCopy(DbState& state, std::int64_t fileId) {
    constexpr const char* kPrefix = "打开证书失败: ";
    const std::optional<CertificateStore> store = storeOf(state);
    if (!store) return Answer::failure(std::string(kPrefix) + "台账数据库不在文件中");
    try {
        const Lock lock(state.mutex);
        const std::optional<StoredFile> file = storedFile(state.db, fileId);
        if (!file) return Answer::failure(kRecordNotFound);
        std::error_code ec;
        const fs::path base = fs::temp_directory_path(ec);
        if (ec) throw Error(ec.message());
        removeOldCopies(base);
        // A fresh folder per opening: the viewer may still hold an earlier copy open.
        const fs::path marker = platform::createTemporaryFile(base / "orvessa-certificate", ec);
        if (ec) throw Error(ec.message());
        // The marker file reserves a unique name; the folder takes that name plus .d, the ending
        // removeOldCopies looks for.
        const fs::path folder = fs::path(marker).concat(".d");
        fs::create_directory(folder, ec);
        // This overload leaves ec alone, so the test below still sees the result of
        // create_directory.
        fs::remove(marker);
        if (ec) throw Error(ec.message());
        const fs::path copy = folder / platform::pathFromUtf8(safeFileName(file->name));
        copyOut(store->pathOf(file->sha256), copy);
        // Read-only, so that a viewer's save cannot be mistaken for a change of the certificate.
        fs::permissions(copy, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                        fs::perm_options::remove, ec);
        return Answer::success(platform::utf8FromPath(copy));
    } catch (const Error& e) {
        return Answer::failure(kPrefix + std::string(e.what()));
    }
}

} // namespace orvessa
