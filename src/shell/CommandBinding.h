#pragma once

#include "shell/Shell.h"

namespace orvessa {
class CommandTable;
}

namespace orvessa::shell {

/// Serves the page's commands from `commands`, each on the thread the table names for it; a command that reads a
/// file by its `path` argument gets only a file picked in the open dialog. `commands` must outlive the shell's run.
void bindCommands(Shell& shell, const CommandTable& commands);

} // namespace orvessa::shell
