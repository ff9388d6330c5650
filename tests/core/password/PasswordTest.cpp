/*
 * Checks how passwords are hashed, compared and kept in the settings table. The first tests work
 * on strings: makeStoredForm builds an argon2id text, isStoredForm decides whether a value is a
 * usable hash, and checkPassword verifies against such a hash or compares plain text. The
 * PasswordStore tests run verifyPassword and updatePassword on a database file, where the initial
 * password stands in when no row can be read as text. An update answers true or false for the old
 * password and reports a failure when the write fails.
 */
#include "core/password/Password.h"
#include "AnswerResult.h"

#include "core/db/Database.h"

#include <argon2.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using orvessa::checkPassword;
using orvessa::Database;
using orvessa::isStoredForm;
using orvessa::makeStoredForm;
using orvessa::updatePassword;
using orvessa::verifyPassword;

// Handed to verifyPassword and updatePassword as the password that counts while the table yields
// no readable one.
constexpr const char* kInitial = "135790";

// Hashes made outside this code, by the argon2 command-line tool (the first is the example of the reference
// implementation's documentation).
const struct {
    const char* password;
    const char* stored;
} kForeignHashes[] = {
    {"password", "$argon2i$v=19$m=65536,t=2,p=4$c29tZXNhbHQ$RdescudvJCsgt3ub+b+dWRWJTmaaJObG"},
    {"correct horse battery staple",
     "$argon2id$v=19$m=19456,t=2,p=1$b3J2ZXNzYS1maXh0dXJlLXNhbHQ$5E5NOlDbRVT3fJLiqKeKO50HA74bU6vnxTrR4zeV4x0"},
    {"correct horse battery staple",
     "$argon2id$v=19$m=65536,t=3,p=4$YW5vdGhlci1zYWx0LTEyMzQ$V1Q7mNqOdYw9QCLP0pFQZL1C7Epbf7nqKQDIHUwLFqA"},
    {"246810", "$argon2d$v=19$m=4096,t=1,p=2$c2FsdHNhbHRzYWx0$FnJyEY5KxlhbUDrTMQgX2JUw4uFkFhSRIsG8f3Gjd7Y"},
    {"密码 with spaces ",
     "$argon2i$v=16$m=8192,t=4,p=1$MDEyMzQ1Njc4OWFiY2RlZg$b+A79wzM5B5eUiGkbRzO6zXMzny3JzlhsWNqmf/fJNI"},
    // The same hash without its version field, which then means version 16.
    {"密码 with spaces ", "$argon2i$m=8192,t=4,p=1$MDEyMzQ1Njc4OWFiY2RlZg$b+A79wzM5B5eUiGkbRzO6zXMzny3JzlhsWNqmf/fJNI"},
};

TEST(PasswordStoredForm, freshSaltEveryTime) {
    // Both calls get the same password, so a difference between the results comes from the salt.
    const std::string first = makeStoredForm("s3cret!");
    const std::string second = makeStoredForm("s3cret!");
    EXPECT_NE(first, second);
    for (const auto& stored : {first, second}) {
        // This prefix pins the cost of new hashes: 19456 KiB of memory, two passes and one lane.
        EXPECT_EQ(stored.rfind("$argon2id$v=19$m=19456,t=2,p=1$", 0), 0u) << stored;
        EXPECT_TRUE(isStoredForm(stored));
        EXPECT_TRUE(checkPassword("s3cret!", stored, true));
        EXPECT_FALSE(checkPassword("s3cret", stored, true));
        EXPECT_FALSE(checkPassword("s3cret! ", stored, true));
        // The stored form never holds the password itself.
        EXPECT_EQ(stored.find("s3cret"), std::string::npos);
    }
    // 16-byte salt: 22 symbols without padding; 32-byte hash: 43 symbols.
    const std::size_t saltAt = std::string("$argon2id$v=19$m=19456,t=2,p=1$").size();
    // The salt runs from the end of the fixed prefix to the next '$'. Its 128 bits need 22 symbols
    // of six bits, the last one partly used; the 256 bits of the hash need 43.
    const std::string salt = first.substr(saltAt, first.find('$', saltAt) - saltAt);
    EXPECT_EQ(salt.size(), 22u);
    EXPECT_EQ(first.size() - first.rfind('$') - 1, 43u);
}

