#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

// What the core needs from the operating system. Each system has one implementation file (PlatformPosix.cpp here);
// nothing else in the core includes a system header for these.
namespace orvessa::platform {

/// The full path of the running executable, or an empty path when the system cannot tell.
std::filesystem::path executablePath();

/// Fills `out` from the system's cryptographic random source, retrying interrupted and partial reads.
/// @throw std::system_error naming the failed call
void randomBytes(std::span<unsigned char> out);

/// A failed file write: the step that failed and the system's text for it.
struct FileError {
    enum class Step { CreateFolder, CreateFile, Write } step;
    std::string text;
};

/// Writes `bytes` to the file at `utf8Path`, creating missing folders above it and replacing any file there in place
/// (opened with truncation, written, closed; no temporary file). Nothing when it succeeded.
std::optional<FileError> writeFile(const std::string& utf8Path, std::span<const unsigned char> bytes);

} // namespace orvessa::platform
