#!/usr/bin/env bash
# Runs the end-to-end tests against the orvessa executable in the given build folder.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-test}
if [ -z "$(ls tests/e2e/test_*.py 2>/dev/null)" ]; then echo "no end-to-end tests yet"; exit 0; fi
ORVESSA_BINARY="$PWD/$build/orvessa" ORVESSA_TEST_PASSWORD=246810 /usr/bin/python3 -m pytest -q -rfE --timeout=600 tests/e2e