TEST(PasswordStoredForm, emptyAndUnusualPasswords) {
    // The explicit length in std::string("a\0b", 3) keeps the NUL and the byte after it.
    // "$argon2id$" looks like the start of a stored hash but has to work as a typed password like
    // the others.
    for (const std::string& password : {std::string(), std::string("中文密码"), std::string("a\0b", 3),
                                        std::string("$argon2id$"), std::string(500, 'x')}) {
        const std::string stored = makeStoredForm(password);
        EXPECT_TRUE(checkPassword(password, stored, true));
        EXPECT_FALSE(checkPassword(password + "x", stored, true));
    }
    // If the password were cut at its first NUL, "a" would match the hash of "a\0b".
    EXPECT_FALSE(checkPassword(std::string("a", 1), makeStoredForm(std::string("a\0b", 3)), true));
}

TEST(PasswordStoredForm, foreignHashesVerify) {
    // These hashes differ in type, version, memory, passes, lanes and salt length, so verification
    // has to take the parameters from the stored text instead of assuming those used for new
    // hashes.
    for (const auto& h : kForeignHashes) {
        EXPECT_TRUE(isStoredForm(h.stored)) << h.stored;
        EXPECT_TRUE(checkPassword(h.password, h.stored, true)) << h.stored;
        EXPECT_FALSE(checkPassword(std::string(h.password) + "1", h.stored, true)) << h.stored;
        // Once a value is recognised as a hash, typing the stored text itself must not count as
        // the password.
        EXPECT_FALSE(checkPassword(h.stored, h.stored, true)) << h.stored;
    }
}

TEST(PasswordStoredForm, libraryHashesOfOtherParametersVerify) {
    const struct {
        argon2_type type;
        // Passes, memory in KiB and lanes, in the order the argon2 functions take them. The row
        // with 8 KiB and a 4-byte hash sits at the library's lower limits, as Argon2 needs 8 KiB
        // per lane.
        std::uint32_t t, m, p;
        std::size_t saltBytes, hashBytes;
    } cases[] = {
        {Argon2_id, 1, 47104, 1, 16, 32}, {Argon2_id, 5, 7168, 1, 16, 32}, {Argon2_id, 3, 65536, 4, 16, 32},
        {Argon2_i, 3, 4096, 1, 8, 16},    {Argon2_d, 2, 1024, 8, 32, 64},  {Argon2_id, 1, 8, 1, 64, 4},
    };
    std::mt19937 rng(1);
    for (const auto& c : cases) {
        std::vector<unsigned char> salt(c.saltBytes);
        for (auto& b : salt)
            b = static_cast<unsigned char>(rng());
        const std::string password = "pw-" + std::to_string(c.m);
        // argon2_encodedlen counts the terminating NUL, so the buffer starts out with room for it.
        std::string encoded(argon2_encodedlen(c.t, c.m, c.p, c.saltBytes, c.hashBytes, c.type), '\0');
        // The null pointer stands where the raw hash would go; just the encoded text is wanted.
        ASSERT_EQ(argon2_hash(c.t, c.m, c.p, password.data(), password.size(), salt.data(), salt.size(), nullptr,
                              c.hashBytes, encoded.data(), encoded.size(), c.type, ARGON2_VERSION_13),
                  ARGON2_OK);
        // The library writes a C string. Without this cut the NUL would stay in the std::string
        // and become part of the stored value.
        encoded.resize(encoded.find('\0'));
        EXPECT_TRUE(checkPassword(password, encoded, true)) << encoded;
        EXPECT_FALSE(checkPassword(password + " ", encoded, true)) << encoded;
    }
}

