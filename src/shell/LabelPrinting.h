#pragma once

#include "shell/Shell.h"

namespace orvessa {
struct DbState;
}

namespace orvessa::shell {

/// What "shell.print" prints: the labels of {params, layout}, as print_labels selects and draws them, read a sheet
/// at a time while the print dialog asks for its pages. `state` must outlive the shell's run.
PrintSource labelPrintSource(DbState& state);

} // namespace orvessa::shell
