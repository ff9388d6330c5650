#!/usr/bin/env bash
# Runs clang-tidy with the committed .clang-tidy over the project's own sources (src/, tools/); any finding fails.
# Usage: scripts/tidy.sh <build folder with compile_commands.json>
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-test}
[ -f "$build/compile_commands.json" ] || { echo "no $build/compile_commands.json: configure first" >&2; exit 1; }
mapfile -t files < <(git ls-files 'src/*.cpp' 'tools/*.cpp' | grep -v '/windows/')
out=$(mktemp)
trap 'rm -f "$out"' EXIT
# The generated-header check runs on our headers only; system and third-party headers are not ours to fix.
run-clang-tidy -quiet -p "$build" -j "$(nproc)" -header-filter="$PWD/src/.*" "${files[@]/#/$PWD/}" 2>&1 | sed 's/\x1b\[[0-9;]*m//g' >"$out" || true
if grep -qE '^/.*: (warning|error): ' "$out"; then
    grep -E '^/.*: (warning|error): ' "$out" | sort -u
    echo "clang-tidy: findings above" >&2
    exit 1
fi
echo "clang-tidy: no findings in ${#files[@]} files"