TEST(PasswordStoredForm, plainValueIsComparedExactly) {
    const struct {
        const char* typed;
        bool expected;
    } cases[] = {
        {"OldPass1", true}, {"OldPass1 ", false}, {" OldPass1", false}, {"oldpass1", false},
        {"OldPass", false}, {"", false},          {"OldPass12", false},
    };
    for (const auto& c : cases) {
        // A stored value that isn't a recognised hash is compared byte for byte, with case and
        // spaces counting, whichever way the last argument is set.
        EXPECT_EQ(checkPassword(c.typed, "OldPass1", true), c.expected) << c.typed;
        EXPECT_EQ(checkPassword(c.typed, "OldPass1", false), c.expected) << c.typed;
    }
    EXPECT_TRUE(checkPassword("", "", true));
}

TEST(PasswordStoredForm, initialPasswordIsNeverHashed) {
    // A current password that did not come from the row is plain, whatever it looks like.
    const char* stored = kForeignHashes[0].stored;
    // With false as the last argument the value is taken as plain text even though it is a valid
    // hash. The password behind the hash then fails, and the text itself matches.
    EXPECT_FALSE(checkPassword("password", stored, false));
    EXPECT_TRUE(checkPassword(stored, stored, false));
}

TEST(PasswordStoredForm, malformedOrUnboundedHashesAreComparedAsPlainText) {
    const std::string good = "$argon2id$v=19$m=19456,t=2,p=1$b3J2ZXNzYS1maXh0dXJlLXNhbHQ$"
                             "5E5NOlDbRVT3fJLiqKeKO50HA74bU6vnxTrR4zeV4x0";
    const std::string salt = "b3J2ZXNzYS1maXh0dXJlLXNhbHQ";
    const std::string hash = "5E5NOlDbRVT3fJLiqKeKO50HA74bU6vnxTrR4zeV4x0";
    // The unchanged hash has to verify first. Otherwise the refusals below would prove nothing
    // about the change made in each entry.
    ASSERT_TRUE(checkPassword("correct horse battery staple", good, true));
    // Memory is given in KiB, so 262144 is 256 MiB and 262145 is just over it. 131072 lies below
    // that limit but with three passes is refused as too much work. In the entry with trailing
    // bits, the last symbol 0 (value 52, binary 110100) becomes 1 (value 53), which sets one of
    // the two low bits left unused after 256 bits.
    const std::string cases[] = {
        "$argon2id$v=19$m=19456,t=2,p=1$" + salt,                                  // no hash
        "$argon2id$v=19$m=19456,t=2,p=1$" + salt + "$",                            // empty hash
        "$argon2id$v=19$m=19456,t=2,p=1$" + salt + "$" + hash + "$",               // one field too many
        "$argon2id$v=19$m=19456,t=2,p=1$$" + hash,                                 // empty salt
        "$argon2id$v=19$m=19456,t=2,p=1$" + salt + "$" + hash + "=",               // padded hash
        "$argon2id$v=19$m=19456,t=2,p=1$" + salt + "$" + hash.substr(0, 42) + "1", // trailing bits set
        "$argon2id$v=19$m=19456,t=2,p=1$" + salt + "$" + hash + "AA",              // hash of impossible length
        "$argon2id$v=19$m=19456,t=2,p=1$" + salt.substr(0, 4) + "$" + hash,        // salt of 3 bytes
        "$argon2id$v=19$m=19456,t=2,p=1$" + salt + "$" + hash.substr(0, 4),        // hash of 3 bytes
        "$argon2id$v=19$m=19456,t=2,p=1$b3J2*XNzYS1maXh0dXJlLXNhbHQ$" + hash,      // symbol outside the alphabet
        "$argon2id$v=19$m=19456,t=2,p=1$b3J2ZXNzYS1maXh0dXJlLXNhbHQ$5E5NOlDbRVT3fJLiqKeKO50HA74bU6vnxTrR4zeV4x0 ",
        "$argon2x$v=19$m=19456,t=2,p=1$" + salt + "$" + hash, // unknown function
        "$Argon2id$v=19$m=19456,t=2,p=1$" + salt + "$" + hash,
        "$argon2id$v=18$m=19456,t=2,p=1$" + salt + "$" + hash, // unknown version
        "$argon2id$v=019$m=19456,t=2,p=1$" + salt + "$" + hash,
        "$argon2id$v=19$t=2,m=19456,p=1$" + salt + "$" + hash,           // parameters out of order
        "$argon2id$v=19$m=019456,t=2,p=1$" + salt + "$" + hash,          // leading zero
        "$argon2id$v=19$m=19456,t=2$" + salt + "$" + hash,               // p missing
        "$argon2id$v=19$m=19456,t=2,p=1,keyid=abc$" + salt + "$" + hash, // parameters not supported
        "$argon2id$v=19$m=+19456,t=2,p=1$" + salt + "$" + hash,
        "$argon2id$v=19$m=19456,t=0,p=1$" + salt + "$" + hash,      // no pass
        "$argon2id$v=19$m=19456,t=2,p=0$" + salt + "$" + hash,      // no lane
        "$argon2id$v=19$m=7,t=2,p=1$" + salt + "$" + hash,          // below the minimum memory
        "$argon2id$v=19$m=8,t=2,p=2$" + salt + "$" + hash,          // less than 8 blocks per lane
        "$argon2id$v=19$m=4294967295,t=2,p=1$" + salt + "$" + hash, // 4 GiB
        "$argon2id$v=19$m=4294967296,t=2,p=1$" + salt + "$" + hash, // beyond 32 bits
        "$argon2id$v=19$m=262145,t=1,p=1$" + salt + "$" + hash,     // just above 256 MiB
        "$argon2id$v=19$m=131072,t=3,p=1$" + salt + "$" + hash,     // too much work
        "$argon2id$v=19$m=19456,t=4294967295,p=1$" + salt + "$" + hash,
        "$argon2id$v=19$m=19456,t=2,p=17$" + salt + "$" + hash, // too many lanes
        "$argon2id$v=19$m=19456,t=2,p=16777215$" + salt + "$" + hash,
        "argon2id$v=19$m=19456,t=2,p=1$" + salt + "$" + hash,
        "$",
        "$argon2id",
        "$argon2id$",
        "$argon2id$v=19$",
    };
    for (const auto& stored : cases) {
        EXPECT_FALSE(isStoredForm(stored)) << stored;
        // The password that opens the unchanged hash no longer works, because the text isn't read
        // as a hash any more.
        EXPECT_FALSE(checkPassword("correct horse battery staple", stored, true)) << stored;
        // As plain text, the value matches itself. A malformed hash thus doesn't raise an error;
        // it acts as an odd password.
        EXPECT_TRUE(checkPassword(stored, stored, true)) << stored;
    }
}

