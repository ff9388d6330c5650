#include "Password.h"

#include "core/ledger/ChangeLog.h"

#include "Base64.h"
#include "core/db/Database.h"
#include "core/ledger/Records.h"
#include "core/platform/Platform.h"
#include "core/text/Utf8.h"

#include <argon2.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <vector>

namespace orvessa {

namespace {

// Cost of the stored form written here: OWASP's baseline for Argon2id, some 20 ms per check on a small 2-core
// machine (100 ms under load), well inside the quarter second a check may freeze the window.
constexpr std::uint32_t kMemoryKiB = 19456;
constexpr std::uint32_t kPasses = 2;
constexpr std::uint32_t kLanes = 1;
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kHashBytes = 32;

// A stored value is hashed only within these limits: a damaged or hostile row must not make a check allocate
// gigabytes or run for minutes on the event-loop thread. Beyond them the value counts as plain text.
constexpr std::uint64_t kMaxMemoryKiB = std::uint64_t{256} * 1024;
constexpr std::uint64_t kMaxWorkKiB = std::uint64_t{256} * 1024; // memory times passes
constexpr std::uint32_t kMaxLanes = 16;
constexpr std::size_t kMinSaltBytes = 8;
constexpr std::size_t kMaxSaltBytes = 1024;
constexpr std::size_t kMinHashBytes = 4;
constexpr std::size_t kMaxHashBytes = 1024;

struct Phc {
    argon2_type type = Argon2_id;
    std::uint32_t version = ARGON2_VERSION_10;
    std::uint32_t memoryKiB = 0;
    std::uint32_t passes = 0;
    std::uint32_t lanes = 0;
    std::vector<unsigned char> salt;
    std::vector<unsigned char> hash;
};

// Splits off the text up to the next '$' (or the end).
std::string_view nextField(std::string_view& rest) {
    const std::size_t end = rest.find('$');
    const std::string_view field = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    return field;
}

// A decimal without sign or leading zeros that fits 32 bits.
std::optional<std::uint32_t> parseDecimal(std::string_view text) {
    if (text.empty() || text.size() > 10 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value > UINT32_MAX) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

// "name=decimal", the name given.
std::optional<std::uint32_t> parseParam(std::string_view text, std::string_view name) {
    if (text.size() <= name.size() + 1 || text.substr(0, name.size()) != name || text[name.size()] != '=')
        return std::nullopt;
    return parseDecimal(text.substr(name.size() + 1));
}

// PHC strings carry base64 without padding; the unused bits must be zero, as the strict decoder demands.
std::optional<std::vector<unsigned char>> parseB64(std::string_view text) {
    if (text.find('=') != std::string_view::npos || text.size() % 4 == 1) return std::nullopt;
    std::string padded(text);
    padded.append((4 - text.size() % 4) % 4, '=');
    Base64Decoded decoded = decodeBase64(padded);
    if (!decoded.ok()) return std::nullopt;
    return std::move(decoded.bytes);
}

std::optional<Phc> parsePhc(std::string_view text) {
    if (text.empty() || text[0] != '$') return std::nullopt;
    std::string_view rest = text.substr(1);
    Phc phc;

    const std::string_view id = nextField(rest);
    if (id == "argon2id")
        phc.type = Argon2_id;
    else if (id == "argon2i")
        phc.type = Argon2_i;
    else if (id == "argon2d")
        phc.type = Argon2_d;
    else
        return std::nullopt;

    std::string_view field = nextField(rest);
    if (field.substr(0, 2) == "v=") {
        // Without a version field the string is of the original version 16.
        const auto version = parseParam(field, "v");
        if (!version || (*version != ARGON2_VERSION_10 && *version != ARGON2_VERSION_13)) return std::nullopt;
        phc.version = *version;
        field = nextField(rest);
    }

    // Exactly m, t and p, in that order; keyid and data are not supported.
    std::string_view params = field;
    const std::size_t comma1 = params.find(',');
    const std::size_t comma2 = comma1 == std::string_view::npos ? comma1 : params.find(',', comma1 + 1);
    if (comma2 == std::string_view::npos) return std::nullopt;
    const auto m = parseParam(params.substr(0, comma1), "m");
    const auto t = parseParam(params.substr(comma1 + 1, comma2 - comma1 - 1), "t");
    const auto p = parseParam(params.substr(comma2 + 1), "p");
    if (!m || !t || !p) return std::nullopt;
    if (*t < ARGON2_MIN_TIME || *p < ARGON2_MIN_LANES || *p > kMaxLanes) return std::nullopt;
    if (*m < ARGON2_MIN_MEMORY || std::uint64_t{*m} < 8 * std::uint64_t{*p} || *m > kMaxMemoryKiB) return std::nullopt;
    if (std::uint64_t{*m} * *t > kMaxWorkKiB) return std::nullopt;
    phc.memoryKiB = *m;
    phc.passes = *t;
    phc.lanes = *p;

    const std::string_view saltText = nextField(rest);
    if (rest.empty() || rest.find('$') != std::string_view::npos) return std::nullopt; // exactly one field left
    auto salt = parseB64(saltText);
    auto hash = parseB64(rest);
    if (!salt || salt->size() < kMinSaltBytes || salt->size() > kMaxSaltBytes) return std::nullopt;
    if (!hash || hash->size() < kMinHashBytes || hash->size() > kMaxHashBytes) return std::nullopt;
    phc.salt = std::move(*salt);
    phc.hash = std::move(*hash);
    return phc;
}

// Runs over the whole length whatever differs, so timing tells nothing about where two hashes part.
bool equalConstantTime(const unsigned char* a, const unsigned char* b, std::size_t size) {
    volatile unsigned char diff = 0;
    for (std::size_t i = 0; i < size; ++i)
        diff = static_cast<unsigned char>(diff | (a[i] ^ b[i]));
    return diff == 0;
}

bool equalTexts(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    return equalConstantTime(reinterpret_cast<const unsigned char*>(a.data()),
                             reinterpret_cast<const unsigned char*>(b.data()), a.size());
}

bool checkHash(const Phc& phc, std::string_view typed) {
    if (typed.size() > ARGON2_MAX_PWD_LENGTH) return false;
    std::vector<unsigned char> computed(phc.hash.size());
    std::vector<unsigned char> pwd(typed.begin(), typed.end()); // the library wants a mutable buffer
    std::vector<unsigned char> salt = phc.salt;

    argon2_context ctx{};
    ctx.out = computed.data();
    ctx.outlen = static_cast<std::uint32_t>(computed.size());
    ctx.pwd = pwd.empty() ? nullptr : pwd.data();
    ctx.pwdlen = static_cast<std::uint32_t>(pwd.size());
    ctx.salt = salt.data();
    ctx.saltlen = static_cast<std::uint32_t>(salt.size());
    ctx.t_cost = phc.passes;
    ctx.m_cost = phc.memoryKiB;
    ctx.lanes = phc.lanes;
    ctx.threads = phc.lanes;
    ctx.version = phc.version;
    ctx.flags = ARGON2_DEFAULT_FLAGS;
    const int rc = argon2_ctx(&ctx, phc.type);
    if (!pwd.empty()) std::memset(pwd.data(), 0, pwd.size());
    if (rc != ARGON2_OK) return false;
    return equalConstantTime(computed.data(), phc.hash.data(), computed.size());
}

struct Current {
    std::string value;
    bool fromRow = false;
};

// Any failure to read the row falls back on the initial password; reading never makes a command fail.
Current readCurrent(Database& db, std::string_view initialPassword) {
    try {
        Statement select = db.prepare("SELECT value FROM settings WHERE key='password'");
        if (select.step() && select.columnType(0) == SQLITE_TEXT) {
            // Bytes that are not UTF-8 can never equal a typed password (the page sends UTF-8 only): such a value
            // is unreadable like any other, or nobody could log in or change it again.
            std::string value = select.columnText(0);
            if (isWellFormedUtf8(value)) return Current{std::move(value), true};
        }
    } catch (...) {
    }
    return Current{std::string(initialPassword), false};
}

} // namespace

std::string makeStoredForm(std::string_view password) {
    if (password.size() > ARGON2_MAX_PWD_LENGTH) throw std::runtime_error("password too long");
    unsigned char salt[kSaltBytes];
    platform::randomBytes(salt);
    std::string encoded(argon2_encodedlen(kPasses, kMemoryKiB, kLanes, kSaltBytes, kHashBytes, Argon2_id), '\0');
    const int rc = argon2id_hash_encoded(kPasses, kMemoryKiB, kLanes, password.data(), password.size(), salt,
                                         sizeof salt, kHashBytes, encoded.data(), encoded.size());
    if (rc != ARGON2_OK) throw std::runtime_error(argon2_error_message(rc));
    encoded.resize(std::strlen(encoded.c_str()));
    return encoded;
}

bool isStoredForm(std::string_view value) {
    try {
        return parsePhc(value).has_value();
    } catch (...) {
        return false;
    }
}

bool checkPassword(std::string_view typed, std::string_view current, bool currentIsFromRow) {
    try {
        if (currentIsFromRow) {
            if (const auto phc = parsePhc(current)) return checkHash(*phc, typed);
        }
        return equalTexts(typed, current);
    } catch (...) {
        // Only allocation can fail here; a check that cannot run does not let anyone in.
        return false;
    }
}

bool verifyPassword(Database& db, std::string_view pwd, std::string_view initialPassword) {
    const Current current = readCurrent(db, initialPassword);
    return checkPassword(pwd, current.value, current.fromRow);
}

Answer updatePassword(Database& db, std::string_view oldPwd, std::string_view newPwd,
                      std::string_view initialPassword) {
    const Current current = readCurrent(db, initialPassword);
    if (!checkPassword(oldPwd, current.value, current.fromRow)) return Answer::success(false);
    try {
        const std::string stored = makeStoredForm(newPwd);
        Transaction transaction(db);
        Statement update = db.prepare("UPDATE settings SET value=?1 WHERE key='password'");
        update.bind(1, stored);
        update.step();
        if (db.changes() == 0) {
            // The row was deleted: without it the initial password would stay in force.
            Statement insert = db.prepare("INSERT INTO settings (key, value) VALUES ('password', ?1)");
            insert.bind(1, stored);
            insert.step();
        }
        ChangeLog(db).append({"修改密码", std::nullopt, "", "", "", "", ""}); // never a value, not even its form
        transaction.commit();
    } catch (const std::exception& e) {
        return Answer::failure("密码修改失败: " + std::string(e.what()));
    }
    return Answer::success(true);
}

} // namespace orvessa
