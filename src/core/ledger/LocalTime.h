#pragma once

#include <string>

namespace orvessa {

/// The local calendar date now, YYYY-MM-DD.
std::string localDate();
/// The local time now with its UTC offset, "YYYY-MM-DD HH:MM:SS+08:00".
std::string localTimestamp();

} // namespace orvessa