TEST(PasswordStoredForm, largestAcceptedCostStillVerifies) {
    // 256 MiB in one pass: the top of what a stored value may cost.
    const char* stored = "$argon2id$v=19$m=262144,t=1,p=1$AAAAAAAAAAAAAAAAAAAAAA$"
                         "mv+0L8nLUtvfXnkDHT9mGWzOU/F+1SsZUp+e7dqh09Y";
    // The same memory plus 1 KiB is among the refused values in the test above, so the two tests
    // hold the limit from both sides.
    EXPECT_TRUE(isStoredForm(stored));
    EXPECT_TRUE(checkPassword("password", stored, true));
}

// A database with the settings table, in a file so that a second connection can lock it.
class PasswordStore : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and a random number keep test processes that run at the same time from
        // sharing a file.
        m_path = fs::temp_directory_path() / ("orvessa-password-" + std::to_string(::getpid()) + "-" +
                                              std::to_string(std::random_device{}()) + ".db");
        m_db.emplace(Database::open(m_path.string()));
        // In WAL mode a reader can go on while another connection holds the write lock. The test
        // with the locked database relies on this.
        m_db->exec("PRAGMA journal_mode=WAL;"
                   "CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
    }
    void TearDown() override {
        // The connection is closed before its files are removed, since SQLite may still write to
        // them while it is open.
        m_db.reset();
        // With an error code, remove reports trouble instead of throwing. The -wal and -shm files
        // are often gone once the last connection has closed.
        std::error_code ec;
        for (const char* suffix : {"", "-wal", "-shm"})
            fs::remove(m_path.string() + suffix, ec);
    }

    // Takes an SQL expression, not a value, so a test can store a number, a blob or a cast and
    // decide the type SQLite keeps. Plain text needs its own quotes here; setRowText binds it
    // instead.
    void setRow(const std::string& valueSql) {
        m_db->exec("DELETE FROM settings WHERE key='password'");
        m_db->exec(("INSERT INTO settings (key, value) VALUES ('password', " + valueSql + ")").c_str());
    }
    void setRowText(const std::string& value) {
        // The old row goes first, because key is the primary key and a second insert would fail.
        m_db->exec("DELETE FROM settings WHERE key='password'");
        auto insert = m_db->prepare("INSERT INTO settings (key, value) VALUES ('password', ?1)");
        insert.bind(1, value);
        insert.step();
    }
    // The row's value as text with its type, or nullopt when there is no row.
    std::optional<std::string> row() {
        // With the type in front, a text and a number that print alike give different strings, and
        // a before-and-after comparison notices a change of type too.
        auto select = m_db->prepare("SELECT typeof(value) || ':' || value FROM settings WHERE key='password'");
        if (!select.step()) return std::nullopt;
        return select.columnText(0);
    }
    // Expects the row to exist, as the result of step is not looked at. Tests that may have no row
    // use row() instead.
    std::string rowValue() {
        auto select = m_db->prepare("SELECT value FROM settings WHERE key='password'");
        select.step();
        return select.columnText(0);
    }
    bool verify(const std::string& pwd) { return verifyPassword(*m_db, pwd, kInitial); }
    orvessa::Answer update(const std::string& oldPwd, const std::string& newPwd) {
        return updatePassword(*m_db, oldPwd, newPwd, kInitial);
    }

    fs::path m_path;
    std::optional<Database> m_db;
};

