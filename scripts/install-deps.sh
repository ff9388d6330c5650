#!/usr/bin/env bash
# Installs everything Orvessa needs to build, run and test on a fresh Debian 12 machine.
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

PKGS=(
  build-essential cmake pkg-config ninja-build
  libgtk-3-dev libwebkit2gtk-4.1-dev
  libsqlite3-dev sqlite3 nlohmann-json3-dev libcurl4-openssl-dev libssl-dev libargon2-dev libbrotli-dev brotli
  libminizip-dev libexpat1-dev libfreexl-dev libxlsxwriter-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  clang libclang-rt-14-dev libfuzzer-14-dev
  xvfb xauth xdotool x11-utils imagemagick xclip
  webkit2gtk-driver python3 python3-selenium python3-openpyxl python3-pytest python3-pytest-timeout
  # The reminder's test plays the desktop's notification service and reads the login entry with GLib.
  python3-gi
  fonts-noto-cjk
  # Labels and the 送检计划: drawing, fonts and QR codes; their tests read the output back.
  libcairo2-dev libfontconfig-dev libqrencode-dev zbar-tools poppler-utils python3-icalendar
  libreoffice-calc-nogui
  tinyproxy-bin openssl
  # The .deb: its checker, and a session bus and process tools for the one-instance and package tests.
  lintian dbus procps
  nodejs npm
  # The core for Windows (scripts/build-windows-deps.sh): cross compiler, wine to run its tests, tools to unpack
  # Debian source packages, tclsh to generate SQLite's amalgamation.
  g++-mingw-w64-x86-64-posix wine wine64 dpkg-dev tcl
)

missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node and npm may come from outside Debian on some machines; only ask apt for them when absent.
if command -v node >/dev/null && command -v npm >/dev/null; then
  missing=("${missing[@]/nodejs}"); missing=("${missing[@]/npm}")
fi
filtered=()
for p in "${missing[@]}"; do [ -n "$p" ] && filtered+=("$p"); done
if [ ${#filtered[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${filtered[@]}"
fi

