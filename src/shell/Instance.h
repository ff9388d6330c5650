#pragma once

#include "core/platform/Platform.h"

#include <filesystem>
#include <string>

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
    /// Whether a running copy was reached and asked to show its window (only when !first()).
    bool handedOver() const { return m_handedOver; }
    /// The application id for the session bus, the same for every start on this data folder.
    const std::string& applicationId() const { return m_id; }

private:
    platform::FileLock m_lock;
    std::string m_id;
    bool m_first = true;
    bool m_handedOver = false;
};

/// The application id for a data folder: a fixed prefix and a hash of the folder's real path.
std::string applicationIdFor(const std::filesystem::path& dataFolder);

} // namespace orvessa::shell
