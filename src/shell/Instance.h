#pragma once

#include "core/platform/Platform.h"

#include <filesystem>
#include <string>
#include <system_error>

namespace orvessa::shell {

/// One running copy per data folder. Copies with different data folders (two portable copies, an installed copy and
/// a portable one) run side by side; a second start on the same folder hands over to the running copy.
class Instance {
public:
    /// Takes the lock on `dataFolder` (a file in it). When another process holds it, asks that process over the
    /// session bus to bring its window to the front; first() is then false.
    explicit Instance(const std::filesystem::path& dataFolder);

    /// Whether this process is the one that may open the database.
    bool first() const { return m_first; }
    /// The system's reason when the lock file could not be opened or locked (first() is then false): nothing can
    /// tell then whether another copy, perhaps another user's, is writing the ledger.
    std::error_code lockError() const { return m_lockError; }
    const std::filesystem::path& lockFile() const { return m_lockFile; }
    /// Whether a running copy was reached and asked to show its window (only when !first()).
    bool handedOver() const { return m_handedOver; }
    /// The application id for the session bus, the same for every start on this data folder.
    const std::string& applicationId() const { return m_id; }

private:
    platform::FileLock m_lock;
    std::filesystem::path m_lockFile;
    std::error_code m_lockError;
    std::string m_id;
    bool m_first = true;
    bool m_handedOver = false;
};

/// The application id for a data folder: a fixed prefix and a hash of the folder's real path.
std::string applicationIdFor(const std::filesystem::path& dataFolder);

} // namespace orvessa::shell
