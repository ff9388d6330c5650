#pragma once

#include <stdexcept>
#include <string>

namespace orvessa {

/// The core's one failure: what() is the text the page or the console shows as it is (a database's text, an
/// argument's reason, or a whole prefixed message), and sqliteCode() the engine's result code when the failure came
/// from SQLite (0 otherwise). Commands turn it into their answer's message at the edge; nothing is logged.
class Error : public std::runtime_error {
public:
    explicit Error(const std::string& message, int sqliteCode = 0)
        : std::runtime_error(message), m_sqliteCode(sqliteCode) {}
    int sqliteCode() const noexcept { return m_sqliteCode; }

private:
    int m_sqliteCode;
};

} // namespace orvessa
