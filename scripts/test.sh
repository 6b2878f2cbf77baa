#!/usr/bin/env bash
# Installs what is missing, checks that no layer includes a layer above it,
# builds everything (tests and benchmarks) and runs the whole test suite, then
# checks the locks with clang's thread-safety analysis and gives every fuzz
# target a short smoke run.
# QEL_SANITIZE=1 builds and runs the tests in build-asan with AddressSanitizer
# and UndefinedBehaviorSanitizer instead (no benchmarks).
# QEL_BUILD_DIR (default build) sets where it builds, QEL_BUILD_JOBS (default:
# every core) how many jobs build and test at once, here and in the lock
# check and the fuzz build.
set -euo pipefail
[ $# -eq 0 ] || { echo "usage: scripts/test.sh (no arguments: QEL_SANITIZE, QEL_BUILD_DIR and QEL_BUILD_JOBS set the run)" >&2; exit 2; }
# QEL_ARGS_ONLY=1 stops here, before anything is installed or built.
[ "${QEL_ARGS_ONLY:-0}" != 1 ] || exit 0
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/check-layers.sh
jobs=${QEL_BUILD_JOBS:-$(nproc)}
if [ "${QEL_SANITIZE:-0}" = 1 ]; then
  build=build-asan
  cmake -S . -B "$build" -DQEL_SANITIZE=ON -DQEL_BUILD_BENCH=OFF
  cmake --build "$build" -j"$jobs"
  ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1} \
    ctest --test-dir "$build" --output-on-failure -j"$jobs"
else
  build=${QEL_BUILD_DIR:-build}
  cmake -S . -B "$build" -DQEL_BUILD_BENCH=ON
  cmake --build "$build" -j"$jobs"
  ctest --test-dir "$build" --output-on-failure -j"$jobs"
fi
scripts/thread-safety-check.sh
scripts/fuzz-smoke.sh
