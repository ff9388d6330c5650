#pragma once

#include "core/Error.h"
#include "core/db/Database.h"

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvessa {

/// A snapshot, restore or delete that failed is an Error whose what() is the whole message for the page,
/// e.g. "备份失败: database or disk is full". The old name stays for the callers that use it.
using BackupError = Error;

/// A calendar date and time of day in local time, as written in a snapshot's name.
struct LocalTime {
    int year = 0;
    int month = 0; // 1..12
    int day = 0;   // 1..31
    int hour = 0;
    int minute = 0;
    int second = 0;
};

/// A snapshot's name taken apart: "meter-YYYYMMDD-HHMMSS.db", or "meter-YYYYMMDD-HHMMSS-N.db" (N >= 2) for the
/// N-th snapshot of the same second. Anything else is not a snapshot name.
struct SnapshotName {
    LocalTime time;
    int sequence = 1;

    /// Empty when the text is not exactly a snapshot name (no folders, no other names, no invalid dates).
    static std::optional<SnapshotName> parse(std::string_view name);
    std::string text() const;
    /// Newer first: by time, then by sequence.
    bool newerThan(const SnapshotName& other) const;
};

/// One entry of the snapshot list.
struct SnapshotInfo {
    std::string name;
    std::string time;      // "YYYY-MM-DD HH:MM:SS", local time, from the name
    std::int64_t size = 0; // bytes
    /// Records in `meters`; empty when the file cannot be read as a ledger (then `problem` says why).
    std::optional<std::int64_t> records;
    std::string problem;
};

/// What a restore did.
struct RestoreResult {
    std::int64_t records = 0;   // rows now in the ledger
    std::string safetySnapshot; // the snapshot of the state before the restore
};

/// The names to delete so that the newest 30 remain, plus the newest one of each of the 12 calendar months that end
/// with the month of `now`. A name dated after `now` ranks as taken at `now`, behind `justTaken`, which is the newest
/// of all. Never deleted: `justTaken`, the names in `keep` (those written less than a day ago) and names that are not
/// snapshot names. Pure: touches no file.
std::vector<std::string> snapshotsToDelete(const std::vector<std::string>& names, const LocalTime& now,
                                           std::string_view justTaken = {}, const std::vector<std::string>& keep = {});

/// The snapshots kept in one folder (normally `backups` beside meter.db). Every member that touches the database or
/// the folder runs under the lock of DbState, like a command.
class Backups {
public:
    using Clock = std::function<std::time_t()>;

    explicit Backups(std::filesystem::path folder, Clock clock = {});
    /// The folder `backups` beside the database file.
    static Backups forDatabase(const std::filesystem::path& dbPath, Clock clock = {});

    const std::filesystem::path& folder() const { return m_folder; }

    /// Snapshots in the folder, newest first. A file that cannot be read as a ledger is listed with `problem` set;
    /// unfinished temporaries are not listed. Files are opened read-only. A missing folder is an empty list.
    /// @throw Error "读取备份列表失败: …" when the folder cannot be read
    std::vector<SnapshotInfo> list() const;

    /// Takes a snapshot now through SQLite's online backup (consistent even while another connection writes), then
    /// applies the retention rule, which spares the new snapshot and any written in the last 24 hours. The connection
    /// must not be inside a transaction.
    /// @throw Error "备份失败: …"; no file is left under a snapshot name
    SnapshotInfo take(Database& db) const;

    /// The automatic snapshot before an import or a restore: never throws.
    /// @return empty when it was taken, otherwise the message for the page, "自动备份失败: …"
    std::optional<std::string> takeAutomatic(Database& db) const noexcept;

    /// At start-up: takes an automatic snapshot when there is none or the newest is a day old (or dated more than a
    /// day ahead, after the clock was put back). Never throws.
    /// @return empty when nothing was due or it was taken, otherwise "自动备份失败: …"
    std::optional<std::string> takeIfDue(Database& db) const noexcept;

    /// Replaces every row of `meters` and of the record tables (calibrations, certificate_files; none from a snapshot
    /// of an older version) with the rows of the named snapshot (ids kept), in one transaction, after
    /// taking a snapshot of the current state. The password row and everything else outside these tables stay as they
    /// are. `name` must be the exact name of a listed snapshot. A snapshot from a newer version (see
    /// newerVersionReason) or one whose largest id leaves no id for a new record is refused before anything is written.
    /// @throw Error "恢复失败: …"; the ledger is then unchanged
    RestoreResult restore(Database& db, std::string_view name) const;

    /// Deletes the named snapshot; `name` must be the exact name of a listed snapshot.
    /// @throw Error "删除备份失败: …"
    void remove(std::string_view name) const;

    /// Removes the stored certificate files (the folder `certificates` beside this one) that neither the ledger nor
    /// any kept snapshot lists, so that restoring any kept snapshot finds its certificates. Nothing is removed when a
    /// snapshot cannot be read. Runs after every retention and at start-up. Never throws.
    void removeUnreferencedCertificates(Database& db) const noexcept;

    /// Deletes unfinished temporaries left by a snapshot that was cut short (older than an hour, so that another
    /// instance's snapshot in progress is not touched). Never throws.
    void removeStaleTemporaries() const noexcept;

private:
    std::time_t now() const;
    std::vector<SnapshotName> names() const;
    std::filesystem::path pathOf(std::string_view name, const char* prefix) const;
    /// Writes a snapshot; `count` fills its record count (a restore's safety snapshot needs none).
    SnapshotInfo write(Database& db, bool count = true) const;
    /// Applies retention right after `justTaken` was written.
    void prune(std::string_view justTaken) const noexcept;

    std::filesystem::path m_folder;
    Clock m_clock;
};

/// The snapshots of the ledger `db` is connected to: the folder `backups` beside its file.
/// @throw Error "台账数据库不在文件中" for a database that lives only in memory
Backups backupsOf(Database& db, Backups::Clock clock = {});

/// The automatic snapshot taken before an import (and any other change of many records at once). Never throws and
/// never stops the work that follows: a failure is kept for the page (takeBackupWarnings). A database in memory has
/// nothing to snapshot and is left alone. The connection must not be inside a transaction.
void snapshotBeforeChange(Database& db) noexcept;

/// At start-up: the automatic snapshot when the newest is a day old or there is none, with failures kept as above.
void snapshotIfDue(Database& db, Backups::Clock clock = {}) noexcept;

/// A restore closes its scratch copy of the snapshot on a thread of its own, after its answer; this waits until every
/// such close has ended (a benchmark measures what follows without it). Never throws.
void waitForClosedCopies() noexcept;

/// Keeps the message of an automatic snapshot that failed for takeBackupWarnings(). Never throws.
void keepBackupWarning(Database& db, const std::string& message) noexcept;

/// The messages ("自动备份失败: …") of automatic snapshots that failed since the last call, oldest first; each is
/// handed out once. They live with the connection, so a restart forgets them.
std::vector<std::string> takeBackupWarnings(Database& db) noexcept;

} // namespace orvessa
