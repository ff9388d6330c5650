/*
 * Tests the life of a ledger snapshot: its name, which ones retention deletes, taking, listing,
 * restoring and removing. The name and retention tests work on plain values, and the rest run on
 * real database files. The fixture holds one ledger and a clock that the tests set, so names and
 * ages are predictable, while the modification times of files are changed separately. Restore
 * tests compare text dumps of the rows and listings of the folder from before and after, so a
 * refusal has to leave both alone. Raw SQLite connections build the damaged, foreign and newer
 * files.
 */
#include "core/backup/Backup.h"
#include "AnswerResult.h"
#include "FaultVfs.h"
#include "SampleMeter.h"
#include "TempDir.h"
#include "core/Startup.h"
#include "core/ledger/ChangeLog.h"
#include "core/ledger/Ledger.h"
#include "core/ledger/Schema.h"
#include "core/password/Password.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

using namespace orvessa;
namespace fs = std::filesystem;

namespace {

constexpr const char* kPassword = "246810";

using orvessa::test::record;

// Reads one integer. A query without a row is recorded as a failure of the calling test.
std::int64_t scalar(Database& db, const char* sql) {
    Statement s = db.prepare(sql);
    EXPECT_TRUE(s.step());
    return s.columnInt64(0);
}

// Every row of the ledger with the storage type of each value, so that "exactly as before" can be compared.
std::string dump(sqlite3* db) {
    std::ostringstream out;
    sqlite3_stmt* stmt = nullptr;
    // The order by id makes dumps of equal tables equal as text, and SELECT * includes the id, so
    // a renumbered row shows as a difference.
    EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT * FROM meters ORDER BY id", -1, &stmt, nullptr), SQLITE_OK);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
            out << sqlite3_column_type(stmt, i) << ':' << (text ? text : "NULL") << '|';
        }
        out << '\n';
    }
    sqlite3_finalize(stmt);
    return out.str();
}

std::string dump(Database& db) {
    return dump(db.handle());
}

// Opens read-only, so looking at a snapshot cannot change it, and a missing file is an error
// instead of a new empty database.
std::string dumpFile(const fs::path& path) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(path.string().c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    std::string rows = dump(db);
    sqlite3_close(db);
    return rows;
}

// Binary mode on both sides keeps a database image byte for byte, also where text mode would
// translate line endings.
std::string readBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeBytes(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Builds a local time, which is what snapshot names are written in, so the expected names hold in
// any time zone. tm counts years from 1900 and months from 0: December 2026 becomes 126 and 11.
// With tm_isdst at -1, mktime works out itself whether summer time applies.
std::time_t at(int year, int month, int day, int hour = 12, int minute = 0, int second = 0) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

// Keeps the order that list() gives, so comparing with a literal vector also checks newest first.
std::vector<std::string> listedNames(const Backups& backups) {
    std::vector<std::string> names;
    for (const SnapshotInfo& info : backups.list())
        names.push_back(info.name);
    return names;
}

// Shows what is really in the folder, including temporaries and journals that list() leaves out.
// Directory order is unspecified, hence the sort.
std::vector<std::string> filesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Dates every file in the folder as written two days ago, so that only the retention rule decides what stays.
void writtenLongAgo(const fs::path& folder) {
    for (const auto& entry : fs::directory_iterator(folder))
        fs::last_write_time(entry.path(), fs::file_time_type::clock::now() - std::chrono::hours(48));
}

// Changes a file through a plain SQLite connection, without the program's own start-up steps. On
// success error stays null, which sqlite3_free accepts.
void runSql(const fs::path& path, const char* sql) {
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path.string().c_str(), &other), SQLITE_OK);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(other, sql, nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(other);
}

/// A ledger on disk with a clock that the test sets.
class Snapshots : public testing::Test {
protected:
    // The order of these members matters. Each is built from those above it, and destruction runs
    // backwards, so the database goes before its folder is removed.
    TempDir dir;
    fs::path dbPath = dir.path / "meter.db";
    Database db = initDatabase(dbPath, kPassword);
    std::time_t clock = at(2026, 12, 16, 7, 1, 2);
    // The lambda reads the member at each call, so a test moves time simply by assigning to clock.
    Backups backups = Backups::forDatabase(dbPath, [this] { return clock; });

    // Returns the new record's id. A refused record fails the test and gives -1.
    std::int64_t add(const std::string& code, const std::string& name = "压力表") {
        const Answer a = addMeter(db, record(code, name));
        EXPECT_TRUE(a.ok()) << a.message();
        return a.ok() ? resultOf(a).get<std::int64_t>() : -1;
    }
    // Returns the message of a BackupError, or "no error". Another kind of exception is not caught
    // and fails the test.
    std::string errorOf(const std::function<void()>& action) {
        try {
            action();
        } catch (const BackupError& e) {
            return e.what();
        }
        return "no error";
    }
};

} // namespace

// ---- names and retention ----

TEST(SnapshotName, acceptsOnlyExactSnapshotNames) {
    struct Case {
        const char* name;
        bool valid;
    };
    // A valid name is a bare file name with a date that exists and, from the second snapshot of
    // one second on, a number of 2 or more. The form "-02" is refused because it would be a second
    // spelling of "-2".
    const Case cases[] = {
        {"meter-20261216-070102.db", true},
        {"meter-20261216-070102-2.db", true},
        {"meter-20241231-235959-17.db", true},
        {"meter-20240229-000000.db", true},  // leap day
        {"meter-20230229-000000.db", false}, // not a leap year
        {"meter-20261316-070102.db", false}, // month 13
        {"meter-20261216-240000.db", false},
        {"meter-20261216-070102-1.db", false}, // the first of a second has no suffix
        {"meter-20261216-070102-02.db", false},
        {"meter-20261216-070102-.db", false},
        {"meter-2026121-070102.db", false},
        {"meter-20261216-070102.db.tmp", false},
        {".meter-20261216-070102.db.77.tmp", false},
        {"meter-20261216-070102.DB", false},
        {"../meter-20261216-070102.db", false},
        {"meter-20261216-070102.db/../meter.db", false},
        {"backups/meter-20261216-070102.db", false},
        {"meter.db", false},
        {"", false},
    };
    for (const Case& c : cases) {
        const auto parsed = SnapshotName::parse(c.name);
        EXPECT_EQ(parsed.has_value(), c.valid) << c.name;
        if (parsed) {
            // The round trip has to give back the same characters, so two spellings cannot stand
            // for one snapshot.
            EXPECT_EQ(parsed->text(), c.name);
        }
    }
}

