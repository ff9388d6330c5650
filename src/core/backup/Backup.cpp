#include "Backup.h"

#include "core/calibration/CertificateStore.h"
#include "core/ledger/ChangeLog.h"
#include "core/ledger/ImportUndo.h"
#include "core/ledger/Records.h"
#include "core/ledger/Schema.h"
#include "core/platform/Platform.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <limits>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>

namespace orvessa {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrefix = "meter-";
constexpr std::string_view kExtension = ".db";
// Unfinished snapshots are hidden files: ".meter-YYYYMMDD-HHMMSS.db.<pid>.tmp", plus the engine's "-journal".
constexpr std::string_view kTempPrefix = ".meter-";
constexpr std::string_view kTempMarker = ".tmp";
constexpr auto kStaleAfter = std::chrono::hours(1);

constexpr std::size_t kKeepNewest = 30;
constexpr int kKeepMonths = 12;
constexpr auto kKeepWritten = std::chrono::hours(24);

// Values go over as they are stored, types included: a restore brings back exactly what was there. A snapshot
// without the table (one of an older version) has no rows of it. Answers the rows copied.
std::int64_t copyRows(Database& snapshot, Database& db, const TableSchema& table) {
    std::string names;
    std::string slots;
    for (std::size_t i = 0; i < table.columns.size(); ++i) {
        names += (i ? ", " : "") + std::string(table.columns[i]);
        slots += (i ? ", ?" : "?") + std::to_string(i + 1);
    }
    db.exec((std::string("DELETE FROM main.") + table.name).c_str());
    if (!snapshot.hasTable(table.name)) return 0;
    Statement select = snapshot.prepare("SELECT " + names + " FROM " + table.name + " ORDER BY " + table.columns[0]);
    Statement insert =
        db.prepare(std::string("INSERT INTO main.") + table.name + " (" + names + ") VALUES (" + slots + ")");
    const int count = static_cast<int>(table.columns.size());
    std::int64_t rows = 0;
    for (;;) {
        try {
            if (!select.step()) break;
        } catch (const Error& e) {
            throw Error(std::string("读取备份失败: ") + e.what());
        }
        for (int i = 0; i < count; ++i)
            insert.bindColumn(i + 1, select, i);
        insert.step();
        insert.reset();
        ++rows;
    }
    return rows;
}

constexpr const char* kIdsExhaustedInSnapshot =
    "所选备份中的记录编号已用到最大值 9223372036854775807，恢复后将无法再添加记录";

// SQLite takes UTF-8 file names; a path's native form is UTF-16 on Windows.
std::string sqliteName(const fs::path& path) {
    return platform::utf8FromPath(path);
}

// Snapshots are only ever read: a damaged or foreign file cannot be changed by looking at it.
Database openReadOnly(const fs::path& path) {
    return Database::open(sqliteName(path), OpenMode::ReadOnly);
}

// With the largest id in use, AUTOINCREMENT has no id left to hand out and every new record would fail.
bool idsExhausted(Database& db) {
    Statement s = db.prepare("SELECT MAX(id) FROM meters");
    return s.step() && s.columnType(0) == SQLITE_INTEGER &&
           s.columnInt64(0) == std::numeric_limits<std::int64_t>::max();
}

std::int64_t countRecords(Database& db) {
    Statement count = db.prepare("SELECT COUNT(*) FROM meters");
    if (!count.step()) throw Error("no result");
    return count.columnInt64(0);
}

// A ledger file has a `meters` table with every column that a restore copies. With `thorough`, the whole file's
// structure is checked as well, so that damage shows before the ledger is touched rather than halfway through.
void checkLedger(Database& db, bool thorough) {
    if (thorough) {
        Statement check = db.prepare("PRAGMA quick_check");
        const std::string text = check.step() ? check.columnText(0) : std::string();
        if (text != "ok") throw Error("文件已损坏: " + text);
    }
    std::set<std::string> columns;
    Statement info = db.prepare("PRAGMA table_info(meters)");
    while (info.step())
        if (info.columnType(1) != SQLITE_NULL) columns.insert(info.columnText(1));
    if (columns.empty()) throw Error("没有 meters 表");
    for (const char* column : kMeterColumns)
        if (!columns.count(column)) throw Error(std::string("meters 表缺少字段 ") + column);
}

LocalTime localTime(std::time_t t) {
    const std::tm tm = platform::localTime(t);
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

std::time_t toTime(const LocalTime& l) {
    std::tm tm{};
    tm.tm_year = l.year - 1900;
    tm.tm_mon = l.month - 1;
    tm.tm_mday = l.day;
    tm.tm_hour = l.hour;
    tm.tm_min = l.minute;
    tm.tm_sec = l.second;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

std::string displayTime(const LocalTime& l) {
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", l.year, l.month, l.day, l.hour, l.minute,
                  l.second);
    return text;
}

bool isLeap(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int daysIn(int year, int month) {
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && isLeap(year) ? 29 : kDays[month - 1];
}

// Reads exactly `count` decimal digits.
bool readDigits(std::string_view text, std::size_t count, int& out) {
    if (text.size() < count) return false;
    out = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        out = out * 10 + (text[i] - '0');
    }
    return true;
}

bool isTemporary(const std::string& name) {
    return name.starts_with(kTempPrefix) && name.find(kTempMarker) != std::string::npos;
}

// Copies the live database into `target` through the online backup, on the same VFS as the live connection, and
// counts its records when asked to.
std::optional<std::int64_t> copyDatabase(Database& source, const fs::path& target, bool count) {
    Database dest = source.openOnSameVfs(sqliteName(target));
    // The target is a temporary until the caller has synced it and given it its name: a crash before that leaves
    // only a temporary, so the engine's own journal and syncs would protect nothing.
    dest.exec("PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF");
    source.copyInto(dest);
    // The copy carries the live file's WAL mark; a snapshot is a single file that must open read-only anywhere.
    dest.exec("PRAGMA journal_mode=DELETE");
    std::optional<std::int64_t> records;
    if (count) {
        try {
            records = countRecords(dest);
        } catch (const Error&) {
        }
    }
    dest.close();
    return records;
}

// Closes connections to files whose names are gone already, on a thread of its own: the system frees a large file's
// pages at its last close, hundreds of ms at a million records, and no command needs to wait for that.
class AsideCloser {
public:
    AsideCloser() = default;
    AsideCloser(const AsideCloser&) = delete;
    AsideCloser& operator=(const AsideCloser&) = delete;
    ~AsideCloser() { join(); }

    void wait() noexcept {
        const std::lock_guard<std::mutex> lock(m_mutex);
        join();
    }

    void close(Database db) noexcept {
        const std::lock_guard<std::mutex> lock(m_mutex);
        join(); // the previous one, long done by the time another restore gets here
        try {
            m_thread = std::thread([db = std::move(db)]() mutable {
                try {
                    db.close();
                } catch (...) {
                }
            });
        } catch (...) {
            // No thread to be had: the connection closed here, with the lambda that held it.
        }
    }

private:
    void join() noexcept {
        if (!m_thread.joinable()) return;
        try {
            m_thread.join();
        } catch (...) {
        }
    }

    std::mutex m_mutex;
    std::thread m_thread;
};

AsideCloser& asideCloser() {
    static AsideCloser closer;
    return closer;
}

// The ledger a restore puts in place, built in a hidden temporary beside the snapshots from a copy of the chosen
// one; removed when the restore ends, and by removeStaleTemporaries after a crash.
class StagedLedger {
public:
    StagedLedger(const fs::path& folder, std::string_view snapshotName, std::string vfs)
        : m_path(folder / ("." + std::string(snapshotName) + ".restore." + std::to_string(platform::processId()) +
                           std::string(kTempMarker))),
          m_vfs(std::move(vfs)) {
        discard();
    }
    ~StagedLedger() { release(); }
    StagedLedger(const StagedLedger&) = delete;
    StagedLedger& operator=(const StagedLedger&) = delete;

    /// Copies the snapshot's file and opens the copy on the given VFS; may run on another thread than the rest.
    /// @throw Error
    void copyFrom(const fs::path& snapshot) {
        std::error_code ec;
        fs::copy_file(snapshot, m_path, fs::copy_options::overwrite_existing, ec);
        if (ec) throw Error(ec.message());
        m_db.emplace(Database::openOnVfs(sqliteName(m_path), m_vfs));
        // A copy that is thrown away on any failure needs no journal on disk nor a sync.
        m_db->exec("PRAGMA journal_mode=MEMORY; PRAGMA synchronous=OFF");
    }
    Database& db() { return *m_db; }

    /// Closes and removes the copy. Where an open file can lose its name (POSIX) the name goes first and the close
    /// happens aside; elsewhere (Windows) the file is closed, then removed.
    void release() noexcept {
        if (m_db) {
            std::error_code ec;
            if (fs::remove(m_path, ec) && !ec) {
                asideCloser().close(std::move(*m_db));
            } else {
                try {
                    m_db->close();
                } catch (...) {
                }
            }
            m_db.reset();
        }
        discard();
    }

private:
    void discard() const noexcept {
        std::error_code ignored;
        fs::remove(m_path, ignored);
        fs::remove(m_path.string() + "-journal", ignored);
    }

    fs::path m_path;
    std::string m_vfs;
    std::optional<Database> m_db;
};

// Brings into the staged ledger what a restore keeps of the live one: the settings (the password among them), the
// log rows written after the snapshot and the sequences (ids are never handed out twice), then tells of the restore
// in the log. The snapshot's log is the beginning of the live one when its last row stands unchanged in the live log
// (each hash covers every row before it); otherwise the live log replaces it whole. @throw Error
void carryOver(Database& staged, const std::string& liveFile, const LogEntry& restored) {
    createSchema(staged); // a snapshot of an older version gains the tables it lacks, empty
    {
        Statement attach = staged.prepare("ATTACH ?1 AS live");
        attach.bind(1, liveFile);
        attach.step();
    }
    try {
        Transaction transaction(staged);
        staged.exec("DELETE FROM main.settings; INSERT INTO main.settings (key, value) SELECT key, value FROM "
                    "live.settings");
        std::int64_t after = 0;
        {
            Statement last = staged.prepare("SELECT id, hash FROM main.change_log ORDER BY id DESC LIMIT 1");
            if (last.step()) {
                Statement same = staged.prepare("SELECT 1 FROM live.change_log WHERE id = ?1 AND hash IS ?2");
                same.bind(1, last.columnInt64(0));
                same.bindColumn(2, last, 1);
                if (same.step()) {
                    after = last.columnInt64(0);
                } else {
                    staged.exec("DELETE FROM main.change_log");
                }
            }
        }
        {
            Statement carry = staged.prepare(
                "INSERT INTO main.change_log (id, time, action, meter_id, code, field, old, new, detail, hash) "
                "SELECT id, time, action, meter_id, code, field, old, new, detail, hash FROM live.change_log "
                "WHERE id > ?1 ORDER BY id");
            carry.bind(1, after);
            carry.step();
        }
        // Each table's sequence is the larger of the two; the log's is the live one's, since its rows are.
        staged.exec(R"(
            UPDATE main.sqlite_sequence SET seq = (SELECT l.seq FROM live.sqlite_sequence AS l
                WHERE l.name = main.sqlite_sequence.name)
            WHERE seq < (SELECT l.seq FROM live.sqlite_sequence AS l WHERE l.name = main.sqlite_sequence.name);
            INSERT INTO main.sqlite_sequence (name, seq) SELECT name, seq FROM live.sqlite_sequence AS l
                WHERE NOT EXISTS (SELECT 1 FROM main.sqlite_sequence AS m WHERE m.name = l.name);
            UPDATE main.sqlite_sequence SET seq = COALESCE((SELECT seq FROM live.sqlite_sequence
                WHERE name = 'change_log'), 0) WHERE name = 'change_log';
        )");
        ChangeLog(staged).append(restored);
        transaction.commit();
    } catch (...) {
        try {
            staged.exec("DETACH live");
        } catch (...) {
        }
        throw;
    }
    staged.exec("DETACH live");
}

} // namespace

std::optional<SnapshotName> SnapshotName::parse(std::string_view name) {
    if (!name.starts_with(kPrefix) || !name.ends_with(kExtension)) return std::nullopt;
    std::string_view rest = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kExtension.size());
    SnapshotName s;
    if (rest.size() < 15 || rest[8] != '-') return std::nullopt;
    if (!readDigits(rest, 4, s.time.year) || !readDigits(rest.substr(4), 2, s.time.month) ||
        !readDigits(rest.substr(6), 2, s.time.day) || !readDigits(rest.substr(9), 2, s.time.hour) ||
        !readDigits(rest.substr(11), 2, s.time.minute) || !readDigits(rest.substr(13), 2, s.time.second))
        return std::nullopt;
    const LocalTime& t = s.time;
    if (t.year < 1900 || t.month < 1 || t.month > 12 || t.day < 1 || t.day > daysIn(t.year, t.month) || t.hour > 23 ||
        t.minute > 59 || t.second > 59)
        return std::nullopt;
    rest = rest.substr(15);
    if (rest.empty()) return s;
    // "-N": N from 2 up, without leading zeros, so that every snapshot has exactly one name.
    if (rest[0] != '-' || rest.size() < 2 || rest.size() > 7 || rest[1] == '0') return std::nullopt;
    if (!readDigits(rest.substr(1), rest.size() - 1, s.sequence) || s.sequence < 2) return std::nullopt;
    return s;
}

