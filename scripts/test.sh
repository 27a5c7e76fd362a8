#!/usr/bin/env bash
# Installs, builds with AddressSanitizer/UBSan and runs every test through CTest, printing how
# long each stage took.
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

# Fuzz targets: built with clang, each smoke-run for a few seconds.
t0=$SECONDS
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
  -DCMAKE_UNITY_BUILD=ON -DCD_FUZZ=ON >/dev/null
cmake --build build/fuzz -j "$jobs" --target fuzzers
fuzz_status=0
if [ -n "$(ctest --test-dir build/fuzz -N -L fuzz | grep -E '^ +Test +#')" ]; then
  ctest --test-dir build/fuzz -L fuzz -j "$jobs" --output-on-failure >build/fuzz/smoke.log 2>&1 || fuzz_status=$?
  tail -n 3 build/fuzz/smoke.log | sed 's/^/fuzz: /'
  [ $fuzz_status -eq 0 ] || cat build/fuzz/smoke.log
fi
stage fuzz $((SECONDS - t0))

t0=$SECONDS
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
status=0
ctest --test-dir build/asan --output-on-failure -j "$jobs" || status=$?
stage tests $((SECONDS - t0))
[ $fuzz_status -eq 0 ] || { echo "fuzz smoke runs failed"; exit 1; }
exit $status
