#pragma once

#include "core/Answer.h"

#include <string>
#include <string_view>

namespace orvessa {

class Database;

/// The stored form of `password`: an Argon2id PHC string ("$argon2id$v=19$m=19456,t=2,p=1$salt$hash") with a fresh
/// 16-byte salt from the system's random source, so two calls never give the same text.
/// @throw std::runtime_error when the random source or the hash fails.
std::string makeStoredForm(std::string_view password);

/// True when `value` is a PHC string this build checks by hashing: argon2id, argon2i or argon2d, version 16 or 19,
/// parameters within what one check may cost (m at most 256 MiB, m times t at most 256 MiB, at most 16 lanes), a salt
/// of 8 to 1024 and a hash of 4 to 1024 bytes. Anything else is an older plain password.
bool isStoredForm(std::string_view value);

/// Whether `typed` is the current password. `current` is the password row's value when `currentIsFromRow` (a stored
/// form is checked by hashing, anything else compared as plain text), otherwise the initial password, compared as
/// plain text. Exact comparison: no trimming, case-sensitive. Never throws.
bool checkPassword(std::string_view typed, std::string_view current, bool currentIsFromRow);

/// verify_password: reads the password row afresh (missing, not UTF-8 text, or unreadable: the initial password) and
/// checks `pwd` against it. Never throws.
bool verifyPassword(Database& db, std::string_view pwd, std::string_view initialPassword);

/// update_password: false when `oldPwd` is not the current password (nothing written); otherwise stores the stored
/// form of `newPwd` and answers true. A missing password row is written anew, so the new password holds.
/// Failure: "密码修改失败: " + the library's text, the old value kept. Never throws.
Answer updatePassword(Database& db, std::string_view oldPwd, std::string_view newPwd, std::string_view initialPassword);

} // namespace orvessa
