#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a short while.
# A crash, leak or sanitizer report fails the run. The run time is shared:
# QEL_FUZZ_TOTAL_SECONDS (default 150; with each target's start about three
# minutes after the build) is split evenly between the targets, at least 5
# seconds each; QEL_FUZZ_SECONDS sets the time per target instead.
# Arguments name the targets to run (e.g. parse_request_fuzz); default: all.
# Inputs may grow to QEL_FUZZ_MAX_LEN bytes (default 1 MiB): libFuzzer's own
# default of 4 KB never reaches a document nested tens of thousands deep,
# which the seeds named deep_* hold.
set -euo pipefail
cd "$(dirname "$0")/.."
for name in "$@"; do
  [ -f "tests/fuzz/$name.cc" ] || { echo "scripts/fuzz-smoke.sh: no fuzz target $name" >&2; exit 2; }
done
# QEL_ARGS_ONLY=1 stops here, once the targets named are known to exist.
[ "${QEL_ARGS_ONLY:-0}" != 1 ] || exit 0
build=${QEL_FUZZ_BUILD_DIR:-build-fuzz}
ls tests/fuzz/*_fuzz.cc >/dev/null 2>&1 || { echo "no fuzz targets"; exit 0; }
CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -DQEL_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j"${QEL_BUILD_JOBS:-$(nproc)}"
# The undefined-behaviour checks recover by default: make a report fatal.
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
targets=("$build"/bin/*_fuzz)
if [ "$#" -gt 0 ]; then
  targets=()
  for name in "$@"; do targets+=("$build/bin/$name"); done
fi
max_len=${QEL_FUZZ_MAX_LEN:-1048576}
total=${QEL_FUZZ_TOTAL_SECONDS:-150}
seconds=${QEL_FUZZ_SECONDS:-$(( total / ${#targets[@]} ))}
[ "$seconds" -ge 5 ] || seconds=5
for target in "${targets[@]}"; do
  name=$(basename "$target")
  corpus="$build/corpus/$name"
  mkdir -p "$corpus"
  seeds=()
  [ -d "tests/fuzz/seeds/${name%_fuzz}" ] && seeds=("tests/fuzz/seeds/${name%_fuzz}")
  echo "fuzz: $name for ${seconds}s"
  "$target" -max_total_time="$seconds" -max_len="$max_len" -rss_limit_mb=4096 -print_final_stats=0 "$corpus" "${seeds[@]}" 2>"$build/$name.log" \
    || { tail -n 60 "$build/$name.log"; echo "fuzz: $name failed"; exit 1; }
done
echo "fuzz smoke: all targets passed"
