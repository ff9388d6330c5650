#include "Schema.h"

#include "Records.h"
#include "core/text/Text.h"

#include <algorithm>
#include <iterator>
#include <set>
#include <tuple>

namespace orvessa {

namespace {

constexpr const char* kCalibrationColumns[] = {"id",        "meter_id",       "date",       "kind",
                                               "body",      "certificate_no", "result",     "conclusion",
                                               "next_date", "note",           "cycle_days", "entered_at"};
constexpr const char* kCertificateColumns[] = {"id", "calibration_id", "name", "size", "sha256"};
constexpr const char* kStateColumns[] = {"meter_id", "state", "since", "reason"};
constexpr const char* kSettingsColumns[] = {"key", "value"};
constexpr const char* kLogColumns[] = {"id",    "time", "action", "meter_id", "code",
                                       "field", "old",  "new",    "detail",   "hash"};

constexpr TableSchema kRecordTables[] = {
    {"calibrations", kCalibrationColumns},
    {"certificate_files", kCertificateColumns},
    {"meter_states", kStateColumns},
};

// Every statement is idempotent, so a file at any version up to the current one ends with the same objects.
constexpr const char* kCreate[] = {
    R"(CREATE TABLE IF NOT EXISTS meters (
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
        ))",
    R"(CREATE TABLE IF NOT EXISTS settings (
            key TEXT PRIMARY KEY,
            value TEXT NOT NULL
        ))",
    // Not unique: codes may repeat. It serves the duplicate-code test of adding and importing.
    "CREATE INDEX IF NOT EXISTS idx_meters_code ON meters(code)",
    // The due counts and due filters read only this column: scanning the index instead of the table takes a third off
    // the counts at 100,000 records, and ranges of dates (the overdue and due-soon pages) become index ranges.
    kNextDateIndex,
    // Version 1. cycle_days is the instrument's cycle when the record was entered (the interval review compares
    // records at one cycle); entered_at is local time, the tie-break between records of one date.
    R"(CREATE TABLE IF NOT EXISTS calibrations (
            id INTEGER PRIMARY KEY AUTOINCREMENT,
            meter_id INTEGER NOT NULL,
            date TEXT NOT NULL,
            kind TEXT NOT NULL,
            body TEXT NOT NULL DEFAULT '',
            certificate_no TEXT NOT NULL DEFAULT '',
            result TEXT NOT NULL DEFAULT '',
            conclusion TEXT NOT NULL,
            next_date TEXT NOT NULL DEFAULT '',
            note TEXT NOT NULL DEFAULT '',
            cycle_days INTEGER NOT NULL DEFAULT 0,
            entered_at TEXT NOT NULL DEFAULT ''
        ))",
    // One instrument's history, newest first, straight from the index.
    "CREATE INDEX IF NOT EXISTS idx_calibrations_meter ON calibrations(meter_id, date, entered_at, id)",
    R"(CREATE TABLE IF NOT EXISTS certificate_files (
            id INTEGER PRIMARY KEY AUTOINCREMENT,
            calibration_id INTEGER NOT NULL,
            name TEXT NOT NULL,
            size INTEGER NOT NULL,
            sha256 TEXT NOT NULL
        ))",
    "CREATE INDEX IF NOT EXISTS idx_certificate_files_calibration ON certificate_files(calibration_id)",
    // Version 2. Only instruments that are not in use (在用) have a row; since is the local date the state began.
    R"(CREATE TABLE IF NOT EXISTS meter_states (
            meter_id INTEGER PRIMARY KEY,
            state TEXT NOT NULL,
            since TEXT NOT NULL DEFAULT '',
            reason TEXT NOT NULL DEFAULT ''
        ))",
    // Version 3. Appended to only; a restore keeps it, since the snapshot's log is the beginning of this one.
    R"(CREATE TABLE IF NOT EXISTS change_log (
            id INTEGER PRIMARY KEY AUTOINCREMENT,
            time TEXT NOT NULL,
            action TEXT NOT NULL,
            meter_id INTEGER,
            code TEXT NOT NULL DEFAULT '',
            field TEXT NOT NULL DEFAULT '',
            old TEXT NOT NULL DEFAULT '',
            new TEXT NOT NULL DEFAULT '',
            detail TEXT NOT NULL DEFAULT '',
            hash TEXT NOT NULL
        ))",
    // Version 4. The form's link opens the log of one instrument (see logCodeSpans); version 3 indexed code alone.
    "DROP INDEX IF EXISTS idx_change_log_code",
    "CREATE INDEX IF NOT EXISTS idx_change_log_span_code ON change_log(id >> 16, code)",
};

