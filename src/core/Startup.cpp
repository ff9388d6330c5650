#include "Startup.h"

#include "Password.h"
#include "Records.h"
#include "platform/Platform.h"
#include "Utf8.h"

#include <optional>
#include <system_error>

#ifdef _WIN32
#include <cstdlib>
#include <fstream>
#endif

namespace orvessa {

namespace {

constexpr const char* kCreateMeters = R"(CREATE TABLE IF NOT EXISTS meters (
            id INTEGER PRIMARY KEY AUTOINCREMENT,
            name TEXT NOT NULL,
            type TEXT DEFAULT '',
            model TEXT DEFAULT '',
            code TEXT DEFAULT '',
            precision_val TEXT DEFAULT '',
            specification TEXT DEFAULT '',
            department TEXT DEFAULT '',
            location TEXT DEFAULT '',
            cycle_days INTEGER DEFAULT 0,
            last_calibration_date TEXT DEFAULT '',
            next_calibration_date TEXT DEFAULT '',
            result TEXT DEFAULT '',
            conclusion TEXT DEFAULT '合格'
        ))";

constexpr const char* kCreateSettings = R"(CREATE TABLE IF NOT EXISTS settings (
            key TEXT PRIMARY KEY,
            value TEXT NOT NULL
        ))";

// Not unique: codes may repeat. It serves the duplicate-code test of adding and importing.
constexpr const char* kCreateCodeIndex = "CREATE INDEX IF NOT EXISTS idx_meters_code ON meters(code)";

[[noreturn]] void failStep(const char* prefix, const std::exception& e) {
    throw Error(std::string(prefix) + e.what());
}

} // namespace

#ifdef _WIN32
namespace {
// Whether a file can be created in `folder` (created if missing): Program Files is read-only for users.
bool writableFolder(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return false;
    const std::filesystem::path probe = folder / L".orvessa-write-test";
    bool ok = static_cast<bool>(std::ofstream(probe, std::ios::binary));
    std::filesystem::remove(probe, ec);
    return ok;
}
} // namespace
#endif

std::filesystem::path dataFolder() {
    const std::filesystem::path exe = platform::executablePath();
#ifdef _WIN32
    // Beside the executable when the user may write there (a portable copy), else %LOCALAPPDATA%\Orvessa.
    if (exe.has_parent_path() && writableFolder(exe.parent_path() / L"data")) return exe.parent_path() / L"data";
    if (const wchar_t* local = ::_wgetenv(L"LOCALAPPDATA"); local != nullptr && *local != L'\0')
        return std::filesystem::path(local) / L"Orvessa";
#endif
    if (exe.has_parent_path()) return exe.parent_path() / "data";
    std::error_code ec;
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) cwd.clear(); // then "data" relative to wherever we are
    return cwd / "data";
}

Database initDatabase(const std::filesystem::path& dbPath, std::string_view initialPassword) {
#ifdef _WIN32
    // SQLite takes UTF-8 names; the native form is UTF-16 here.
    const std::u8string utf8 = dbPath.u8string();
    const std::string path(utf8.begin(), utf8.end());
#else
    const std::string& path = dbPath.native();
#endif
    if (!isWellFormedUtf8(path)) throw Error("数据库打开失败: path is not valid UTF-8");

    std::optional<Database> opened;
    try {
        opened.emplace(Database::open(path));
    } catch (const Error& e) {
        failStep("数据库打开失败: ", e);
    }
    Database& db = *opened;

    const auto step = [&db](const char* sql, const char* prefix) {
        try {
            db.exec(sql);
        } catch (const Error& e) {
            failStep(prefix, e);
        }
    };
    // sqlite3_exec reads and drops the row that journal_mode answers.
    step("PRAGMA journal_mode=WAL; PRAGMA foreign_keys=OFF;", "PRAGMA 设置失败: ");
    step(kCreateMeters, "建表失败: ");
    step(kCreateSettings, "密码表创建失败: ");
    step(kCreateCodeIndex, "建表失败: ");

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
    return std::move(*opened);
}

} // namespace orvessa
