/*
 * Exercises the life of certificate files: attaching them to a calibration, saving them back,
 * refusing bad requests and clearing files that nothing lists. Content lives in a "certificates"
 * folder beside the database, under its SHA-256 as file name, while the ledger holds one entry per
 * attachment. A file may therefore go only when neither the ledger nor a snapshot lists its hash,
 * and the later tests walk through those cases. Each test works in a temporary folder of its own,
 * most of them through a fixture with one meter and one calibration.
 */
#include "core/calibration/Certificates.h"

#include "../AnswerResult.h"
#include "../SampleMeter.h"
#include "../TempDir.h"
#include "core/Commands.h"
#include "core/Startup.h"
#include "core/backup/Backup.h"
#include "core/calibration/Calibrations.h"
#include "core/calibration/CertificateStore.h"
#include "core/ledger/Ledger.h"
#include "core/platform/Platform.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

using namespace orvessa;
namespace fs = std::filesystem;

namespace {

constexpr const char* kPassword = "246810";

std::string bytesOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void writeFile(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Counts only names of 64 characters, the length of a SHA-256 in hex, so a temporary file with a
// shorter or longer name is not counted. With the error code a missing folder yields the end
// iterator, and the result is 0 instead of an exception.
std::size_t storedFiles(const fs::path& folder) {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec))
        n += entry.path().filename().string().size() == 64 ? 1 : 0;
    return n;
}

// Member order matters: dir must exist before state opens the database in it and before store is
// derived from it. Destruction runs in reverse, so state is gone before dir.
struct App {
    TempDir dir;
    DbState state{initDatabase(dir.path / "meter.db", kPassword)};
    fs::path store = dir.path / "certificates";
    std::int64_t calibrationId = 0;

    App() {
        // This is the first meter in a new database, and tests that call listCalibrations with 1
        // rely on it having that id.
        const std::int64_t meterId = resultOf(addMeter(state.db, test::record("P-1"))).get<std::int64_t>();
        CalibrationInput in;
        in.date = "2026-01-05";
        in.kind = "校准";
        in.conclusion = "合格";
        calibrationId = resultOf(addCalibration(state.db, meterId, in, "2026-12-17", "t")).get<std::int64_t>();
    }
    // Uses EXPECT because ASSERT can't be used in a function that returns a value. After a refusal
    // the caller gets a null json, so reading an id from it fails as well.
    nlohmann::json attach(const fs::path& file) {
        const Answer a = attachCertificate(state, calibrationId, file, nullptr);
        EXPECT_TRUE(a.ok()) << a.message();
        return a.ok() ? resultOf(a) : nlohmann::json();
    }
};

} // namespace

TEST(Certificates, aFileIsStoredOnceByItsContentAndSavedBackExactly) {
    App app;
    std::string pdf = "%PDF-1.7\n";
    // 7 and 256 share no factor, so each run of 256 steps visits every byte value once: i = 37
    // gives 259 % 256 = 3. With the 9 bytes of the header line the file has 300009 bytes.
    for (int i = 0; i < 300000; ++i)
        pdf += static_cast<char>(i * 7 % 256); // over one read chunk, every byte value
    const fs::path named = app.dir.path / platform::pathFromUtf8("证书 A.pdf");
    writeFile(named, pdf);
    writeFile(app.dir.path / "copy.pdf", pdf);

    const nlohmann::json first = app.attach(named);
    EXPECT_EQ(first["name"], "证书 A.pdf");
    EXPECT_EQ(first["size"], pdf.size());
    const nlohmann::json second = app.attach(app.dir.path / "copy.pdf");
    // Two attachments keep separate entries with their own names, although they share one stored
    // file.
    EXPECT_NE(first["id"], second["id"]);
    EXPECT_EQ(storedFiles(app.store), 1U); // the same content twice is one file
    // The inner hash gives the name to look for in the store, and the outer one hashes what is
    // found there. They agree only if the file exists under its hash and holds the same bytes.
    EXPECT_EQ(sha256OfFile(app.store / sha256OfFile(app.dir.path / "copy.pdf")),
              sha256OfFile(app.dir.path / "copy.pdf"));

    const fs::path saved = app.dir.path / "out" / "saved.pdf";
    fs::create_directories(saved.parent_path());
    ASSERT_TRUE(saveCertificate(app.state, first["id"].get<std::int64_t>(), saved).ok());
    EXPECT_EQ(bytesOf(saved), pdf);

    // The second entry is used on purpose: the copy must carry the name of that entry, copy.pdf,
    // and not the name under which the shared content first came in.
    const Answer copy = certificateCopy(app.state, second["id"].get<std::int64_t>());
    ASSERT_TRUE(copy.ok()) << copy.message();
    const fs::path opened = resultOf(copy).get<std::string>();
    EXPECT_EQ(opened.filename(), "copy.pdf");
    EXPECT_EQ(bytesOf(opened), pdf);
    EXPECT_EQ(fs::status(opened).permissions() & fs::perms::owner_write, fs::perms::none);
    // The copy is read-only, and Windows refuses to delete such a file, so the write permission is
    // given back before its folder is removed.
    fs::permissions(opened, fs::perms::owner_write, fs::perm_options::add);
    fs::remove_all(opened.parent_path());

    const nlohmann::json list = resultOf(listCalibrations(app.state.db, 1));
    ASSERT_EQ(list[0]["files"].size(), 2U);
    EXPECT_EQ(list[0]["files"][0]["name"], "证书 A.pdf");
}