TEST_F(PasswordStore, freshRowFromTheInitialPassword) {
    setRowText(makeStoredForm(kInitial));
    EXPECT_TRUE(verify(kInitial));
    EXPECT_FALSE(verify("135791"));
    // The trailing space counts: the typed password is not trimmed before it is checked.
    EXPECT_FALSE(verify(std::string(kInitial) + " "));
    EXPECT_FALSE(verify(""));
}

TEST_F(PasswordStore, plainRowFromAnEarlierVersionIsReplacedByTheStoredForm) {
    setRowText("OldPlain");
    EXPECT_TRUE(verify("OldPlain"));
    // A readable row ends the role of the initial password, even when that row is plain text.
    EXPECT_FALSE(verify(kInitial));

    const auto answer = update("OldPlain", "NewPass1");
    ASSERT_TRUE(answer.ok()) << answer.message();
    // ok() says that the command ran, while the result says whether the old password was right.
    // Both have to be checked.
    EXPECT_EQ(resultOf(answer), true);
    // A plain value is accepted once as the old password, and the update leaves a hash in its
    // place.
    EXPECT_TRUE(isStoredForm(rowValue()));
    EXPECT_TRUE(verify("NewPass1"));
    EXPECT_FALSE(verify("OldPlain"));
}

TEST_F(PasswordStore, wrongOldPasswordChangesNothing) {
    // Run once with a hashed row and once with a plain one, as the old password is checked
    // differently for the two.
    for (const std::string& value : {makeStoredForm("right"), std::string("right")}) {
        setRowText(value);
        const auto before = row();
        const auto answer = update("wrong", "NewPass1");
        // A wrong old password is a normal answer with the result false, not a failure.
        ASSERT_TRUE(answer.ok());
        EXPECT_EQ(resultOf(answer), false);
        // Comparing the full text also rules out a silent rehash: a new salt would change the row
        // although the password stayed the same.
        EXPECT_EQ(row(), before);
        EXPECT_TRUE(verify("right"));
        EXPECT_FALSE(verify("NewPass1"));
    }
}

