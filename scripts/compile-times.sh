#!/usr/bin/env bash
# Builds the node, its tests and its benchmarks from scratch in a build
# directory of their own, without the compiler cache, and shows where the time
# went: the slowest compiles and links (wall and CPU seconds, from
# /usr/bin/time) and the totals of the build.
# Usage: scripts/compile-times.sh [build dir] [cmake options...]
# (default build-times; jobs: QEL_JOBS, default nproc; e.g. taskset -c 0,1
# QEL_JOBS=2 for the figures of a 2-core machine).
set -euo pipefail
cd "$(dirname "$0")/.."
[ -x /usr/bin/time ] || { echo "compile-times: needs /usr/bin/time (Debian package time)"; exit 1; }
build=${1:-build-times}
shift || true
mkdir -p "$build"
build=$(cd "$build" && pwd)
log=$build/compile-times.log
launcher=$build/time-launcher.sh
cat >"$launcher" <<LAUNCHER
#!/usr/bin/env bash
out=?; prev=
for a in "\$@"; do [ "\$prev" = -o ] && out=\$a; prev=\$a; done
exec /usr/bin/time -a -o "$log" -f "%e %U %S \$out" "\$@"
LAUNCHER
chmod +x "$launcher"
: >"$log"
cmake -S . -B "$build" -DQEL_BUILD_BENCH=ON -DCMAKE_CXX_COMPILER_LAUNCHER="$launcher" \
  -DCMAKE_CXX_LINKER_LAUNCHER="$launcher" "$@" >/dev/null
start=$(date +%s.%N)
cmake --build "$build" --clean-first -j"${QEL_JOBS:-$(nproc)}" >"$build/compile-times.out"
end=$(date +%s.%N)
echo "slowest steps (wall s, CPU s, output):"
awk '{printf "%8.1f %8.1f  %s\n", $1, $2 + $3, $4}' "$log" | sort -k2 -rn | head -n "${QEL_TOP:-25}"
awk -v start="$start" -v end="$end" '
  { cpu += $2 + $3; n++ }
  END { printf "%d steps: %.0f s CPU in all; the build took %.0f s wall\n", n, cpu, end - start }' "$log"
