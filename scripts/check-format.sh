#!/usr/bin/env bash
# Fails when a C++ file of the tree differs from what .clang-format makes of it; lists the files and lines.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.cpp' '*.h' '*.hpp' '*.cc' '*.in' | grep -E '\.(cpp|h|hpp|cc|h\.in)$')
clang-format --dry-run -Werror "${files[@]}"
echo "format: ${#files[@]} files as .clang-format wants them"