std::string SnapshotName::text() const {
    char out[48];
    const LocalTime& t = time;
    int n = std::snprintf(out, sizeof out, "meter-%04d%02d%02d-%02d%02d%02d", t.year, t.month, t.day, t.hour, t.minute,
                          t.second);
    std::string name(out, static_cast<std::size_t>(n));
    if (sequence > 1) name += "-" + std::to_string(sequence);
    return name + std::string(kExtension);
}

bool SnapshotName::newerThan(const SnapshotName& o) const {
    const auto key = [](const SnapshotName& s) {
        const LocalTime& t = s.time;
        return std::make_tuple(t.year, t.month, t.day, t.hour, t.minute, t.second, s.sequence);
    };
    return key(*this) > key(o);
}

std::vector<std::string> snapshotsToDelete(const std::vector<std::string>& names, const LocalTime& now,
                                           std::string_view justTaken, const std::vector<std::string>& keep) {
    struct Entry {
        SnapshotName name;
        LocalTime ranked; // the name's time, but never after now
        bool justTaken;
        std::string text;
    };
    const auto timeKey = [](const LocalTime& t) {
        return std::make_tuple(t.year, t.month, t.day, t.hour, t.minute, t.second);
    };
    std::vector<Entry> snapshots;
    for (const std::string& name : names) {
        const auto parsed = SnapshotName::parse(name);
        if (!parsed) continue;
        // A name from a clock that ran ahead must not outrank what is written now.
        const LocalTime ranked = timeKey(parsed->time) > timeKey(now) ? now : parsed->time;
        snapshots.push_back({*parsed, ranked, name == justTaken, name});
    }
    std::stable_sort(snapshots.begin(), snapshots.end(), [&](const Entry& a, const Entry& b) {
        if (a.justTaken != b.justTaken) return a.justTaken;
        if (timeKey(a.ranked) != timeKey(b.ranked)) return timeKey(a.ranked) > timeKey(b.ranked);
        return a.name.newerThan(b.name);
    });

    const int nowMonth = now.year * 12 + (now.month - 1);
    std::set<int> monthsSeen;
    std::vector<std::string> doomed;
    for (std::size_t i = 0; i < snapshots.size(); ++i) {
        const LocalTime& t = snapshots[i].ranked;
        const int month = t.year * 12 + (t.month - 1);
        const bool inWindow = month <= nowMonth && nowMonth - month < kKeepMonths;
        // The first one met in a month is that month's newest.
        const bool newestOfMonth = inWindow && monthsSeen.insert(month).second;
        if (i < kKeepNewest || newestOfMonth || snapshots[i].justTaken) continue;
        if (std::find(keep.begin(), keep.end(), snapshots[i].text) != keep.end()) continue;
        doomed.push_back(snapshots[i].text);
    }
    return doomed;
}

