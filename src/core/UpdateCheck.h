#pragma once

#include "Answer.h"

#include <string>

namespace orvessa {

/// "https://" + host + "/uploads/version.json"
std::string versionUrl(const std::string& updateHost);

/// Fetches the version document and answers a VersionInfo object, or the failure message.
/// Blocking (up to about 10 s); call it from a background thread. Never throws.
Answer checkUpdate(const std::string& updateHost) noexcept;

} // namespace orvessa