TEST(Certificates, refusalsNameTheirReasonAndLeaveNothing) {
    App app;
    // One byte over the limit is the smallest size that must be refused.
    writeFile(app.dir.path / "big.pdf", std::string(static_cast<std::size_t>(kMaxCertificateBytes) + 1, 'x'));
    writeFile(app.dir.path / "ok.pdf", "ok");
    struct Case {
        const char* what;
        std::int64_t calibrationId;
        fs::path file;
        std::string message;
    };
    const Case cases[] = {
        {"over 50 MB", app.calibrationId, app.dir.path / "big.pdf", "附加证书失败: 证书文件超过 50 MB"},
        {"missing", app.calibrationId, app.dir.path / "none.pdf",
         "附加证书失败: 读取文件失败: " + (app.dir.path / "none.pdf").string() + " 无法打开"},
        {"a folder", app.calibrationId, app.dir.path, "附加证书失败: 读取文件失败: 这是一个文件夹"},
        {"no such record", 999, app.dir.path / "ok.pdf", "未找到该记录"},
    };
    // All cases run even if one fails, and the label tells which one did.
    for (const Case& c : cases)
        EXPECT_EQ(attachCertificate(app.state, c.calibrationId, c.file, nullptr).message(), c.message) << c.what;
    // Stricter than storedFiles: an entry of any name would count here. The iterator has no error
    // code, so it throws if the store folder doesn't exist.
    EXPECT_EQ(std::distance(fs::directory_iterator(app.store), fs::directory_iterator()), 0); // no temporary left
    EXPECT_EQ(removeCertificate(app.state.db, 42).message(), "未找到该记录");
    EXPECT_EQ(saveCertificate(app.state, 42, app.dir.path / "x.pdf").message(), "未找到该记录");
    EXPECT_EQ(certificateCopy(app.state, 42).message(), "未找到该记录");
}

TEST(Certificates, aStoredFileStaysWhileASnapshotListsItAndGoesAfter) {
    App app;
    writeFile(app.dir.path / "a.pdf", "certificate A");
    const std::int64_t fileId = app.attach(app.dir.path / "a.pdf")["id"].get<std::int64_t>();
    const std::string hash = sha256OfFile(app.dir.path / "a.pdf");
    std::time_t clock = 1'800'000'000;
    // The clock is captured by reference, so changing the variable later changes the time that
    // backups sees.
    const Backups backups(app.dir.path / "backups", [&] { return clock; });
    const SnapshotInfo withFile = backups.take(app.state.db);

    ASSERT_TRUE(removeCertificate(app.state.db, fileId).ok());
    // Moves the time on by a minute, so the two snapshots don't share one moment. The second is
    // taken after the removal and no longer lists the file.
    clock += 60;
    backups.take(app.state.db);
    EXPECT_TRUE(fs::exists(app.store / hash)); // the first snapshot still lists it

    // Restoring that snapshot brings the entry back, and its file is there.
    backups.restore(app.state.db, withFile.name);
    // The entry's id is read anew from the restored ledger instead of reusing fileId.
    const nlohmann::json list = resultOf(listCalibrations(app.state.db, 1));
    ASSERT_EQ(list[0]["files"].size(), 1U);
    const fs::path saved = app.dir.path / "restored.pdf";
    ASSERT_TRUE(saveCertificate(app.state, list[0]["files"][0]["id"].get<std::int64_t>(), saved).ok());
    EXPECT_EQ(bytesOf(saved), "certificate A");

    // Once neither the ledger nor any snapshot lists it, it goes.
    ASSERT_TRUE(deleteCalibration(app.state.db, app.calibrationId).ok());
    // Removes whatever is listed instead of two known names, because a single snapshot left over
    // could still hold the file.
    for (const SnapshotInfo& s : backups.list())
        backups.remove(s.name);
    backups.removeUnreferencedCertificates(app.state.db);
    EXPECT_FALSE(fs::exists(app.store / hash));
}