Backups::Backups(fs::path folder, Clock clock) : m_folder(std::move(folder)), m_clock(std::move(clock)) {}

Backups Backups::forDatabase(const fs::path& dbPath, Clock clock) {
    return Backups(dbPath.parent_path() / "backups", std::move(clock));
}

std::time_t Backups::now() const {
    return m_clock ? m_clock() : std::time(nullptr);
}

std::vector<SnapshotName> Backups::names() const {
    std::vector<SnapshotName> found;
    std::error_code ec;
    fs::directory_iterator it(m_folder, ec);
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory) return found;
        throw Error(ec.message());
    }
    for (const fs::directory_entry& entry : it) {
        auto parsed = SnapshotName::parse(entry.path().filename().string());
        std::error_code typeEc;
        // Only plain files: a folder or a link that happens to carry the name is not a snapshot.
        if (parsed && entry.symlink_status(typeEc).type() == fs::file_type::regular) found.push_back(*parsed);
    }
    std::sort(found.begin(), found.end(), [](const SnapshotName& a, const SnapshotName& b) { return a.newerThan(b); });
    return found;
}

std::vector<SnapshotInfo> Backups::list() const {
    std::vector<SnapshotName> found;
    try {
        found = names();
    } catch (const Error& e) {
        throw Error(std::string("读取备份列表失败: ") + e.what());
    }
    std::vector<SnapshotInfo> out;
    out.reserve(found.size());
    for (const SnapshotName& name : found) {
        SnapshotInfo info;
        info.name = name.text();
        info.time = displayTime(name.time);
        const fs::path path = m_folder / info.name;
        std::error_code ec;
        const auto size = fs::file_size(path, ec);
        info.size = ec ? 0 : static_cast<std::int64_t>(size);
        try {
            Database db = openReadOnly(path);
            checkLedger(db, false);
            info.records = countRecords(db);
        } catch (const Error& e) {
            info.problem = std::string("不是有效的台账文件: ") + e.what();
        }
        out.push_back(std::move(info));
    }
    return out;
}

