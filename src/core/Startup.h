#pragma once

#include "core/backup/Backup.h"
#include "core/db/Database.h"
#include "core/ledger/Schema.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvessa {

/// The file beside the database whose lock keeps a second copy off the same folder.
inline constexpr const char* kLockFileName = "orvessa.lock";

/// Where the database lives, and whether it is a portable copy's own folder.
struct DataLocation {
    std::filesystem::path folder;
    bool portable = false;
};

/// The data folder for an executable in `exeFolder` (empty: not known), in this order:
/// $ORVESSA_DATA_DIR when set and not empty; `data` beside the executable when it holds meter.db already or the
/// executable's folder is writable (a portable copy); otherwise $XDG_DATA_HOME/orvessa, $XDG_DATA_HOME defaulting to
/// ~/.local/share (an installed copy). With neither the executable's folder nor a home folder known: `data` in
/// the working directory.
DataLocation locateData(const std::filesystem::path& exeFolder);
/// locateData() for the running executable.
DataLocation locateData();
/// The folder of locateData().
std::filesystem::path dataFolder();
/// Creates the folder and any above it; a per-user folder is made private to its owner. Failures show up when the
/// database is opened.
void createDataFolder(const DataLocation& location);

/// Why the database cannot be kept in `folder`, as "数据文件夹 <folder> 不可用: <system text>；…" naming the variable
/// that picks another folder; empty when files can be created in it.
std::string dataFolderProblem(const std::filesystem::path& folder);
/// @throw Error "数据库打开失败: unable to open database file（" + dataFolderProblem() + "）" when it is not empty,
/// before anything is opened or created in the folder
void requireDataFolder(const std::filesystem::path& folder);

/// The refusal of a write to one of the ledger's own files, followed by the path.
inline constexpr const char* kLedgerFileRefused = "写入文件被拒绝: 不能覆盖台账的数据库、锁文件或备份: ";

/// Whether writing `target` would replace one of the ledger's own files: the database at `dbPath`, its -wal and
/// -shm files, the lock file beside it, or anything in its backups or certificates folder. Links and other names of the
/// same file count as that file.
bool isLedgerFile(const std::filesystem::path& dbPath, const std::filesystem::path& target);

/// The refusal of every writer of a file the user chose: kLedgerFileRefused + `path` when writing the UTF-8 `path`
/// would replace one of the files of the ledger at the UTF-8 `dbFile`; nullopt when the write may go ahead.
std::optional<std::string> ledgerFileRefusal(const std::string& dbFile, const std::string& path);

struct DbState;

/// What every start-up failure is told with, before the step's own message.
inline constexpr const char* kStartupFailed = "数据库初始化失败: ";

/// Opens or creates the database, sets the pragmas, creates the tables and index and writes the
/// password row from the initial password when it is missing.
/// @throw Error holding the step's prefix followed by the library's text, e.g. "数据库打开失败: unable to open database
/// file"
Database initDatabase(const std::filesystem::path& dbPath, std::string_view initialPassword);

/// The ledger as the window needs it, and whether its check is left for finishStartup().
struct OpenedLedger {
    Database db;
    bool checkLeft = false;
};

/// initDatabase() for the application, whose start must not grow with the ledger: a file that the start-up has
/// nothing to write to (in WAL already, at this version, with its password row) is opened without its quick check,
/// which finishStartup() runs after the window shows. Any other file is checked first, as initDatabase() does, so
/// that nothing is written to a damaged file. Clearing unreferenced certificates is left to finishStartup().
/// @throw Error as initDatabase()
OpenedLedger openLedger(const std::filesystem::path& dbPath, std::string_view initialPassword);

/// The start-up's work that grows with the ledger, run off the event loop after the window shows, while
/// `state.check` runs (started by the caller): the quick check when openLedger() left it, through a connection of its
/// own so that the page logs in and reads meanwhile; the day's snapshot (its failure kept for the page as any
/// automatic snapshot's); the clearing of unreferenced certificates. Ends `state.check`: passed, or failed with the
/// message the start-up gives a damaged file (kStartupFailed + "数据库文件已损坏: …"), after which every write is
/// refused with it and nothing has been written.
/// @return that message, or nullopt when the check passed
std::optional<std::string> finishStartup(DbState& state, bool checkLeft, Backups::Clock clock = {}) noexcept;

} // namespace orvessa
