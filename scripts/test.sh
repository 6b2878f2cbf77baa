#!/usr/bin/env bash
# Installs what is missing, builds everything (tests and benchmarks) and runs
# the whole test suite, then a short smoke run of every fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
build=${QEL_BUILD_DIR:-build}
jobs=$(nproc)
cmake -S . -B "$build" -DQEL_BUILD_BENCH=ON
cmake --build "$build" -j"$jobs"
ctest --test-dir "$build" --output-on-failure -j"$jobs"
scripts/fuzz-smoke.sh
