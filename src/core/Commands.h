#pragma once

#include "Answer.h"
#include "CommandThread.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvessa {

struct DbState;

/// Build-time settings the commands need.
struct AppSettings {
    std::string initialPassword; // six decimal digits
    std::string version;         // e.g. 1.0.0
    std::string updateHost;      // host or host:port of the update server
};

class CommandArgs;

/// What a command's handler receives besides its arguments.
struct CommandContext {
    DbState& state;
    const AppSettings& settings;
    const std::atomic<bool>* cancel = nullptr; // set when the shell wants a background command to stop
};

/// One row of the command table. The handler reads its arguments in full before it takes the database lock, so a bad
/// argument never waits on the database; it may throw Error, whose text becomes the answer's message.
struct CommandEntry {
    std::string_view name;
    CommandThread thread;
    Answer (*handler)(const CommandContext& context, const CommandArgs& args);
};

/// The first name that appears twice in `entries`, or an empty view. The command table is checked with it when it is
/// compiled.
constexpr std::string_view firstDuplicateName(std::span<const CommandEntry> entries) {
    for (std::size_t i = 0; i < entries.size(); ++i)
        for (std::size_t j = i + 1; j < entries.size(); ++j)
            if (entries[i].name == entries[j].name) return entries[i].name;
    return {};
}

/// The commands the page may call: name + JSON arguments in, JSON result or one message out.
class CommandTable {
public:
    CommandTable(DbState& state, AppSettings settings);

    /// The thread a command runs on, or nullopt when the name is not a command (exact, case-sensitive).
    std::optional<CommandThread> find(std::string_view name) const;

    /// Reads the arguments and runs the body. Never throws: every failure is a message.
    /// Background commands may be called from any thread: those that touch the database take its lock, or read
    /// through a connection of their own.
    /// Setting *cancel asks a running background command to end early (its answer is then a failure).
    /// Precondition: find(name) has a value.
    Answer call(std::string_view name, const nlohmann::json& args,
                const std::atomic<bool>* cancel = nullptr) const noexcept;

    /// The table itself: name, thread and handler of every command.
    static std::span<const CommandEntry> entries();

private:
    DbState& m_state;
    AppSettings m_settings;
};

} // namespace orvessa
