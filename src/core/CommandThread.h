#pragma once

namespace orvessa {

/// Where a command's body runs: the command table says it, the shell honours it.
enum class CommandThread { EventLoop, Background };

} // namespace orvessa