TEST(SnapshotRetention, keepsNewestThirtyAndTheNewestOfEachOfTwelveMonths) {
    // A sequence of 1 writes no suffix, so the default arguments give the plain name of that
    // second.
    const auto name = [](int y, int mo, int d, int h = 9, int seq = 1) {
        return SnapshotName{{y, mo, d, h, 0, 0}, seq}.text();
    };
    // Thirty snapshots on the first thirty days of December 2026 ...
    std::vector<std::string> december;
    for (int day = 1; day <= 30; ++day)
        december.push_back(name(2026, 12, day));

    struct Case {
        const char* what;
        std::vector<std::string> extra;   // besides the thirty of December
        std::vector<std::string> deleted; // expected, newest first
    };
    // The December names fill the quota of thirty, so an extra one can stay only as the newest of
    // its month. The one from 1 December, 08:00, is an hour older than the oldest of the thirty,
    // and December's newest is that of the 30th, so it goes.
    const Case cases[] = {
        {"nothing beyond the newest thirty", {}, {}},
        {"an older one of December goes: December's newest is among the thirty",
         {name(2026, 12, 1, 8)},
         {name(2026, 12, 1, 8)}},
        {"the newest of November stays, the others of November go",
         {name(2026, 11, 30, 18), name(2026, 11, 30, 9), name(2026, 11, 2)},
         {name(2026, 11, 30, 9), name(2026, 11, 2)}},
        {"the same second: the higher sequence is the newer",
         {name(2026, 11, 5, 9, 2), name(2026, 11, 5, 9, 1)},
         {name(2026, 11, 5, 9, 1)}},
        {"January 2026 is the twelfth month back and stays; December 2025 is outside",
         {name(2026, 1, 31), name(2026, 1, 1), name(2025, 12, 31)},
         {name(2026, 1, 1), name(2025, 12, 31)}},
        {"a month without snapshots keeps nothing extra; other names are never touched",
         {name(2026, 6, 3), "meter.db", "notes.txt", "meter-2026.db"},
         {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> names = c.extra;
        names.insert(names.end(), december.begin(), december.end());
        std::reverse(names.begin(), names.end()); // the input order does not matter
        // Now is in December 2026, so the twelve months run from January to December 2026.
        EXPECT_EQ(snapshotsToDelete(names, {2026, 12, 31, 23, 0, 0}), c.deleted) << c.what;
    }

    // Fewer than thirty: none goes, however old.
    EXPECT_TRUE(snapshotsToDelete({name(2001, 1, 1), name(1999, 5, 5)}, {2026, 12, 16, 0, 0, 0}).empty());
    // Sixty in one old month: thirty stay (the newest of that month is among them).
    std::vector<std::string> many;
    // Hourly names: i / 24 moves the day and i % 24 the hour, so i = 59 is 3 March, 11:00.
    for (int i = 0; i < 60; ++i)
        many.push_back(name(2020, 3, 1 + i / 24, i % 24));
    const auto doomed = snapshotsToDelete(many, {2026, 12, 16, 0, 0, 0});
    EXPECT_EQ(doomed.size(), 30u);
    // The newest thirty are i = 30 to 59. The deleted ones run from i = 29, which is 2 March
    // 05:00, down to i = 0, which is 1 March 00:00.
    EXPECT_EQ(doomed.front(), name(2020, 3, 2, 5));
    EXPECT_EQ(doomed.back(), name(2020, 3, 1, 0));
}

TEST(SnapshotRetention, namesDatedAheadNeverPushOutTheOneJustTakenNorRecentOnes) {
    const auto name = [](int y, int mo, int d, int h = 9) { return SnapshotName{{y, mo, d, h, 0, 0}, 1}.text(); };
    const LocalTime now{2026, 12, 16, 12, 0, 0};
    const std::string justTaken = name(2026, 12, 16, 12);
    // Thirty snapshots from a clock that ran a year ahead.
    std::vector<std::string> ahead;
    for (int day = 1; day <= 30; ++day)
        ahead.push_back(name(2027, 12, day));

    struct Case {
        const char* what;
        std::vector<std::string> extra; // besides the thirty dated ahead and the one just taken
        std::vector<std::string> keep;
        std::vector<std::string> deleted;
    };
    // Thirty names dated ahead and the one just taken make 31, so one must go, and it is the
    // earliest of 2027. A name in keep is spared beyond the quota: in the second case 31 of the 32
    // remain. In the last case November 2026 is inside the window that ends in December 2026, so
    // the 3rd stays as its newest and the 2nd goes. A window ending in December 2027 would have
    // lost both.
    const Case cases[] = {
        {"the one just taken stays; the earliest of those dated ahead makes room", {}, {}, {name(2027, 12, 1)}},
        {"one written today stays though it is the thirty-second",
         {name(2026, 12, 16, 8)},
         {name(2026, 12, 16, 8)},
         {name(2027, 12, 1)}},
        {"without being kept, an earlier one of today goes like any other",
         {name(2026, 12, 16, 8)},
         {},
         {name(2027, 12, 1), name(2026, 12, 16, 8)}},
        {"a kept name dated ahead stays", {}, {name(2027, 12, 1)}, {}},
        {"an old month keeps its newest: the window ends with the month of now, not of the names",
         {name(2026, 11, 3), name(2026, 11, 2)},
         {},
         {name(2027, 12, 1), name(2026, 11, 2)}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> names = ahead;
        names.insert(names.end(), c.extra.begin(), c.extra.end());
        names.push_back(justTaken);
        EXPECT_EQ(snapshotsToDelete(names, now, justTaken, c.keep), c.deleted) << c.what;
    }
    // However many are dated ahead, the one just taken is never among the deleted.
    std::vector<std::string> many;
    // Five days in each of twelve months make sixty distinct names. None of these months lies in
    // the window ending December 2026, so the month rule spares none of them.
    for (int i = 0; i < 60; ++i)
        many.push_back(name(2030, 1 + i % 12, 1 + i / 12));
    many.push_back(justTaken);
    const auto doomed = snapshotsToDelete(many, now, justTaken);
    // 61 names less the thirty that stay, one of which is the one just taken.
    EXPECT_EQ(doomed.size(), 31u);
    EXPECT_EQ(std::count(doomed.begin(), doomed.end(), justTaken), 0);
}

// ---- taking and listing ----

TEST_F(Snapshots, takeWritesAConsistentCopyNamedByLocalTime) {
    add("A");
    add("B");
    const SnapshotInfo info = backups.take(db);
    EXPECT_EQ(info.name, "meter-20261216-070102.db");
    EXPECT_EQ(info.time, "2026-12-16 07:01:02");
    EXPECT_EQ(info.records, 2);
    const fs::path file = dir.path / "backups" / info.name;
    EXPECT_EQ(info.size, static_cast<std::int64_t>(fs::file_size(file)));
    // Compares the rows themselves, as the count alone would not show a wrong value.
    EXPECT_EQ(dumpFile(file), dump(db));

    // Two more in the same second get a sequence; the list is newest first.
    add("C");
    // Each name already present moves the number up by one, starting at 2, so an earlier snapshot
    // of the same second is not overwritten.
    EXPECT_EQ(backups.take(db).name, "meter-20261216-070102-2.db");
    EXPECT_EQ(backups.take(db).name, "meter-20261216-070102-3.db");
    clock += 3600;
    EXPECT_EQ(backups.take(db).name, "meter-20261216-080102.db");
    const std::vector<SnapshotInfo> listed = backups.list();
    ASSERT_EQ(listed.size(), 4u);
    EXPECT_EQ(listed[0].name, "meter-20261216-080102.db");
    EXPECT_EQ(listed[1].name, "meter-20261216-070102-3.db");
    EXPECT_EQ(listed[3].name, "meter-20261216-070102.db");
    // The oldest snapshot was taken before C was added and still counts two records, while the
    // later ones count three.
    EXPECT_EQ(listed[3].records, 2);
    EXPECT_EQ(listed[1].records, 3);
    EXPECT_EQ(listed[0].size, static_cast<std::int64_t>(fs::file_size(dir.path / "backups" / listed[0].name)));
    EXPECT_TRUE(listed[0].problem.empty());

    // A snapshot is one self-contained file: reading it leaves no journal files beside it.
    std::vector<std::string> names = listedNames(backups);
    std::sort(names.begin(), names.end());
    // list() has just read the files to count their records, so a journal left by that reading
    // would appear here as an additional name.
    EXPECT_EQ(filesIn(dir.path / "backups"), names);
}

TEST_F(Snapshots, snapshotWhileAnotherConnectionWritesHoldsOnlyCommittedRows) {
    add("A");
    add("B");
    Database other = Database::open(dbPath.string());
    // IMMEDIATE takes the write lock at once. In WAL mode readers go on beside it and see the last
    // committed state.
    other.exec("BEGIN IMMEDIATE");
    other.exec("INSERT INTO meters (name) VALUES ('uncommitted')");
    other.exec("UPDATE meters SET name = 'changed' WHERE code = 'A'");

    // Read through db, which does not see the other connection's open transaction: two rows, and A
    // still has its old name.
    const std::string committed = dump(db);
    const SnapshotInfo info = backups.take(db);
    EXPECT_EQ(info.records, 2);
    other.exec("COMMIT");
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM meters"), 3);
    // Compared after the commit. The ledger has three rows by now, and the snapshot must still
    // hold the two from before.
    EXPECT_EQ(dumpFile(dir.path / "backups" / info.name), committed);
}

TEST_F(Snapshots, unfinishedTemporariesAreNeverListedAndStaleOnesAreCleaned) {
    add("A");
    const SnapshotInfo good = backups.take(db);
    const fs::path folder = dir.path / "backups";
    // A snapshot cut short between its copy and its rename: a complete copy under the temporary name.
    const fs::path fresh = folder / ".meter-20261216-070200.db.4242.tmp";
    // The copy gets a current modification time, and the file is a complete, readable database. It
    // must therefore be left out because of its name, not its content.
    fs::copy_file(folder / good.name, fresh);
    const fs::path stale = folder / ".meter-20261215-070200.db.4243.tmp";
    const fs::path staleJournal = folder / ".meter-20261215-070200.db.4243.tmp-journal";
    writeBytes(stale, "half a database");
    writeBytes(staleJournal, "journal");
    for (const fs::path& p : {stale, staleJournal})
        fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(2));
    writeBytes(folder / "notes.txt", "not a snapshot");
    // The name is well formed, so the listing also has to check that the entry is a regular file.
    fs::create_directory(folder / "meter-20261216-070300.db"); // a folder with a snapshot's name

    EXPECT_EQ(listedNames(backups), std::vector<std::string>{good.name});
    clock += 60;
    // Taking a snapshot is what triggers the cleaning: the listing before it ignores the
    // leftovers.
    const SnapshotInfo next = backups.take(db);
    EXPECT_EQ(listedNames(backups), (std::vector<std::string>{next.name, good.name}));
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_FALSE(fs::exists(staleJournal));
    EXPECT_TRUE(fs::exists(fresh)) << "another instance may still be writing it";
    EXPECT_TRUE(fs::exists(folder / "notes.txt"));
}

TEST_F(Snapshots, damagedOrForeignFilesAreListedWithAMarkerAndNeverWritten) {
    add("A");
    const SnapshotInfo good = backups.take(db);
    const fs::path folder = dir.path / "backups";
    const std::string bytes = readBytes(folder / good.name);
    writeBytes(folder / "meter-20261201-000000.db", "this is not a database at all, just some text");
    // The additional 100 bytes make the cut fall inside a page and not on a page boundary.
    writeBytes(folder / "meter-20261202-000000.db", bytes.substr(0, bytes.size() / 2 + 100)); // cut short
    {
        sqlite3* other = nullptr;
        sqlite3_open((folder / "meter-20261203-000000.db").string().c_str(), &other);
        // A sound SQLite file without a meters table, so the refusal has to come from looking at
        // the schema.
        sqlite3_exec(other, "CREATE TABLE things (x)", nullptr, nullptr, nullptr);
        sqlite3_close(other);
    }
    const std::string foreign = readBytes(folder / "meter-20261203-000000.db");

    const std::vector<SnapshotInfo> listed = backups.list();
    ASSERT_EQ(listed.size(), 4u);
    EXPECT_EQ(listed[0].name, good.name);
    EXPECT_EQ(listed[0].records, 1);
    // Index 0 is the good snapshot. After it come the three bad files by descending date: foreign
    // on the 3rd, cut short on the 2nd, plain text on the 1st.
    for (std::size_t i = 1; i < listed.size(); ++i) {
        EXPECT_FALSE(listed[i].records) << listed[i].name;
        EXPECT_TRUE(listed[i].problem.starts_with("不是有效的台账文件: ")) << listed[i].problem;
    }
    EXPECT_EQ(listed[1].problem, "不是有效的台账文件: 没有 meters 表");
    EXPECT_EQ(listed[3].problem, "不是有效的台账文件: file is not a database");
    // Read-only: the files are byte for byte as before and no journal appeared.
    EXPECT_EQ(readBytes(folder / good.name), bytes);
    EXPECT_EQ(readBytes(folder / "meter-20261203-000000.db"), foreign);
    EXPECT_EQ(filesIn(folder).size(), 4u);
}

TEST_F(Snapshots, takeAppliesRetention) {
    add("A");
    const SnapshotInfo first = backups.take(db);
    const fs::path folder = dir.path / "backups";
    // Thirty older snapshots of November 2026, then one more now.
    for (int i = 0; i < 30; ++i)
        fs::copy_file(folder / first.name, folder / SnapshotName{{2026, 11, 1 + i % 28, i / 28, 0, 0}, 1}.text());
    // The copies were written a moment ago and would be spared for a day. Backdating them lets
    // retention act on their names.
    writtenLongAgo(folder);
    clock += 1;
    backups.take(db);
    const std::vector<std::string> left = listedNames(backups);
    // The 30 newest are the two of December and 28 of November (the November newest among them): the two oldest
    // of November go.
    EXPECT_EQ(left.size(), 30u);
    // The copies with i = 28 and 29 wrap round to days 1 and 2 at hour 1. The oldest two of the 32
    // are therefore 1 November at 00:00 and 01:00, and 2 November 00:00 is the first that stays.
    EXPECT_EQ(std::count(left.begin(), left.end(), SnapshotName{{2026, 11, 1, 0, 0, 0}, 1}.text()), 0);
    EXPECT_EQ(std::count(left.begin(), left.end(), SnapshotName{{2026, 11, 1, 1, 0, 0}, 1}.text()), 0);
    EXPECT_EQ(std::count(left.begin(), left.end(), SnapshotName{{2026, 11, 2, 0, 0, 0}, 1}.text()), 1);
}

TEST_F(Snapshots, retentionSparesSnapshotsWrittenInTheLastDay) {
    add("A");
    const SnapshotInfo first = backups.take(db);
    const fs::path folder = dir.path / "backups";
    // Forty old names whose files were written just now (copied back from elsewhere, say).
    for (int i = 0; i < 40; ++i)
        fs::copy_file(folder / first.name, folder / SnapshotName{{2020, 1 + i / 20, 1 + i % 20, 0, 0, 0}, 1}.text());
    clock += 1;
    backups.take(db);
    // Forty copies, the first snapshot and the new one: nothing goes, although 42 is well beyond
    // thirty and the names are years old.
    EXPECT_EQ(backups.list().size(), 42u);

    // A day later the same files are subject to the rule again.
    writtenLongAgo(folder);
    clock += 2;
    // The folder now holds 43. The older files have lost their protection, and the months of 2020
    // lie outside the twelve, so thirteen go.
    const SnapshotInfo last = backups.take(db);
    const std::vector<std::string> left = listedNames(backups);
    EXPECT_EQ(left.size(), 30u);
    EXPECT_EQ(left.front(), last.name);
}

TEST_F(Snapshots, namesDatedAheadNeverCostTheNewSnapshotsNorTheSafetySnapshot) {
    add("A");
    const SnapshotInfo seed = backups.take(db);
    const fs::path folder = dir.path / "backups";
    // Thirty snapshots taken while the clock was a year ahead; it has been put right since.
    for (int day = 1; day <= 30; ++day)
        fs::copy_file(folder / seed.name, folder / SnapshotName{{2027, 12, day, 9, 0, 0}, 1}.text());
    // The seed only served as content. Without it the folder holds exactly the thirty names dated
    // ahead.
    fs::remove(folder / seed.name);
    writtenLongAgo(folder);

    clock += 60;
    const SnapshotInfo taken = backups.take(db);
    std::vector<std::string> left = listedNames(backups);
    EXPECT_EQ(std::count(left.begin(), left.end(), taken.name), 1);
    // 31 with the new snapshot, less one.
    EXPECT_EQ(left.size(), 30u) << "the earliest of those dated ahead made room";

    add("B");
    clock += 60;
    // The restore first takes its own safety snapshot, so retention runs again with the same names
    // dated ahead still present.
    const RestoreResult result = backups.restore(db, taken.name);
    left = listedNames(backups);
    EXPECT_EQ(std::count(left.begin(), left.end(), result.safetySnapshot), 1);
    EXPECT_EQ(std::count(left.begin(), left.end(), taken.name), 1) << "written minutes ago";
    // B was added after the snapshot was taken, so it is gone again.
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM meters"), 1);
}

TEST_F(Snapshots, startupSnapshotOnlyWhenTheNewestIsADayOld) {
    struct Case {
        const char* what;
        std::time_t newest; // 0: none yet
        std::time_t now;
        bool taken;
    };
    // A snapshot is due once the newest is 24 hours old. A date in the future is tolerated when it
    // is a minute ahead, but at 35 hours ahead it no longer counts as recent, or a clock put back
    // would stop the daily snapshots until that date.
    const Case cases[] = {
        {"no snapshot yet", 0, at(2026, 12, 16, 9), true},
        {"newest 23 hours old", at(2026, 12, 15, 10), at(2026, 12, 16, 9), false},
        {"newest exactly a day old", at(2026, 12, 15, 9), at(2026, 12, 16, 9), true},
        {"newest three days old", at(2026, 12, 13, 9), at(2026, 12, 16, 9), true},
        {"newest dated tomorrow evening (the clock was put back)", at(2026, 12, 17, 20), at(2026, 12, 16, 9), true},
        {"newest a minute ahead", at(2026, 12, 16, 9, 1), at(2026, 12, 16, 9), false},
    };
    add("A");
    for (const Case& c : cases) {
        // Each case starts without a folder, so snapshots of the case before cannot count as the
        // newest.
        fs::remove_all(dir.path / "backups");
        if (c.newest) {
            clock = c.newest;
            backups.take(db);
        }
        clock = c.now;
        const std::size_t before = c.newest ? 1 : 0;
        // nullopt means that nothing failed, whether or not a snapshot was due. The size of the
        // list below tells the two apart.
        EXPECT_EQ(backups.takeIfDue(db), std::nullopt) << c.what;
        EXPECT_EQ(backups.list().size(), before + (c.taken ? 1 : 0)) << c.what;
    }
}

// ---- failures while taking ----

namespace {

// While set, the disk is full for every file inside a folder named "backups".
std::atomic<bool> backupsFull{true};

} // namespace

TEST(SnapshotFailure, fullDiskLeavesNoSnapshotAndTheImportStillRuns) {
    // The callback reads the flag at each call, so the test can fill and empty the disk while the
    // database is open. Files outside the backup folder are not affected, and the ledger itself
    // stays writable.
    test::FaultVfs::install([](std::string_view file) {
        return backupsFull && test::FaultVfs::inFolder(file, "backups") ? SQLITE_FULL : SQLITE_OK;
    });
    TempDir dir;
    // The ledger is opened through the fault layer's URI, after the callback has been installed.
    Database db = initDatabase(test::FaultVfs::uri(dir.path / "meter.db"), kPassword);
    ASSERT_TRUE(addMeter(db, record("A")).ok());
    const Backups backups(dir.path / "backups", [] { return at(2026, 12, 16, 7); });

    try {
        backups.take(db);
        ADD_FAILURE() << "the snapshot should fail";
    } catch (const BackupError& e) {
        EXPECT_STREQ(e.what(), "备份失败: database or disk is full");
    }
    EXPECT_TRUE(filesIn(dir.path / "backups").empty()) << "neither a snapshot nor its temporary stays";

    // Before an import: the failure is reported and the import runs as always.
    EXPECT_EQ(backups.takeAutomatic(db), "自动备份失败: database or disk is full");
    const Answer imported = importMeters(db, {record("A", "改"), record("B")});
    // The pair is records added, then records updated: B is new, and A was already there and gets
    // another name.
    EXPECT_EQ(resultOf(imported), nlohmann::json::array({1, 1}));
    EXPECT_TRUE(backups.list().empty());

    // A restore needs its safety copy first: without it the ledger stays as it is.
    backupsFull = false;
    // Holds A and B. C is added next, so a restore that went through would be visible in the dump.
    const SnapshotInfo old = backups.take(db);
    ASSERT_TRUE(addMeter(db, record("C")).ok());
    backupsFull = true;
    const std::string before = dump(db);
    try {
        backups.restore(db, old.name);
        ADD_FAILURE() << "the restore should be refused";
    } catch (const BackupError& e) {
        EXPECT_STREQ(e.what(), "恢复失败: 无法先备份当前台账: database or disk is full");
    }
    EXPECT_EQ(dump(db), before);

    // The file is checked while the safety copy is written: when both fail, the page hears of the file, and no
    // scratch copy stays. The damage is in an index's page, which only the whole check reads.
    const fs::path folder = dir.path / "backups";
    std::string damaged = readBytes(folder / old.name);
    {
        Database snapshot = Database::open((folder / old.name).string(), OpenMode::ReadOnly);
        // The root page number locates the index in the file. With 4096-byte pages, page 5 covers
        // bytes 16384 to 20479.
        const auto page = static_cast<std::size_t>(
            scalar(snapshot, "SELECT rootpage FROM sqlite_master WHERE name = 'idx_meters_code'"));
        const auto size = static_cast<std::size_t>(scalar(snapshot, "PRAGMA page_size"));
        // Overwrites the whole page in the copy in memory, leaving the good snapshot on disk as it
        // is.
        for (std::size_t i = (page - 1) * size; i < page * size; ++i)
            damaged[i] = static_cast<char>(0xA5);
    }
    writeBytes(folder / "meter-20261201-000000.db", damaged);
    const std::vector<std::string> files = filesIn(folder);
    try {
        backups.restore(db, "meter-20261201-000000.db");
        ADD_FAILURE() << "the restore should be refused";
    } catch (const BackupError& e) {
        // The disk is still full here, so the safety copy fails too. The message must name the
        // chosen file, not the disk.
        EXPECT_TRUE(std::string(e.what()).starts_with("恢复失败: 所选备份不是有效的台账文件: 文件已损坏: "))
            << e.what();
    }
    EXPECT_EQ(dump(db), before);
    EXPECT_EQ(filesIn(folder), files);
    // The flag belongs to the whole test program, so it is cleared before the test ends.
    backupsFull = false;
}

TEST(SnapshotFailure, folderThatCannotBeMadeIsReportedAndTheImportStillRuns) {
    TempDir dir;
    Database db = initDatabase(dir.path / "meter.db", kPassword);
    writeBytes(dir.path / "backups", "a file where the folder should be");
    const Backups backups = Backups::forDatabase(dir.path / "meter.db");
    // The clock argument is left out here, because the folder fails before a name matters.
    const std::optional<std::string> failure = backups.takeAutomatic(db);
    ASSERT_TRUE(failure);
    EXPECT_TRUE(failure->starts_with("自动备份失败: 无法创建备份文件夹: ")) << *failure;
    // The start-up's snapshot meets the same obstacle and also hands back a message instead of
    // throwing.
    EXPECT_TRUE(backups.takeIfDue(db).has_value());
    EXPECT_EQ(resultOf(importMeters(db, {record("A")})), nlohmann::json::array({1, 0}));
    // The file in the way is not deleted or replaced to make room for the folder.
    EXPECT_EQ(readBytes(dir.path / "backups"), "a file where the folder should be");
}

// ---- restore and delete ----

TEST_F(Snapshots, restoreBringsBackTheRowsExactlyWithTheirIds) {
    const std::int64_t a = add("A");
    const std::int64_t b = add("B");
    // Values another tool may have stored: restore brings them back as they were, types included.
    db.exec("INSERT INTO meters (name, type, cycle_days, last_calibration_date, conclusion) "
            "VALUES ('旧表', NULL, '三十', '2024/3/5', '待定')");
    // cycle_days holds the text 三十 although the column is INTEGER, because SQLite keeps text that
    // is no number as it is. The restore must not tidy such values.
    const std::string saved = dump(db);
    const SnapshotInfo snapshot = backups.take(db);

    // One update, one deletion and one addition: the restore has to undo each kind of change.
    ASSERT_TRUE(updateMeter(db, a, record("A", "改过")).ok());
    ASSERT_TRUE(deleteMeter(db, b).ok());
    const std::int64_t c = add("C");
    const std::string changed = dump(db);

    // Ten seconds later, so the safety snapshot gets the name ending in 070112 and is told apart
    // from the chosen one.
    clock += 10;
    const RestoreResult result = backups.restore(db, snapshot.name);
    EXPECT_EQ(result.records, 3);
    EXPECT_EQ(dump(db), saved);
    // The state just before the restore was kept first.
    EXPECT_EQ(result.safetySnapshot, "meter-20261216-070112.db");
    // Compares with the state after the three changes: the safety copy is taken before the first
    // row is replaced.
    EXPECT_EQ(dumpFile(dir.path / "backups" / result.safetySnapshot), changed);
    // Ids stay never reused: the next record comes after the one added before the restore.
    EXPECT_GT(add("D"), c);
    EXPECT_FALSE(db.inTransaction());
}

TEST_F(Snapshots, restoreKeepsTheCurrentPassword) {
    add("A");
    const SnapshotInfo snapshot = backups.take(db);
    // Changed after the snapshot, whose settings still hold the old password. Copying the settings
    // along with the rows would bring the old one back.
    ASSERT_TRUE(resultOf(updatePassword(db, kPassword, "新密码135", kPassword)).get<bool>());
    clock += 1;
    backups.restore(db, snapshot.name);
    EXPECT_TRUE(verifyPassword(db, "新密码135", kPassword));
    EXPECT_FALSE(verifyPassword(db, kPassword, kPassword));
}

TEST_F(Snapshots, restoreRefusesAFileThatIsNotALedgerAndChangesNothing) {
    add("A");
    const SnapshotInfo good = backups.take(db);
    const fs::path folder = dir.path / "backups";
    const std::string bytes = readBytes(folder / good.name);
    // Makes a new file from SQL alone, so that it contains nothing of the ledger's schema.
    const auto withSql = [&](const char* name, const char* sql) {
        sqlite3* other = nullptr;
        sqlite3_open((folder / name).string().c_str(), &other);
        sqlite3_exec(other, sql, nullptr, nullptr, nullptr);
        sqlite3_close(other);
    };
    writeBytes(folder / "meter-20261201-000000.db", "plain text, not a database");
    // Cut off in the middle: the tail of a last page that holds nothing would read as zeroes and pass.
    writeBytes(folder / "meter-20261202-000000.db", bytes.substr(0, bytes.size() / 2 + 100));
    withSql("meter-20261203-000000.db", "CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
    withSql("meter-20261204-000000.db", "CREATE TABLE meters (id INTEGER PRIMARY KEY, name TEXT, code TEXT)");
    // A valid header and schema over damaged pages.
    std::string damaged = bytes;
    // Starts behind the first two 4096-byte pages and spoils every seventh byte, so the file still
    // opens and the damage is met only when later pages are read.
    for (std::size_t i = 4096 * 2; i < damaged.size(); i += 7)
        damaged[i] = static_cast<char>(0xA5);
    writeBytes(folder / "meter-20261205-000000.db", damaged);

    struct Case {
        const char* name;
        const char* reason; // after "恢复失败: 所选备份不是有效的台账文件: "; empty: any
    };
    const Case cases[] = {
        {"meter-20261201-000000.db", "file is not a database"},
        {"meter-20261202-000000.db", ""},
        {"meter-20261203-000000.db", "没有 meters 表"},
        {"meter-20261204-000000.db", "meters 表缺少字段 type"},
        {"meter-20261205-000000.db", ""},
    };
    const std::string before = dump(db);
    // Listed after the bad files were made, so anything additional later comes from the restore
    // itself.
    const std::vector<std::string> files = filesIn(folder);
    for (const Case& c : cases) {
        const std::string error = errorOf([&] { backups.restore(db, c.name); });
        const std::string prefix = "恢复失败: 所选备份不是有效的台账文件: ";
        EXPECT_TRUE(error.starts_with(prefix)) << c.name << ": " << error;
        // An empty reason stands for engine wording that is not fixed here. In that case the
        // prefix alone is checked.
        if (*c.reason) {
            EXPECT_EQ(error, prefix + c.reason) << c.name;
        }
        EXPECT_EQ(dump(db), before) << c.name;
        EXPECT_EQ(filesIn(folder), files) << c.name << ": no safety snapshot for a refused restore";
        EXPECT_FALSE(db.inTransaction());
    }
}

TEST_F(Snapshots, namesFromThePageMustBeListedSnapshots) {
    add("A");
    const SnapshotInfo good = backups.take(db);
    // A decoy with a valid snapshot name, one level above the folder. A name whose "../" was
    // followed would find it.
    writeBytes(dir.path / "meter-20261216-070102.db", "outside the folder");
    const std::string before = dump(db);
    const char* names[] = {"../meter.db",
                           "../meter-20261216-070102.db",
                           "/etc/passwd",
                           "meter-20261216-070102.db/../../meter.db",
                           "./meter-20261216-070102.db",
                           "meter-20261216-070102.db\n",
                           "meter-20261216-070103.db", // well formed, but there is no such snapshot
                           "METER-20261216-070102.DB",
                           ""};
    for (const char* name : names) {
        // Malformed names and a well-formed name without a file get the same answer, for restoring
        // and for deleting.
        EXPECT_EQ(errorOf([&] { backups.restore(db, name); }), "恢复失败: 备份不存在") << name;
        EXPECT_EQ(errorOf([&] { backups.remove(name); }), "删除备份失败: 备份不存在") << name;
    }
    EXPECT_EQ(dump(db), before);
    // Neither the real snapshot nor the two files outside the folder may be lost to the attempts
    // above.
    EXPECT_EQ(listedNames(backups), std::vector<std::string>{good.name});
    EXPECT_TRUE(fs::exists(dir.path / "meter.db"));
    EXPECT_TRUE(fs::exists(dir.path / "meter-20261216-070102.db"));
}

TEST_F(Snapshots, removeDeletesOnlyTheNamedSnapshot) {
    add("A");
    const SnapshotInfo first = backups.take(db);
    // Taken in the same second, so its name differs from the first only by the suffix. Removing
    // the first must not match it.
    const SnapshotInfo second = backups.take(db);
    backups.remove(first.name);
    EXPECT_EQ(listedNames(backups), std::vector<std::string>{second.name});
    EXPECT_EQ(errorOf([&] { backups.remove(first.name); }), "删除备份失败: 备份不存在");
}

TEST_F(Snapshots, restoringTheOldestKeptSnapshotSurvivesItsOwnSafetySnapshot) {
    // Thirty snapshots of one day: the safety snapshot makes thirty-one, and retention would take the chosen one.
    add("A");
    std::vector<std::string> taken;
    for (int i = 0; i < 30; ++i) {
        clock = at(2026, 12, 16, 7, 0, i);
        taken.push_back(backups.take(db).name);
        // Only the oldest snapshot holds a single record. The count of 1 after the restore proves
        // that this one was read and not a later one.
        if (i == 0) add("B");
    }
    // Takes away the protection of recent files, so the safety snapshot really puts the oldest one
    // up for deletion.
    writtenLongAgo(dir.path / "backups");
    clock = at(2026, 12, 16, 8);
    const RestoreResult result = backups.restore(db, taken.front());
    EXPECT_EQ(result.records, 1);
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM meters"), 1);
    // Thirty and the safety snapshot make 31, so retention did run and removed one.
    EXPECT_EQ(backups.list().size(), 30u);
}

TEST_F(Snapshots, restoreThatFailsHalfwayLeavesTheLedgerAsItWas) {
    add("A");
    add("B");
    const fs::path folder = dir.path / "backups";
    fs::create_directories(folder);
    {
        // Every column is there, but the second row cannot go into the ledger (its name is NULL).
        sqlite3* other = nullptr;
        sqlite3_open((folder / "meter-20261201-000000.db").string().c_str(), &other);
        // The columns have no constraints here, so the file accepts a NULL name that the ledger
        // refuses. Row 7 is valid and comes first, so the failure can strike after a row has been
        // copied.
        sqlite3_exec(other,
                     "CREATE TABLE meters (id INTEGER PRIMARY KEY, name, type, model, code, precision_val, "
                     "specification, department, location, cycle_days, last_calibration_date, "
                     "next_calibration_date, result, conclusion);"
                     "INSERT INTO meters (id, name) VALUES (7, 'ok');"
                     "INSERT INTO meters (id, name) VALUES (8, NULL);",
                     nullptr, nullptr, nullptr);
        sqlite3_close(other);
    }
    const std::string before = dump(db);
    EXPECT_EQ(errorOf([&] { backups.restore(db, "meter-20261201-000000.db"); }),
              "恢复失败: NOT NULL constraint failed: meters.name");
    // Row 7 must be gone again and A and B back, which needs the replacement to be one
    // transaction.
    EXPECT_EQ(dump(db), before);
    EXPECT_FALSE(db.inTransaction());
    // The two are the file made above and the safety snapshot.
    EXPECT_EQ(backups.list().size(), 2u) << "the safety snapshot stays";
}

TEST_F(Snapshots, restoreRefusesASnapshotFromANewerVersionAndChangesNothing) {
    add("A");
    add("B");
    const SnapshotInfo good = backups.take(db);
    const fs::path folder = dir.path / "backups";
    struct Case {
        const char* name;
        const char* change; // run on a copy of a good snapshot
        std::string expected;
    };
    // An unknown column or table is enough for a refusal, even with an unchanged version number.
    // Restoring such a file would silently drop data this program cannot hold.
    const Case cases[] = {
        {"meter-20261201-000000.db", "PRAGMA user_version = 99",
         "恢复失败: 所选备份来自较新版本的程序: 文件版本 99，本程序只认识到版本 " + std::to_string(kSchemaVersion)},
        {"meter-20261202-000000.db", "ALTER TABLE meters ADD COLUMN owner TEXT DEFAULT '质检部'",
         "恢复失败: 所选备份来自较新版本的程序: meters 表含有本程序不认识的列 owner"},
        {"meter-20261203-000000.db", "CREATE TABLE instrument_states (meter_id INTEGER, state TEXT)",
         "恢复失败: 所选备份来自较新版本的程序: 含有本程序不认识的表 instrument_states"},
        {"meter-20261207-000000.db", "ALTER TABLE calibrations ADD COLUMN signer TEXT",
         "恢复失败: 所选备份来自较新版本的程序: calibrations 表含有本程序不认识的列 signer"},
        // The version mark is the reason, even where the newer layout also lacks a column this version needs.
        {"meter-20261204-000000.db", "PRAGMA user_version = 99; ALTER TABLE meters DROP COLUMN result",
         "恢复失败: 所选备份来自较新版本的程序: 文件版本 99，本程序只认识到版本 " + std::to_string(kSchemaVersion)},
    };
    for (const Case& c : cases) {
        fs::copy_file(folder / good.name, folder / c.name);
        // The changes are made before the folder is listed, so they do not count as traces of a
        // restore.
        runSql(folder / c.name, c.change);
    }
    const std::string before = dump(db);
    const std::vector<std::string> files = filesIn(folder);
    for (const Case& c : cases) {
        EXPECT_EQ(errorOf([&] { backups.restore(db, c.name); }), c.expected) << c.name;
        EXPECT_EQ(dump(db), before) << c.name;
        EXPECT_EQ(filesIn(folder), files) << c.name << ": no safety snapshot for a refused restore";
        EXPECT_FALSE(db.inTransaction());
    }
    // The engine's own tables are no sign of a newer version.
    fs::copy_file(folder / good.name, folder / "meter-20261205-000000.db");
    // ANALYZE adds a statistics table of SQLite's own, whose name begins with sqlite_. The check
    // for unknown tables has to pass over it.
    runSql(folder / "meter-20261205-000000.db", "ANALYZE");
    clock += 1;
    EXPECT_EQ(backups.restore(db, "meter-20261205-000000.db").records, 2);
}

// Whatever the snapshot's file holds beside its rows, the ledger keeps its own log whole, its password and its schema,
// and every connection to it sees the restored rows.
TEST_F(Snapshots, restoreKeepsTheWholeLogAndTheLedgersOwnSchemaWhateverTheSnapshotHolds) {
    add("A");
    // Holds A alone. B and the new password come later, so each restore must drop the one and keep
    // the other.
    const SnapshotInfo good = backups.take(db);
    add("B");
    ASSERT_TRUE(resultOf(updatePassword(db, kPassword, "新密码135", kPassword)).get<bool>());
    const fs::path folder = dir.path / "backups";
    struct Case {
        const char* name;
        const char* change; // run on a copy of the good snapshot
    };
    // If the snapshot's schema were carried over, the trigger would empty settings as rows go in,
    // and the index on name would replace the one on code. The dropped and the falsified log show
    // that the ledger's log does not depend on the snapshot's.
    const Case cases[] = {
        {"meter-20261201-000000.db", ""},
        {"meter-20261202-000000.db", "DROP TABLE change_log; DROP TABLE meter_states; PRAGMA user_version = 1"},
        // Its log is not the beginning of the ledger's any more.
        {"meter-20261203-000000.db", "UPDATE change_log SET detail = 'x', hash = 'y'"},
        {"meter-20261204-000000.db", "CREATE TRIGGER wipe AFTER INSERT ON meters BEGIN DELETE FROM settings; END;"
                                     "CREATE VIEW names AS SELECT name FROM meters"},
        {"meter-20261205-000000.db", "DROP INDEX idx_meters_code; CREATE INDEX idx_meters_code ON meters(name)"},
        // As the version before the log's index by spans wrote it.
        {"meter-20261206-000000.db", "DROP INDEX idx_change_log_span_code; CREATE INDEX idx_change_log_code ON "
                                     "change_log(code); PRAGMA user_version = 3"},
    };
    for (const Case& c : cases) {
        fs::copy_file(folder / good.name, folder / c.name);
        runSql(folder / c.name, c.change);
    }
    // Opened once, before the first restore. It has to see the new rows through the same file,
    // which it would not if the ledger's file were swapped for another.
    Database reader = Database::open(dbPath.string(), OpenMode::ReadOnly);
    std::int64_t logRows = 3; // two records added and the password
    for (const Case& c : cases) {
        clock += 1;
        const std::vector<std::string> before = filesIn(folder);
        EXPECT_EQ(backups.restore(db, c.name).records, 1) << c.name;
        // Each restore adds one row to the log, so the first round expects 4 rows and the last 9.
        logRows += 1;
        EXPECT_EQ(scalar(reader, "SELECT COUNT(*) FROM meters"), 1) << c.name;
        EXPECT_EQ(resultOf(verifyChangeLog(db)), (nlohmann::json{{"ok", true}, {"rows", logRows}})) << c.name;
        // Subtracting the three rows from before leaves the number of restores so far: 1 in the
        // first round.
        EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM change_log WHERE action = '恢复备份'"), logRows - 3) << c.name;
        EXPECT_TRUE(verifyPassword(db, "新密码135", kPassword)) << c.name;
        EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM sqlite_master WHERE type IN ('trigger', 'view')"), 0) << c.name;
        // The pattern wants the definition to end in (code), so the snapshot's index of the same
        // name on the name column would not match.
        EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_meters_code' AND "
                             "sql LIKE '%(code)'"),
                  1)
            << c.name;
        EXPECT_EQ(schemaVersion(db), kSchemaVersion) << c.name;
        // The log's index as this version makes it, and no other.
        EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM sqlite_master WHERE tbl_name = 'change_log' AND type = 'index'"), 1)
            << c.name;
        EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_change_log_span_code'"), 1)
            << c.name;
        EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM meter_states"), 0) << c.name;
        // Only the safety snapshot is new: nothing the restore built is left beside it.
        EXPECT_EQ(filesIn(folder).size(), before.size() + 1) << c.name;
        EXPECT_FALSE(db.inTransaction());
    }
    // A had id 1 and B id 2. B is gone after the restores, but its id must not be given out again.
    EXPECT_GT(add("C"), 2);
}

TEST_F(Snapshots, restoreRefusesASnapshotWhoseIdsAreUsedUp) {
    add("A");
    const SnapshotInfo good = backups.take(db);
    const fs::path folder = dir.path / "backups";
    fs::copy_file(folder / good.name, folder / "meter-20261201-000000.db");
    // 9223372036854775807 is the largest 64-bit signed integer and SQLite's highest row id. With
    // AUTOINCREMENT no further row can be added after it.
    runSql(folder / "meter-20261201-000000.db", "UPDATE meters SET id = 9223372036854775807");
    fs::copy_file(folder / good.name, folder / "meter-20261202-000000.db");
    runSql(folder / "meter-20261202-000000.db", "UPDATE meters SET id = 9223372036854775806");

    const std::string before = dump(db);
    const std::vector<std::string> files = filesIn(folder);
    EXPECT_EQ(errorOf([&] { backups.restore(db, "meter-20261201-000000.db"); }),
              "恢复失败: 所选备份中的记录编号已用到最大值 9223372036854775807，恢复后将无法再添加记录");
    EXPECT_EQ(dump(db), before);
    // The refusal comes before the safety snapshot, so the folder is as it was.
    EXPECT_EQ(filesIn(folder), files);

    // One id short of the end restores as it is, ids unchanged; the one id left is used, then adding says why not.
    clock += 1;
    EXPECT_EQ(backups.restore(db, "meter-20261202-000000.db").records, 1);
    EXPECT_EQ(scalar(db, "SELECT MAX(id) FROM meters"), 9223372036854775806);
    // AUTOINCREMENT gives the highest id so far plus one, which here is exactly the maximum. The
    // next addition has no id left and must say so in its message.
    EXPECT_EQ(add("B"), 9223372036854775807);
    EXPECT_EQ(addMeter(db, record("C")).message(),
              "新增失败: 记录编号已用到最大值 9223372036854775807，无法再添加记录");
}
