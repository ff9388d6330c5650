#include "Startup.h"

#include "core/backup/Backup.h"
#include "core/calibration/CertificateStore.h"
#include "core/db/DbState.h"
#include "core/ledger/Records.h"
#include "core/password/Password.h"
#include "platform/Platform.h"
#include "text/Text.h"
#include "text/Utf8.h"

#include <sqlite3.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

namespace orvessa {

namespace {

[[noreturn]] void failStep(const char* prefix, const std::exception& e) {
    throw Error(std::string(prefix) + e.what());
}

constexpr const char* kUnchanged = "（文件未做任何修改）";

// kMeterColumns (Records.h): a table named meters without one of them is not our ledger.
constexpr const char* kSettingsColumns[] = {"key", "value"};

bool isDamage(const Error& e) {
    const int primary = e.sqliteCode() & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

[[noreturn]] void failDamaged(const std::string& detail, const std::filesystem::path& dbPath) {
    const std::filesystem::path backups = dbPath.parent_path() / "backups";
    throw Error("数据库文件已损坏: " + detail + kUnchanged + "。请用备份恢复（备份在 " +
                platform::utf8FromPath(backups) + " 文件夹中）");
}

// A read of the file that failed: damage is told as such, anything else as a failed read.
[[noreturn]] void failRead(const Error& e, const std::filesystem::path& dbPath) {
    if (isDamage(e)) failDamaged(e.what(), dbPath);
    if (e.sqliteCode() == 0) throw e;
    failStep("数据库读取失败: ", e);
}

void quickCheck(Database& db, const std::filesystem::path& dbPath) {
    try {
        // Reads every page of the tables and indexes but skips the costly cross-checks of integrity_check. Only
        // the tables the window needs at once: the calibration history, ten times their size, would make every
        // start as slow as ten ledgers; damage there shows when that history is read.
        for (const char* table : {"meters", "settings"}) {
            if (!db.hasTable(table)) continue;
            Statement check = db.prepare(std::string("PRAGMA quick_check(") + table + ")");
            if (!check.step()) failDamaged("检查无结果", dbPath);
            std::string first = decodeUtf8(check.columnText(0));
            if (first != "ok") {
                std::replace(first.begin(), first.end(), '\n', ' '); // the console gets one line
                failDamaged(std::string(firstCodePoints(first, 200)), dbPath);
            }
        }
    } catch (const Error& e) {
        failRead(e, dbPath);
    }
}

// Reads the schema without writing anything. A file whose objects the start-up would have to replace or that it
// could not use is refused here, before the journal switch and the creations touch it.
void checkSchema(Database& db, const std::filesystem::path& dbPath) {
    const auto typeOf = [&](const char* name) -> std::string {
        Statement s = db.prepare("SELECT type FROM sqlite_master WHERE name = ?1 COLLATE NOCASE");
        s.bind(1, std::string_view(name));
        return s.step() ? s.columnText(0) : std::string();
    };
    const auto requireTable = [&](const char* name, std::span<const char* const> columns) {
        const std::string type = typeOf(name);
        if (type.empty()) return;
        if (type != "table") {
            const char* kind = type == "view"      ? "视图"
                               : type == "index"   ? "索引"
                               : type == "trigger" ? "触发器"
                                                   : "对象";
            throw Error(std::string("数据库结构不符: ") + name + " 是" + kind + "，不是表" + kUnchanged);
        }
        std::vector<std::string> present;
        Statement info = db.prepare(std::string("SELECT name FROM pragma_table_info('") + name + "')");
        while (info.step())
            present.push_back(asciiLowered(info.columnText(0)));
        std::string missing;
        for (const char* column : columns) {
            if (std::find(present.begin(), present.end(), column) != present.end()) continue;
            missing += missing.empty() ? "" : "、";
            missing += column;
        }
        if (!missing.empty())
            throw Error(std::string("数据库结构不符: 表 ") + name + " 缺少列 " + missing + kUnchanged);
    };
    try {
        // Before anything else: a newer version's file may differ in ways the checks below cannot name.
        if (newerVersionReason(db, false)) throw Error(kNewerDatabase);
        requireTable("meters", kMeterColumns);
        requireTable("settings", kSettingsColumns);
        const std::string indexType = typeOf("idx_meters_code");
        if (!indexType.empty() && indexType != "index")
            throw Error("数据库结构不符: idx_meters_code 不是索引" + std::string(kUnchanged));
    } catch (const Error& e) {
        failRead(e, dbPath);
    }
}

} // namespace

DataLocation locateData(const std::filesystem::path& exeFolder) {
    if (std::optional<std::string> chosen = platform::environment("ORVESSA_DATA_DIR"); chosen && !chosen->empty())
        return {platform::pathFromUtf8(*chosen), false};

    std::error_code ec;
    if (!exeFolder.empty()) {
        const std::filesystem::path portable = exeFolder / "data";
        // An existing portable installation keeps its file even where its folder has become read-only.
        if (std::filesystem::exists(portable / "meter.db", ec) || platform::isWritableFolder(exeFolder))
            return {portable, true};
    }

    if (std::filesystem::path user = platform::userDataFolder(); !user.empty()) return {std::move(user), false};

    if (!exeFolder.empty()) return {exeFolder / "data", true};
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) cwd.clear(); // then "data" relative to wherever we are
    return {cwd / "data", true};
}

DataLocation locateData() {
    const std::filesystem::path exe = platform::executablePath();
    if (exe.has_parent_path()) return locateData(exe.parent_path());
    // No executable to stand beside: the working directory, as a portable copy.
    std::error_code ec;
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) cwd.clear();
    return locateData(cwd);
}

