#!/usr/bin/env bash
# Builds the .deb from a configured build folder, checks it with lintian, installs it, drives the installed
# program as an ordinary user (log in, add a record, restart, find it, data in ~/.local/share/orvessa) and removes
# the package and the user again. Needs root (apt-get, useradd).
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then exec sudo "$0" "$@"; fi
cd "$(dirname "$0")/.."
build=${1:-build-test}
password=${ORVESSA_TEST_PASSWORD:-246810}

rm -f "$build"/orvessa_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$PWD/$build"/orvessa_*_*.deb)
echo "package: $deb"
dpkg-deb --contents "$deb" | awk '{print $6}'
lintian --fail-on error "$deb"

if dpkg-query -W -f='${Status}' orvessa 2>/dev/null | grep -q "install ok installed"; then
  echo "orvessa is installed on this machine already; not touching it" >&2
  exit 1
fi
user="orvessa-deb-$$"
cleanup() {
  apt-get remove -y -q orvessa >/dev/null 2>&1 || true
  local pids
  pids=$(pgrep -u "$user" 2>/dev/null || true)
  [ -n "$pids" ] && kill $pids 2>/dev/null
  userdel -r "$user" >/dev/null 2>&1 || true
}
trap cleanup EXIT

DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "$deb"
test -x /usr/bin/orvessa
useradd --create-home --shell /bin/sh "$user"
/usr/bin/python3 tests/e2e/deb_roundtrip.py "$user" "$password"

DEBIAN_FRONTEND=noninteractive apt-get remove -y -q orvessa
test ! -e /usr/bin/orvessa
test ! -e /usr/share/applications/org.orvessa.Orvessa.desktop
echo "deb: installed, used and removed"
