#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// The XDG autostart entry that starts the application minimised when the user logs in.

namespace orvessa::shell {

/// The Exec value of a desktop entry running `program` with `arguments`: each one quoted as the Desktop Entry
/// Specification quotes arguments, then escaped as a string value, so that any path reads back as itself.
std::string desktopExec(const std::string& program, const std::vector<std::string>& arguments);

/// The whole desktop entry that starts `program` minimised.
std::string autostartEntry(const std::string& program);

/// The entry's file for this application id: <XDG_CONFIG_HOME or ~/.config>/autostart/<id>.desktop. A relative
/// XDG_CONFIG_HOME is ignored, as the base directory specification asks.
std::filesystem::path autostartFile(const std::string& applicationId);

/// Writes the entry for `program` (through a temporary file renamed over it) or removes it. nullopt when done,
/// else the system's reason.
std::optional<std::string> writeAutostart(const std::filesystem::path& file, const std::string& program, bool enabled);

} // namespace orvessa::shell