std::filesystem::path dataFolder() {
    return locateData().folder;
}

void createDataFolder(const DataLocation& location) {
    if (location.portable) {
        std::error_code ignored;
        std::filesystem::create_directories(location.folder, ignored);
    } else {
        platform::createPrivateFolder(location.folder);
    }
}

std::string dataFolderProblem(const std::filesystem::path& folder) {
    std::error_code error = platform::folderWriteError(folder);
    // A folder that could not be made: the reason lies with the nearest folder above it that exists.
    const auto missing = [](std::error_code e) { return e == std::errc::no_such_file_or_directory; };
    for (std::filesystem::path p = folder; missing(error) && p.has_parent_path() && p.parent_path() != p;) {
        p = p.parent_path();
        if (const std::error_code above = platform::folderWriteError(p); !missing(above)) {
            if (above) error = above;
            break;
        }
    }
    if (!error) return {};
    return "数据文件夹 " + platform::utf8FromPath(folder) + " 不可用: " + error.message() +
           "；可设置环境变量 ORVESSA_DATA_DIR 指定另一个文件夹";
}

void requireDataFolder(const std::filesystem::path& folder) {
    const std::string problem = dataFolderProblem(folder);
    // The open would fail on the folder with SQLite's bare text alone; this keeps that text and says which folder,
    // why, and what to do.
    if (!problem.empty()) throw Error(std::string("数据库打开失败: unable to open database file（") + problem + "）");
}

namespace {

std::filesystem::path realPath(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::path real = std::filesystem::weakly_canonical(path, ec);
    if (ec) real = std::filesystem::absolute(path, ec);
    // The part below the last existing folder may still hold "..": it names nothing that could be a link.
    return real.lexically_normal();
}

// Equal real paths, or one file under two names (a hard link; letter case where the file system ignores it).
bool sameFile(const std::filesystem::path& a, const std::filesystem::path& b) {
    std::error_code ec;
    return std::filesystem::equivalent(a, b, ec) || realPath(a) == realPath(b);
}

} // namespace

bool isLedgerFile(const std::filesystem::path& dbPath, const std::filesystem::path& target) {
    if (dbPath.empty()) return false; // a ledger in memory has no files
    const std::filesystem::path folder = dbPath.parent_path();
    const std::filesystem::path db = realPath(dbPath);
    const std::filesystem::path own[] = {
        dbPath,
        std::filesystem::path(dbPath).concat("-wal"),
        std::filesystem::path(dbPath).concat("-shm"),
        // SQLite keeps the journal files beside the file a link points to.
        std::filesystem::path(db).concat("-wal"),
        std::filesystem::path(db).concat("-shm"),
        folder / kLockFileName,
    };
    for (const std::filesystem::path& file : own)
        if (sameFile(target, file)) return true;

    const std::filesystem::path backups = Backups::forDatabase(dbPath).folder();
    const std::filesystem::path certificates = CertificateStore::forDatabase(dbPath).folder();
    for (std::filesystem::path p = realPath(target); !p.empty(); p = p.parent_path()) {
        if (sameFile(p, backups) || sameFile(p, certificates)) return true;
        if (p == p.parent_path()) break;
    }
    return false;
}

