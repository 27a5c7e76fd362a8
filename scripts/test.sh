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

# Fuzz targets: built with clang 16 (the first Debian clang with std::source_location), each
# smoke-run for a few seconds.
t0=$SECONDS
# A fuzz build made by another compiler cannot be switched in place.
[ ! -f build/fuzz/CMakeCache.txt ] || grep -q '^CMAKE_CXX_COMPILER:.*clang++-16' build/fuzz/CMakeCache.txt || rm -rf build/fuzz
CC=clang-16 CXX=clang++-16 cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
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