SnapshotInfo Backups::write(Database& db, bool count) const {
    if (db.inTransaction()) throw Error("数据库正处于未完成的事务中");
    std::error_code ec;
    fs::create_directories(m_folder, ec);
    if (ec) throw Error("无法创建备份文件夹: " + ec.message());
    removeStaleTemporaries();

    SnapshotName name{localTime(now()), 1};
    const fs::path temp =
        m_folder / ("." + name.text() + "." + std::to_string(platform::processId()) + std::string(kTempMarker));
    const auto discardTemp = [&temp] {
        std::error_code ignored;
        fs::remove(temp, ignored);
        fs::remove(temp.string() + "-journal", ignored);
    };
    discardTemp();
    try {
        SnapshotInfo info;
        info.records = copyDatabase(db, temp, count);
        if (const std::error_code error = platform::syncFile(temp)) throw Error(error.message());
        // The snapshot appears under its real name only now, complete and on disk.
        for (;;) {
            const std::error_code error = platform::renameNoReplace(temp, m_folder / name.text());
            if (!error) break;
            if (error != std::errc::file_exists) throw Error(error.message());
            if (++name.sequence > 999999) throw Error("同一秒内的备份过多");
        }
        platform::syncFolder(m_folder);
        info.name = name.text();
        info.time = displayTime(name.time);
        const auto size = fs::file_size(m_folder / info.name, ec);
        info.size = ec ? 0 : static_cast<std::int64_t>(size);
        return info;
    } catch (...) {
        discardTemp();
        throw;
    }
}

