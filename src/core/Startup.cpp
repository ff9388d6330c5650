#include "Startup.h"

#include "Password.h"
#include "Records.h"
#include "platform/Platform.h"
#include "Utf8.h"

#include <optional>
#include <system_error>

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
// The due counts and due filters read only this column: scanning the index instead of the table takes a third off
// the counts at 100,000 records, and ranges of dates (the overdue and due-soon pages) become index ranges.
constexpr const char* kCreateNextDateIndex =
    "CREATE INDEX IF NOT EXISTS idx_meters_next_date ON meters(next_calibration_date)";

[[noreturn]] void failStep(const char* prefix, const std::exception& e) {
    throw Error(std::string(prefix) + e.what());
}

} // namespace

std::filesystem::path dataFolder() {
    const std::filesystem::path exe = platform::executablePath();
    if (exe.has_parent_path()) return exe.parent_path() / "data";
    std::error_code ec;
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) cwd.clear(); // then "data" relative to wherever we are
    return cwd / "data";
}

Database initDatabase(const std::filesystem::path& dbPath, std::string_view initialPassword) {
    const std::string& path = dbPath.native();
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
    step(kCreateNextDateIndex, "建表失败: ");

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
