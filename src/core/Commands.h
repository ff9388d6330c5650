#pragma once

#include "Answer.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

namespace orvessa {

struct DbState;

/// Build-time settings the commands need.
struct AppSettings {
    std::string initialPassword;  // six decimal digits
    std::string version;          // e.g. 1.0.0
    std::string updateHost;       // host or host:port of the update server
};

/// Where a command's body runs.
enum class CommandThread { EventLoop, Background };

/// The ten commands the page may call: name + JSON arguments in, JSON result or one message out.
class CommandTable {
public:
    CommandTable(DbState& state, AppSettings settings);

    /// The thread a command runs on, or nullopt when the name is not a command (exact, case-sensitive).
    std::optional<CommandThread> find(std::string_view name) const;

    /// Reads the arguments and runs the body. Never throws: every failure is a message.
    /// Background commands (check_update) do not touch the database and may be called from any thread.
    /// Setting *cancel asks a running background command to end early (its answer is then a failure).
    /// Precondition: find(name) has a value.
    Answer call(std::string_view name, const nlohmann::json& args,
                const std::atomic<bool>* cancel = nullptr) const noexcept;

private:
    DbState& m_state;
    AppSettings m_settings;
};

} // namespace orvessa