void Backups::prune(std::string_view justTaken) const noexcept {
    try {
        std::vector<std::string> all;
        std::vector<std::string> recent;
        const auto fileNow = fs::file_time_type::clock::now();
        for (const SnapshotName& name : names()) {
            all.push_back(name.text());
            std::error_code ec;
            const auto written = fs::last_write_time(m_folder / all.back(), ec);
            // A file that cannot be dated, or is dated ahead (a clock set forward), counts as just written.
            if (ec || fileNow - written < kKeepWritten) recent.push_back(all.back());
        }
        for (const std::string& name : snapshotsToDelete(all, localTime(now()), justTaken, recent)) {
            std::error_code ignored;
            fs::remove(m_folder / name, ignored);
        }
    } catch (...) {
        // Retention is housekeeping: a snapshot that stays one round longer harms nobody.
    }
}

SnapshotInfo Backups::take(Database& db) const {
    try {
        SnapshotInfo info = write(db);
        prune(info.name);
        removeUnreferencedCertificates(db);
        return info;
    } catch (const std::exception& e) {
        throw Error(std::string("备份失败: ") + e.what());
    }
}

std::optional<std::string> Backups::takeAutomatic(Database& db) const noexcept {
    try {
        prune(write(db).name);
        removeUnreferencedCertificates(db);
        return std::nullopt;
    } catch (const std::exception& e) {
        try {
            return std::string("自动备份失败: ") + e.what();
        } catch (...) {
        }
    } catch (...) {
    }
    return std::string(); // only when even the message could not be built
}