TEST_F(PasswordStore, sameNewPasswordTwiceGivesDifferentRows) {
    setRowText(makeStoredForm("first"));
    ASSERT_EQ(resultOf(update("first", "again")), true);
    const std::string one = rowValue();
    // Old and new password are equal here. The update must still write, and the fresh salt makes
    // the row differ.
    ASSERT_EQ(resultOf(update("again", "again")), true);
    const std::string two = rowValue();
    EXPECT_NE(one, two);
    EXPECT_TRUE(checkPassword("again", one, true));
    EXPECT_TRUE(checkPassword("again", two, true));
}

TEST_F(PasswordStore, anyNewPasswordIsStored) {
    setRowText(makeStoredForm("first"));
    // No minimum length is applied at this level, so an empty new password is stored and then
    // verifies.
    ASSERT_EQ(resultOf(update("first", "")), true);
    EXPECT_TRUE(verify(""));
    EXPECT_FALSE(verify("first"));
}

TEST_F(PasswordStore, missingRowFallsBackOnTheInitialPasswordAndIsWrittenAnew) {
    // The table stays and just its rows go, unlike in the test that drops the table.
    m_db->exec("DELETE FROM settings");
    EXPECT_TRUE(verify(kInitial));
    EXPECT_FALSE(verify("NewPass1"));

    EXPECT_EQ(resultOf(update("not-initial", "NewPass1")), false);
    // A refused update must not create the row; the initial password would stop counting if it
    // did.
    EXPECT_EQ(row(), std::nullopt);

    const auto answer = update(kInitial, "NewPass1");
    ASSERT_TRUE(answer.ok()) << answer.message();
    EXPECT_EQ(resultOf(answer), true);
    // The update has to insert here, since there is no row that an UPDATE statement could change.
    ASSERT_TRUE(row().has_value());
    EXPECT_TRUE(isStoredForm(rowValue()));
    EXPECT_TRUE(verify("NewPass1"));
    EXPECT_FALSE(verify(kInitial));
}

TEST_F(PasswordStore, valueThatIsNotTextCountsAsUnreadable) {
    // A column without text affinity, as another tool might have made it, keeps numbers as numbers.
    m_db->exec("DROP TABLE settings; CREATE TABLE settings (key TEXT PRIMARY KEY, value NOT NULL)");
    // The first value is the number 123456. If it were turned into text on reading, typing those
    // digits would match, which the last check in the loop rules out.
    for (const char* valueSql : {"123456", "12.5", "x'313233343536'"}) {
        setRow(valueSql);
        // Makes sure that the stored value really isn't text. A missing row is replaced by "text:"
        // and so fails here too, instead of letting the fallback pass for the wrong reason.
        ASSERT_NE(row().value_or("text:").rfind("text:", 0), 0u) << valueSql;
        EXPECT_TRUE(verify(kInitial)) << valueSql;
        EXPECT_FALSE(verify("123456")) << valueSql;
    }
    // The update rewrites the row that could not be read.
    const auto answer = update(kInitial, "NewPass1");
    ASSERT_TRUE(answer.ok()) << answer.message();
    // The row is text again and starts as a hash, even though the column itself has no text type.
    EXPECT_EQ(row().value_or("").rfind("text:$argon2id$", 0), 0u);
    EXPECT_TRUE(verify("NewPass1"));
}

