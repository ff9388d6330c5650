#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each over its corpus.
# Usage: scripts/fuzz.sh smoke   (short run for the test command)
#        scripts/fuzz.sh long    (a few minutes each, new inputs kept in the corpus)
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-smoke}
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVESSA_FUZZ=ON \
  -DORVESSA_BUILD_SHELL=OFF -DORVESSA_BUILD_TESTS=OFF -DORVESSA_INITIAL_PASSWORD=246810 >/dev/null
cmake --build build-fuzz -j"$(nproc)"
secs=20; [ "$mode" = long ] && secs=300
for target in fuzz/*/; do
  name=$(basename "$target")
  [ -x "build-fuzz/fuzz/$name" ] || continue
  mkdir -p "fuzz/artifacts"
  echo "-- $name (${secs}s)"
  if [ "$mode" = long ]; then
    "build-fuzz/fuzz/$name" -max_total_time="$secs" -artifact_prefix=fuzz/artifacts/ "fuzz/$name/corpus"
  else
    # Smoke run: read the committed corpus, keep nothing new.
    # libFuzzer's progress lines go to a log; only its summary is shown unless it fails.
    scratch=$(mktemp -d)
    log="$scratch.log"
    if ! "build-fuzz/fuzz/$name" -max_total_time="$secs" -artifact_prefix=fuzz/artifacts/ \
        "$scratch" "fuzz/$name/corpus" >"$log" 2>&1; then
      cat "$log"; rm -rf "$scratch" "$log"
      echo "fuzz target $name failed"; exit 1
    fi
    grep -E '^(#[0-9]+[[:space:]]+DONE|Done )' "$log" || tail -n 2 "$log"
    rm -rf "$scratch" "$log"
  fi
done