std::optional<std::string> Backups::takeIfDue(Database& db) const noexcept {
    try {
        const std::vector<SnapshotName> found = names();
        if (!found.empty()) {
            const std::time_t newest = toTime(found.front().time);
            const std::time_t current = now();
            constexpr std::time_t kDay = std::time_t{24} * 60 * 60;
            if (newest != -1 && current - newest < kDay && newest - current <= kDay) return std::nullopt;
        }
    } catch (...) {
        // An unreadable folder: try the snapshot, which reports why it fails.
    }
    return takeAutomatic(db);
}

fs::path Backups::pathOf(std::string_view name, const char* prefix) const {
    // Only a name that is in the listing right now reaches the file system, and then as rebuilt from its parts.
    const auto parsed = SnapshotName::parse(name);
    std::vector<SnapshotName> found;
    try {
        found = names();
    } catch (const Error& e) {
        throw Error(prefix + std::string(e.what()));
    }
    if (parsed && parsed->text() == name) {
        for (const SnapshotName& n : found)
            if (n.text() == name) return m_folder / n.text();
    }
    throw Error(prefix + std::string("备份不存在"));
}

RestoreResult Backups::restore(Database& db, std::string_view name) const {
    constexpr const char* kRestore = "恢复失败: ";
    constexpr const char* kNotALedger = "所选备份不是有效的台账文件: ";
    const fs::path path = pathOf(name, kRestore);
    if (db.inTransaction()) throw Error(std::string(kRestore) + "数据库正处于未完成的事务中");

    std::optional<Database> snapshot;
    std::optional<std::string> newer;
    bool exhausted = false;
    bool ownSchema = false;
    try {
        snapshot.emplace(openReadOnly(path));
        // The version first: a newer file may also lack a column, and that is not what is wrong with it.
        newer = newerVersionReason(*snapshot, true);
        if (!newer) {
            checkLedger(*snapshot, false);
            exhausted = idsExhausted(*snapshot);
            ownSchema = hasOwnSchema(*snapshot);
        }
    } catch (const std::exception& e) {
        throw Error(std::string(kRestore) + kNotALedger + e.what());
    }
    // Refused before the safety snapshot: nothing is written for a restore that cannot happen.
    if (newer) throw Error(std::string(kRestore) + "所选备份" + kFromNewerVersion + *newer);
    if (exhausted) throw Error(std::string(kRestore) + kIdsExhaustedInSnapshot);

    // A snapshot of this application's own tables goes into place whole, page by page through the online backup, in
    // time proportional to the ledger. Any other file (tables made by another tool, other constraints, triggers) has
    // its rows copied into the ledger's own tables instead, so that nothing but rows comes from it.
    std::optional<StagedLedger> staged;
    if (ownSchema) staged.emplace(m_folder, name, db.vfsName());
    // The copy and the check of the whole file's structure run beside the safety snapshot, on a connection of their
    // own; the ledger is touched only once both are done, so damage still shows before it.
    RestoreResult result;
    const auto prepare = [&] {
        if (staged) {
            try {
                staged->copyFrom(path);
            } catch (const std::exception& e) {
                throw Error(std::string(kRestore) + e.what());
            }
        }
        try {
            checkLedger(staged ? staged->db() : *snapshot, true);
            if (staged) result.records = countRecords(staged->db());
        } catch (const std::exception& e) {
            throw Error(std::string(kRestore) + kNotALedger + e.what());
        }
    };
    // Without a thread to be had, the check runs at get(), after the snapshot: slower, never less safe.
    std::future<void> prepared = std::async(std::launch::async | std::launch::deferred, prepare);

    std::optional<std::string> noSafety;
    try {
        result.safetySnapshot = write(db, false).name;
    } catch (const std::exception& e) {
        // Without a copy of the current state a restore could not be taken back: better not to do it.
        noSafety = std::string(kRestore) + "无法先备份当前台账: " + e.what();
    }
    try {
        prepared.get();
    } catch (...) {
        // A restore refused for its file leaves no snapshot behind, as if it had been refused before taking it.
        if (!noSafety) {
            std::error_code ignored;
            fs::remove(m_folder / result.safetySnapshot, ignored);
        }
        throw;
    }
    if (noSafety) throw Error(*noSafety);

    const auto detail = [&] {
        return std::string(name) + "（" + std::to_string(result.records) + " 条记录，恢复前的台账已备份为 " +
               result.safetySnapshot + "）";
    };
    try {
        if (staged) {
            // The log is not the snapshot's: the ledger's own goes on, and tells of the restore.
            const std::string text = detail();
            carryOver(staged->db(), db.fileName(), {"恢复备份", std::nullopt, "", "", "", "", text});
            // One write transaction on the ledger: every page at once, or none.
            staged->db().copyInto(db);
            // The restored pages sit in the ledger's write-ahead log: they move into the file now, on the restore's
            // thread, rather than at whatever statement comes next on the event loop. Never waits for a reader, and
            // a failure here loses nothing (a later checkpoint moves them).
            try {
                db.exec("PRAGMA wal_checkpoint(PASSIVE)");
            } catch (const Error&) {
            }
            // The undo's triggers saw none of it.
            overtakeImportUndo(db);
        } else {
            Transaction transaction(db);
            result.records = copyRows(*snapshot, db, TableSchema{"meters", kMeterColumns});
            for (const TableSchema& table : recordTables())
                copyRows(*snapshot, db, table);
            ChangeLog(db).append({"恢复备份", std::nullopt, "", "", "", "", detail()});
            transaction.commit();
        }
    } catch (const std::exception& e) {
        throw Error(std::string(kRestore) + e.what());
    }
    staged.reset();
    snapshot.reset(); // Windows cannot delete a file that is open, and retention may take this one
    prune(result.safetySnapshot);
    removeUnreferencedCertificates(db);
    return result;
}

