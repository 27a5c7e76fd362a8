#!/usr/bin/env bash
# Installs, builds with AddressSanitizer/UBSan and runs every test through CTest (the fuzz targets
# replay their stored corpus among them), printing how long each stage took.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-2}
stage() { printf '== %s: %ss\n' "$1" "$2"; }

t0=$SECONDS
bash scripts/install-deps.sh
stage install $((SECONDS - t0))

t0=$SECONDS
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
  -DCMAKE_UNITY_BUILD=ON -DCD_SANITIZE=ON >/dev/null
cmake --build build/asan -j "$jobs"
stage build $((SECONDS - t0))

t0=$SECONDS
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
status=0
ctest --test-dir build/asan --output-on-failure -j "$jobs" || status=$?
stage tests $((SECONDS - t0))
exit $status
