/*
 * Builds the text of a login entry and puts it on disk or takes it away. The command line passes
 * through two layers of escaping before it goes into the entry, and the entry's path comes from
 * the environment. Failures come back as the system's message text rather than as exceptions made
 * here, and no state is kept between calls.
 */
#include "shell/linux/Autostart.h"

#include "shell/Shell.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <unistd.h>

namespace orvessa::shell {

namespace {

// Inside double quotes only these four keep a meaning, and each is escaped with a backslash.
std::string quotedArgument(const std::string& argument) {
    std::string out = "\"";
    for (const char c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
        out += c;
    }
    return out + '"';
}

// The string value's own escapes, applied over the quoting; a percent sign would start a field code.
std::string stringValue(const std::string& text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        case '%':
            out += "%%";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string reasonOf(int error) {
    return std::generic_category().message(error);
}

} // namespace

// The order of the two passes matters: the quoting adds backslashes that the string pass must then
// double. The program /opt/a$b is first quoted as "/opt/a\$b" and ends up as "/opt/a\\$b"; a
// percent sign in a path ends up as two.
std::string desktopExec(const std::string& program, const std::vector<std::string>& arguments) {
    std::string command = quotedArgument(program);
    for (const std::string& argument : arguments)
        command += ' ' + quotedArgument(argument);
    return stringValue(command);
}

std::string autostartEntry(const std::string& program) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Orvessa\n"
           "Comment=计量器具到期提醒\n"
           "Exec=" +
           desktopExec(program, {std::string(kMinimizedFlag)}) +
           "\n"
           "Terminal=false\n"
           "NoDisplay=true\n"
           "X-GNOME-Autostart-enabled=true\n";
}

std::filesystem::path autostartFile(const std::string& applicationId) {
    std::filesystem::path base;
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config && *config && std::filesystem::path(config).is_absolute()) {
        base = config;
    } else {
        const char* home = std::getenv("HOME");
        // With HOME unset or empty the base becomes /.config.
        base = std::filesystem::path(home && *home ? home : "/") / ".config";
    }
    return base / "autostart" / (applicationId + ".desktop");
}

std::optional<std::string> writeAutostart(const std::filesystem::path& file, const std::string& program, bool enabled) {
    std::error_code ec;
    if (!enabled) {
        // Removing a file that is not there returns false with ec clear, so switching off twice
        // still succeeds.
        if (!std::filesystem::remove(file, ec) && ec) return ec.message();
        return std::nullopt;
    }
    std::filesystem::create_directories(file.parent_path(), ec);
    if (ec) return ec.message();
    // Kept in the same folder as the entry, so that the rename stays within one file system.
    const std::filesystem::path temporary = file.string() + ".tmp";
    std::FILE* out = std::fopen(temporary.c_str(), "wb");
    if (!out) return reasonOf(errno);
    const std::string text = autostartEntry(program);
    const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
    // EIO stands in when errno is zero, so a short write cannot pass for success.
    int error = written ? 0 : (errno ? errno : EIO);
    // Buffered bytes may reach the disk only here, so closing can be the first step to fail; an
    // earlier error is kept.
    if (std::fclose(out) != 0 && !error) error = errno ? errno : EIO;
    if (!error && std::rename(temporary.c_str(), file.c_str()) != 0) error = errno;
    if (error) {
        ::unlink(temporary.c_str());
        return reasonOf(error);
    }
    return std::nullopt;
}

} // namespace orvessa::shell
