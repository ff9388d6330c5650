#!/usr/bin/env bash
# Installs what is needed, builds Orvessa into build/ and starts it.
# With a display (DISPLAY set) the window opens there and the script ends with it.
# Without one, the app starts on a private Xvfb server; once the login screen shows, a screenshot is saved to
# build/screenshot.png and the app is stopped again.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh

password_hint="The initial login password is in the build settings: grep ORVESSA_INITIAL_PASSWORD build/CMakeCache.txt"

if [ -n "${DISPLAY:-}" ]; then
  echo "$password_hint"
  exec build/orvessa
fi

work=$(mktemp -d)
xvfb_pid=""
app_pid=""
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Xvfb picks a free display and writes its number to the pipe.
exec 3> >(cat > "$work/display")
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
exec 3>&-
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(tr -d '[:space:]' < "$work/display")"

build/orvessa &
app_pid=$!
window=""
for _ in $(seq 300); do
  window=$(xdotool search --all --onlyvisible --pid "$app_pid" --name '^Orvessa$' 2>/dev/null | tail -1 || true)
  [ -n "$window" ] && break
  kill -0 "$app_pid" 2>/dev/null || { echo "Orvessa ended before its window opened" >&2; exit 1; }
  sleep 0.1
done
[ -n "$window" ] || { echo "Orvessa's window did not open" >&2; exit 1; }

# The page is shown once the picture stops changing (but for the blinking text cursor) and is more than a fill.
shot="$work/shot.png"
previous="$work/previous.png"
for _ in $(seq 60); do
  sleep 0.3
  import -window root "$shot"
  if [ -f "$previous" ] && [ "$(identify -format '%k' "$shot")" -gt 16 ]; then
    changed=$(compare -metric AE "$previous" "$shot" null: 2>&1 || true)  # pixels that differ, maybe as 1.2e+06
    awk -v n="$changed" 'BEGIN { exit !(n != "" && n + 0 < 200) }' && break
  fi
  cp "$shot" "$previous"
done
cp "$shot" build/screenshot.png
echo "Orvessa started and showed its window; screenshot: $PWD/build/screenshot.png"
echo "$password_hint"