TEST(Certificates, anUnreadableSnapshotKeepsEveryFile) {
    App app;
    writeFile(app.dir.path / "a.pdf", "A");
    app.attach(app.dir.path / "a.pdf");
    // From here the ledger doesn't list the file any more, so only the snapshot written below can
    // keep it in the store.
    ASSERT_TRUE(deleteCalibration(app.state.db, app.calibrationId).ok());
    fs::create_directories(app.dir.path / "backups");
    // The name has the form of a snapshot, but 4096 letters G are no database. What such a
    // snapshot lists can't be known, so no file may be taken for unlisted.
    writeFile(app.dir.path / "backups" / "meter-20260101-000000.db", std::string(4096, 'G'));
    const Backups backups(app.dir.path / "backups");
    backups.removeUnreferencedCertificates(app.state.db);
    EXPECT_EQ(storedFiles(app.store), 1U);
}

TEST(Certificates, theShellWritesOnlyWhereTheLedgerLetsIt) {
    App app;
    writeFile(app.dir.path / "a.pdf", "A");
    const std::int64_t fileId = app.attach(app.dir.path / "a.pdf")["id"].get<std::int64_t>();
    const CommandTable commands(app.state, AppSettings{kPassword, "1.0.0", "localhost"});
    // Two targets the ledger owns: its database and the very stored file that the command would
    // read from.
    const fs::path own[] = {app.dir.path / "meter.db", app.store / sha256OfFile(app.dir.path / "a.pdf")};
    for (const fs::path& target : own) {
        const Answer a = commands.call("save_certificate", {{"fileId", fileId}, {"path", target.string()}});
        EXPECT_EQ(a.message(), "写入文件被拒绝: 不能覆盖台账的数据库、锁文件或备份: " + target.string());
    }
    // A refusal must come before the target is opened for writing, since opening alone could
    // already have emptied it.
    EXPECT_EQ(bytesOf(app.store / sha256OfFile(app.dir.path / "a.pdf")), "A");
}

TEST(Certificates, aStartClearsFilesNoOneListsAndKeepsTheRest) {
    TempDir dir;
    const fs::path store = dir.path / "certificates";
    writeFile(dir.path / "a.pdf", "listed");
    const std::string listed = sha256OfFile(dir.path / "a.pdf");
    {
        // The block closes this first connection before the store is filled and the database is
        // started again. Size 6 is the length of "listed".
        Database db = initDatabase(dir.path / "meter.db", kPassword);
        db.exec(("INSERT INTO certificate_files (calibration_id, name, size, sha256) VALUES (1, 'a.pdf', 6, '" +
                 listed + "')")
                    .c_str());
    }
    // A file the ledger lists, and one left behind by nothing the ledger knows.
    const std::string stray(64, 'a');
    // The stray name also has 64 hex digits, so it looks like a stored file and differs only in
    // that no entry lists it.
    fs::create_directories(store);
    writeFile(store / listed, "listed");
    writeFile(store / stray, "no one lists this");
    // This second start does the clearing; the returned connection isn't needed and closes at
    // once.
    initDatabase(dir.path / "meter.db", kPassword);
    EXPECT_TRUE(fs::exists(store / listed));
    EXPECT_FALSE(fs::exists(store / stray));
}