namespace {

// Whether the start-up has nothing to write to this file: it is in WAL already, at this version, with its password
// row. Only then may its check wait until after the window shows, since nothing is written before it.
bool usableAsItIs(Database& db) {
    Statement mode = db.prepare("PRAGMA journal_mode");
    if (!mode.step() || asciiLowered(mode.columnText(0)) != "wal") return false;
    if (schemaVersion(db) != kSchemaVersion) return false;
    Statement password = db.prepare("SELECT 1 FROM settings WHERE key='password'");
    return password.step();
}

OpenedLedger openLedger(const std::filesystem::path& dbPath, std::string_view initialPassword, bool mayLeaveCheck) {
    const std::string path = platform::utf8FromPath(dbPath); // SQLite takes UTF-8 names
    if (!isWellFormedUtf8(path)) throw Error("数据库打开失败: path is not valid UTF-8");

    std::optional<Database> opened;
    try {
        opened.emplace(Database::open(path));
    } catch (const Error& e) {
        failStep("数据库打开失败: ", e);
    }
    Database& db = *opened;
    checkSchema(db, dbPath);
    bool leaveCheck = false;
    if (mayLeaveCheck) {
        try {
            leaveCheck = usableAsItIs(db);
        } catch (const Error& e) {
            failRead(e, dbPath);
        }
    }
    if (!leaveCheck) quickCheck(db, dbPath);

    const auto step = [&db](const char* sql, const char* prefix) {
        try {
            db.exec(sql);
        } catch (const Error& e) {
            failStep(prefix, e);
        }
    };
    // Database::exec reads and drops the row that journal_mode answers. Neither writes to a file in WAL already.
    step("PRAGMA journal_mode=WAL; PRAGMA foreign_keys=OFF;", "PRAGMA 设置失败: ");
    if (leaveCheck) return {std::move(*opened), true};

    // An older file with records is copied before its tables change, so that the upgrade can be taken back.
    bool upgrade = false;
    try {
        upgrade = schemaVersion(db) < kSchemaVersion && db.hasTable("meters");
    } catch (const Error& e) {
        failStep("数据库读取失败: ", e);
    }
    if (upgrade) {
        try {
            Backups::forDatabase(dbPath).take(db);
        } catch (const std::exception& e) {
            throw Error(std::string("数据库升级失败: 无法先备份: ") + e.what() + kUnchanged);
        }
    }
    try {
        createSchema(db);
    } catch (const Error& e) {
        failStep(upgrade ? "数据库升级失败: " : "建表失败: ", e);
    }

    std::int64_t count = 0;
    try {
        Statement countRows = db.prepare("SELECT COUNT(*) FROM settings WHERE key='password'");
        if (!countRows.step()) throw Error("no result");
        count = countRows.columnInt64(0);
    } catch (const Error& e) {
        failStep("查询密码失败: ", e);
    }

    if (count == 0) {
        try {
            const std::string stored = makeStoredForm(initialPassword);
            Statement insert = db.prepare("INSERT INTO settings (key, value) VALUES ('password', ?1)");
            insert.bind(1, stored);
            insert.step();
        } catch (const std::exception& e) { // a failed hash as much as a failed insert
            failStep("默认密码写入失败: ", e);
        }
    }
    return {std::move(*opened), false};
}

} // namespace

Database initDatabase(const std::filesystem::path& dbPath, std::string_view initialPassword) {
    Database db = openLedger(dbPath, initialPassword, false).db;
    // Certificates that neither the ledger nor a kept snapshot lists any more (a snapshot deleted by hand, a crash
    // between a copy and its listing) are cleared at every start; a ledger without certificates pays nothing.
    Backups::forDatabase(dbPath).removeUnreferencedCertificates(db);
    return db;
}

OpenedLedger openLedger(const std::filesystem::path& dbPath, std::string_view initialPassword) {
    return openLedger(dbPath, initialPassword, true);
}

std::optional<std::string> finishStartup(DbState& state, bool checkLeft, Backups::Clock clock) noexcept {
    try {
        const std::filesystem::path dbPath = platform::pathFromUtf8(state.file);
        // A reader of its own, so that the page logs in and reads meanwhile; a ledger in memory has only the shared
        // connection.
        std::optional<Database> reader = state.openReader();
        std::unique_lock<std::mutex> shared(state.mutex, std::defer_lock);
        if (!reader) shared.lock();
        Database& db = reader ? *reader : state.db;
        if (checkLeft) {
            quickCheck(db, dbPath);
            if (!shared.owns_lock()) shared.lock();
            try {
                createSchema(state.db); // writes nothing at this version unless an object went missing
            } catch (const Error& e) {
                failStep("建表失败: ", e);
            }
            if (reader) shared.unlock();
        }
        if (!state.file.empty()) {
            const Backups backups = Backups::forDatabase(dbPath, std::move(clock));
            if (const std::optional<std::string> failure = backups.takeIfDue(db)) {
                if (!shared.owns_lock()) shared.lock();
                keepBackupWarning(state.db, failure->empty() ? std::string("自动备份失败") : *failure);
            }
            // Certificates that neither the ledger nor a kept snapshot lists any more (a snapshot deleted by hand, a
            // crash between a copy and its listing); a ledger without certificates pays nothing.
            backups.removeUnreferencedCertificates(db);
        }
        state.check.pass();
        return std::nullopt;
    } catch (const std::exception& e) {
        std::string message;
        try {
            message = std::string(kStartupFailed) + e.what();
        } catch (...) {
        }
        state.check.fail(message);
        return message;
    }
}

std::optional<std::string> ledgerFileRefusal(const std::string& dbFile, const std::string& path) {
    // Even a path the user picked: a file written over the ledger, its journal or its lock would destroy it.
    if (isLedgerFile(platform::pathFromUtf8(dbFile), platform::pathFromUtf8(path))) return kLedgerFileRefused + path;
    return std::nullopt;
}

} // namespace orvessa