TEST_F(PasswordStore, textThatIsNotUtf8CountsAsUnreadable) {
    // Bytes no typed password can equal, left by a damaged file or another tool.
    for (const char* valueSql : {"CAST(x'ff' AS TEXT)",             // never a UTF-8 byte
                                 "CAST(x'313335373930c3' AS TEXT)", // the initial password and a cut-off sequence
                                 "CAST(x'eda080' AS TEXT)",         // a surrogate
                                 "CAST(x'c0b0' AS TEXT)"}) {        // an overlong '0'
        setRow(valueSql);
        // The cast keeps the type as text, so it is the bytes that make the value unreadable in
        // this test and not its type.
        ASSERT_EQ(row().value_or("").rfind("text:", 0), 0u) << valueSql;
        EXPECT_TRUE(verify(kInitial)) << valueSql;
        // A damaged value must not be taken for an empty password.
        EXPECT_FALSE(verify("")) << valueSql;
    }
    // The initial password then lets the user store a new one over the damaged value.
    const auto answer = update(kInitial, "NewPass1");
    ASSERT_TRUE(answer.ok()) << answer.message();
    EXPECT_EQ(resultOf(answer), true);
    EXPECT_TRUE(isStoredForm(rowValue()));
    EXPECT_TRUE(verify("NewPass1"));
    EXPECT_FALSE(verify(kInitial));

    // A plain value in well-formed UTF-8 beyond ASCII is still the password.
    setRowText("密码 ✓");
    // The check asks for well-formed UTF-8, not for ASCII, so this row counts and the initial
    // password is refused.
    EXPECT_TRUE(verify("密码 ✓"));
    EXPECT_FALSE(verify(kInitial));
}

TEST_F(PasswordStore, missingTableFallsBackAndTheUpdateFails) {
    m_db->exec("DROP TABLE settings");
    EXPECT_TRUE(verify(kInitial));
    // The old password is judged before anything is written, so a wrong one still gives a plain
    // false. The missing table shows up as a failure once the right one leads to the write.
    EXPECT_EQ(resultOf(update("wrong", "NewPass1")), false);
    const auto answer = update(kInitial, "NewPass1");
    EXPECT_FALSE(answer.ok());
    // SQLite's own message follows the application's prefix unchanged.
    EXPECT_EQ(answer.message(), "密码修改失败: no such table: settings");
}

TEST_F(PasswordStore, lockedDatabaseRejectsTheUpdateAndKeepsTheRow) {
    setRowText(makeStoredForm("right"));
    const auto before = row();
    // A shorter wait than the application's 5000 ms keeps the test quick; the failure is the same.
    sqlite3_busy_timeout(m_db->handle(), 200);
    // A second connection to the same file is what makes the lock real; an in-memory database
    // would be private to its own connection.
    Database other = Database::open(m_path.string());
    // Takes the write lock and holds it. In WAL mode this blocks other writers but not readers.
    other.exec("BEGIN EXCLUSIVE");

    EXPECT_TRUE(verify("right")); // readers still see the committed row
    // The old password is right, so the update gets as far as writing, waits out the 200 ms and
    // gives up.
    const auto answer = update("right", "NewPass1");
    EXPECT_FALSE(answer.ok());
    EXPECT_EQ(answer.message(), "密码修改失败: database is locked");

    // The other connection changed nothing, so a difference in the row could come from the refused
    // update alone.
    other.exec("ROLLBACK");
    EXPECT_EQ(row(), before);
    EXPECT_TRUE(verify("right"));
}

TEST_F(PasswordStore, hostileStoredValueIsComparedAsPlainText) {
    // 4 GiB and 2^32-1 passes would freeze the window or fail to allocate; the value is plain text instead.
    const std::string hostile = "$argon2id$v=19$m=4194304,t=4294967295,p=1$AAAAAAAAAAAAAAAAAAAAAA$"
                                "mv+0L8nLUtvfXnkDHT9mGWzOU/F+1SsZUp+e7dqh09Y";
    // 4194304 KiB is 4 GiB, far above the 256 MiB limit, so the value is turned down as a hash
    // before argon2 is run with it.
    setRowText(hostile);
    EXPECT_FALSE(verify("password"));
    // The row is readable text, so the initial password doesn't stand in for it.
    EXPECT_FALSE(verify(kInitial));
    EXPECT_TRUE(verify(hostile));
}

} // namespace
