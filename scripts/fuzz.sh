#!/usr/bin/env bash
# libFuzzer runs of every fuzz target: built with clang 16 (the first Debian clang with
# std::source_location) in build/fuzz, each run for FUZZ_SECONDS (default 10) from its corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-2}
seconds=${FUZZ_SECONDS:-10}
stage() { printf '== %s: %ss\n' "$1" "$2"; }

bash scripts/install-deps.sh
t0=$SECONDS
# A fuzz build made by another compiler cannot be switched in place.
[ ! -f build/fuzz/CMakeCache.txt ] || grep -q '^CMAKE_CXX_COMPILER:.*clang++-16' build/fuzz/CMakeCache.txt || rm -rf build/fuzz
CC=clang-16 CXX=clang++-16 cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
  -DCMAKE_UNITY_BUILD=ON -DCD_FUZZ=ON >/dev/null
cmake --build build/fuzz -j "$jobs" --target fuzzers
stage build $((SECONDS - t0))

t0=$SECONDS
status=0
for t in build/fuzz/fuzz/*; do
  [ -f "$t" ] && [ -x "$t" ] || continue
  name=$(basename "$t")
  mkdir -p "build/fuzz/fuzz/corpus/$name"
  if "$t" -max_total_time="$seconds" -rss_limit_mb=2048 "build/fuzz/fuzz/corpus/$name" "fuzz/corpus/$name" \
      >"build/fuzz/$name.log" 2>&1; then
    echo "fuzz: $name: $(grep -Eo 'Done [0-9]+ runs' "build/fuzz/$name.log" | tail -n 1)"
  else
    status=1
    echo "fuzz: $name FAILED"
    tail -n 40 "build/fuzz/$name.log"
  fi
done
stage fuzz $((SECONDS - t0))
exit $status
