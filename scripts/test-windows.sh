#!/usr/bin/env bash
# The portable core for Windows: builds (or reuses) its dependencies, cross-builds the core and its unit tests with
# mingw-w64, and runs them under wine in a wine prefix of its own that is removed afterwards (the user's ~/.wine is
# never used). Prints how long each stage took.
#
#   scripts/test-windows.sh [build-folder]      (default: build-windows)
#
# Environment: ORVESSA_WIN_DEPS (dependency cache root), ORVESSA_JOBS (parallel jobs, default: all cores).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build-windows}
JOBS=${ORVESSA_JOBS:-$(nproc)}
t0=$(date +%s)
last=$t0
stamp() {
  local now; now=$(date +%s)
  echo "test-windows: $1 in $((now - last)) s (total $((now - t0)) s)"
  last=$now
}

PREFIX=$(ORVESSA_JOBS=$JOBS scripts/build-windows-deps.sh | tail -1)
# Complete builds for earlier keys (another version of the script or the compiler) are never used again.
for done_mark in "$(dirname "$PREFIX")"/*/.complete; do
  old=$(dirname "$done_mark")
  if [[ $(basename "$old") =~ ^[0-9a-f]{16}$ && $old != "$PREFIX" ]]; then rm -rf "$old" && echo "test-windows: removed $old"; fi
done
stamp "dependencies ready"

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-w64.cmake \
  -DORVESSA_WIN_DEPS_PREFIX="$PREFIX" -DORVESSA_BUILD_SHELL=OFF -DORVESSA_INITIAL_PASSWORD=246810 \
  -DORVESSA_UPDATE_HOST=localhost:18443 >/dev/null
cmake --build "$BUILD" -j"$JOBS"
stamp "core and tests cross-built"

# A wine prefix of our own in a temporary folder, set before anything starts wine; wine's messages are noise here.
SCRATCH=$(mktemp -d "${TMPDIR:-/tmp}/orvessa-wine.XXXXXX")
export WINEPREFIX="$SCRATCH/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
cleanup() {
  # Stops the persistent server and every wine process of this prefix (and only of this prefix).
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  rm -rf "$SCRATCH"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
# One wineserver for the whole run instead of one per test program; started first (once wineboot has started its own,
# -p refuses to start another).
mkdir -p "$WINEPREFIX"
wineserver -p
wineboot --init >/dev/null 2>&1
stamp "wine prefix ready"

# The TLS tests' authority and certificates, made with the build machine's openssl (a Windows test program cannot
# run it); the same files the Linux tests make for themselves.
PKI="$SCRATCH/pki"
mkdir -p "$PKI"
(
  cd "$PKI"
  ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
  openssl req -x509 "${ec[@]}" -keyout ca.key -out ca.pem -days 3 -subj '/CN=Orvessa Test CA' \
    -addext 'basicConstraints=critical,CA:TRUE' -addext 'keyUsage=critical,keyCertSign,cRLSign'
  issue() {
    printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$2" >"$1.ext"
    openssl req -new "${ec[@]}" -keyout "$1.key" -out "$1.csr" -subj "/CN=$1"
    openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -days 3 -out "$1.pem" -extfile "$1.ext"
  }
  issue server DNS:localhost,IP:127.0.0.1
  issue other DNS:other-name.test
) >/dev/null 2>&1
export ORVESSA_TEST_PKI="Z:$PKI"

# ctest starts each test program through wine (CMAKE_CROSSCOMPILING_EMULATOR). On a loaded machine wine now and then
# fails to start a program at all (no output, a hundredth of a second): such a test is run once more. A test that
# fails on its own fails twice.
ctest --test-dir "$BUILD" --output-on-failure -j"$JOBS" --repeat until-pass:2
stamp "tests run under wine"