void Backups::remove(std::string_view name) const {
    constexpr const char* kRemove = "删除备份失败: ";
    const fs::path path = pathOf(name, kRemove);
    std::error_code ec;
    if (!fs::remove(path, ec) || ec) throw Error(kRemove + (ec ? ec.message() : std::string("备份不存在")));
}

void Backups::removeUnreferencedCertificates(Database& db) const noexcept {
    try {
        const CertificateStore store(m_folder.parent_path() / "certificates");
        if (!store.holdsFiles()) return;
        std::set<std::string, std::less<>> referenced = referencedCertificates(db);
        for (const SnapshotName& name : names()) {
            // A snapshot that cannot be read might refer to any file: then nothing is removed.
            Database snapshot = openReadOnly(m_folder / name.text());
            referenced.merge(referencedCertificates(snapshot));
        }
        store.removeUnreferenced(referenced);
    } catch (...) {
    }
}

void Backups::removeStaleTemporaries() const noexcept {
    try {
        std::error_code ec;
        fs::directory_iterator it(m_folder, ec);
        if (ec) return;
        const auto now = fs::file_time_type::clock::now();
        for (const fs::directory_entry& entry : it) {
            const std::string name = entry.path().filename().string();
            if (!isTemporary(name)) continue;
            const auto written = entry.last_write_time(ec);
            if (ec || now - written < kStaleAfter) continue;
            fs::remove(entry.path(), ec);
        }
    } catch (...) {
    }
}