// Objects that earlier versions made and a later one replaced: a snapshot holding them is still the application's
// own, and createSchema brings it up to date.
constexpr const char* kEarlier[] = {
    "CREATE INDEX IF NOT EXISTS idx_change_log_code ON change_log(code)",
};

std::optional<std::string> unknownColumn(Database& db, const char* table, std::span<const char* const> known) {
    Statement columns = db.prepare(std::string("SELECT name FROM pragma_table_info('") + table + "')");
    while (columns.step()) {
        const std::string name = columns.columnText(0);
        const std::string lowered = asciiLowered(name);
        if (std::none_of(known.begin(), known.end(), [&](const char* k) { return lowered == k; }))
            return std::string(table) + " 表含有本程序不认识的列 " + name;
    }
    return std::nullopt;
}

using SchemaObject = std::tuple<std::string, std::string, std::string, std::string>;

std::set<SchemaObject> schemaObjects(Database& db) {
    std::set<SchemaObject> out;
    Statement objects = db.prepare("SELECT type, name, tbl_name, COALESCE(sql, '') FROM main.sqlite_master "
                                   "WHERE name NOT LIKE 'sqlite\\_%' ESCAPE '\\'");
    while (objects.step())
        out.emplace(objects.columnText(0), objects.columnText(1), objects.columnText(2), objects.columnText(3));
    return out;
}

} // namespace

bool hasOwnSchema(Database& db) {
    Database reference = Database::open(":memory:");
    createSchema(reference);
    std::set<SchemaObject> own = schemaObjects(reference);
    for (const char* statement : kEarlier)
        reference.exec(statement);
    own.merge(schemaObjects(reference));
    const std::set<SchemaObject> found = schemaObjects(db);
    return std::includes(own.begin(), own.end(), found.begin(), found.end());
}

std::string logCodeSpans(std::int64_t first, std::int64_t last) {
    // A seek per span: 65,536 of them take about 50 ms, as long as reading a million rows of the log.
    constexpr std::int64_t kMostSpans = 65536;
    if (last < first || last - first >= kMostSpans) return {};
    // The last span is the statement's own, so that rows written since `last` was read are found as well.
    return "(id >> 16) IN (WITH RECURSIVE span(s) AS (SELECT " + std::to_string(first) +
           " UNION ALL SELECT s + 1 FROM span WHERE s < (SELECT MAX(id) FROM change_log) >> 16) SELECT s FROM span)";
}

std::string logCodeSpans(Database& db) {
    // Each bound alone, so that each is one step down the table's tree, not a pass over it.
    Statement bounds =
        db.prepare("SELECT (SELECT MIN(id) FROM change_log) >> 16, (SELECT MAX(id) FROM change_log) >> 16");
    if (!bounds.step() || bounds.isNull(0)) return {};
    return logCodeSpans(bounds.columnInt64(0), bounds.columnInt64(1));
}

std::span<const TableSchema> recordTables() {
    return kRecordTables;
}

std::int64_t schemaVersion(Database& db) {
    Statement s = db.prepare("PRAGMA user_version");
    return s.step() ? s.columnInt64(0) : 0;
}

std::optional<std::string> newerVersionReason(Database& db, bool exact) {
    const std::int64_t version = schemaVersion(db);
    if (version > kSchemaVersion)
        return "文件版本 " + std::to_string(version) + "，本程序只认识到版本 " + std::to_string(kSchemaVersion);
    if (!exact) return std::nullopt;

    const TableSchema known[] = {{"meters", kMeterColumns}, {"settings", kSettingsColumns},
                                 kRecordTables[0],          kRecordTables[1],
                                 kRecordTables[2],          {"change_log", kLogColumns}};
    // The engine's own tables (sqlite_sequence, sqlite_stat1, ...) come and go with the file and carry no records.
    Statement tables = db.prepare("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' "
                                  "ESCAPE '\\' ORDER BY name");
    while (tables.step()) {
        const std::string name = tables.columnText(0);
        const std::string lowered = asciiLowered(name);
        const auto table =
            std::find_if(std::begin(known), std::end(known), [&](const TableSchema& t) { return lowered == t.name; });
        if (table == std::end(known)) return "含有本程序不认识的表 " + name;
        // Their rows are never copied: a restore keeps the ledger's own.
        if (table->name == std::string_view("settings") || table->name == std::string_view("change_log")) continue;
        if (std::optional<std::string> column = unknownColumn(db, table->name, table->columns)) return column;
    }
    return std::nullopt;
}

void createSchema(Database& db) {
    Transaction transaction(db);
    for (const char* statement : kCreate)
        db.exec(statement);
    db.exec(("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str());
    transaction.commit();
}

} // namespace orvessa
