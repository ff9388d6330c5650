#pragma once

#include "TempDir.h"

#include <filesystem>

// One temporary folder for a benchmark program's databases and workbooks, removed when the program ends.
inline const std::filesystem::path& benchFolder() {
    static const TempDir folder;
    return folder.path;
}