Backups backupsOf(Database& db, Backups::Clock clock) {
    const std::string file = db.fileName();
    if (file.empty()) throw Error("台账数据库不在文件中");
    return Backups::forDatabase(platform::pathFromUtf8(file), std::move(clock));
}

namespace {

// Warnings wait in a TEMP table of the connection: they need no state beside DbState and end with the process.
constexpr const char* kWarningsTable =
    "CREATE TEMP TABLE IF NOT EXISTS orvessa_backup_warnings (id INTEGER PRIMARY KEY, message TEXT NOT NULL)";

void keepWarning(Database& db, const std::string& message) noexcept {
    try {
        db.exec(kWarningsTable);
        Statement insert = db.prepare("INSERT INTO temp.orvessa_backup_warnings (message) VALUES (?1)");
        insert.bind(1, message);
        insert.step();
    } catch (...) {
        // Out of memory for a warning about a failed snapshot: nothing more can be said.
    }
}

} // namespace

void snapshotBeforeChange(Database& db) noexcept {
    std::optional<std::string> failure;
    try {
        failure = backupsOf(db).takeAutomatic(db);
    } catch (const Error&) {
        return; // a ledger in memory
    } catch (...) {
        failure = "自动备份失败";
    }
    if (failure) keepWarning(db, failure->empty() ? std::string("自动备份失败") : *failure);
}

void snapshotIfDue(Database& db, Backups::Clock clock) noexcept {
    std::optional<std::string> failure;
    try {
        failure = backupsOf(db, std::move(clock)).takeIfDue(db);
    } catch (const Error&) {
        return;
    } catch (...) {
        failure = "自动备份失败";
    }
    if (failure) keepWarning(db, failure->empty() ? std::string("自动备份失败") : *failure);
}

void waitForClosedCopies() noexcept {
    asideCloser().wait();
}

void keepBackupWarning(Database& db, const std::string& message) noexcept {
    keepWarning(db, message);
}

std::vector<std::string> takeBackupWarnings(Database& db) noexcept {
    std::vector<std::string> out;
    try {
        db.exec(kWarningsTable);
        {
            Statement select = db.prepare("SELECT message FROM temp.orvessa_backup_warnings ORDER BY id");
            while (select.step())
                out.push_back(select.columnText(0));
        }
        db.exec("DELETE FROM temp.orvessa_backup_warnings");
    } catch (...) {
    }
    return out;
}

} // namespace orvessa
