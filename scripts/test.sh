#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: unit tests (plain and sanitized), fuzz smoke runs,
# end-to-end tests of the real application under Xvfb, and the core's unit tests cross-built for Windows under wine.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

jobs=$(nproc)
echo "== unit tests (plain build)"
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVESSA_INITIAL_PASSWORD=246810 \
  -DORVESSA_UPDATE_HOST=localhost:18443 -DORVESSA_BUILD_BENCH=ON
cmake --build build-test -j"$jobs"
ctest --test-dir build-test --output-on-failure -j"$jobs"

echo "== clang-tidy"
scripts/tidy.sh build-test

echo "== unit tests (AddressSanitizer + UndefinedBehaviorSanitizer)"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVESSA_SANITIZE=ON -DORVESSA_BUILD_SHELL=OFF \
  -DORVESSA_INITIAL_PASSWORD=246810 -DORVESSA_UPDATE_HOST=localhost:18443
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir build-asan --output-on-failure -j"$jobs"

echo "== fuzz smoke runs"
scripts/fuzz.sh smoke

echo "== end-to-end tests"
scripts/test-e2e.sh build-test

echo "== the .deb package: lintian, install, use as an ordinary user, remove"
scripts/test-deb.sh build-test

echo "== the core for Windows: dependencies (cached), cross-build, unit tests under wine"
scripts/test-windows.sh build-windows

echo "== format (clang-format --dry-run -Werror)"
scripts/check-format.sh
