#!/usr/bin/env bash
# Ping and 4 KiB read throughput of several node builds side by side. The
# builds take turns, round after round, in one run, and each round measures
# a bare Beast echo server with the same client first, so load on the
# machine that comes and goes moves the builds and their baseline alike.
# Prints every run, then each build's range: pings per second, pings over
# the same round's echo, 4 KiB reads per second.
#
#   bench/builds_compare.sh BIN_DIR NODE_BIN...
#
# BIN_DIR holds relay_double, load_client and echo_server (a build with
# -DQEL_BUILD_BENCH=ON); each NODE_BIN is a qel-storage-server. ROUNDS (3),
# SECONDS_PER_RUN (3) and IO_THREADS (all cores) change the run; every node
# runs a file pool of 4 threads and group_fsync off, as in compare.sh.
set -euo pipefail
BIN_DIR=$(cd "${1:?usage: builds_compare.sh BIN_DIR NODE_BIN...}" && pwd)
shift
[ $# -gt 0 ] || { echo "usage: builds_compare.sh BIN_DIR NODE_BIN..." >&2; exit 2; }
ROUNDS=${ROUNDS:-3}
SECONDS_PER_RUN=${SECONDS_PER_RUN:-3}
IO_THREADS=${IO_THREADS:-$(nproc)}
here=$(cd "$(dirname "$0")" && pwd)
source "$here/node_harness.sh"
harness_usage "builds_compare.sh BIN_DIR NODE_BIN..."
harness_programs "$@"
harness_args_taken

work=$(mktemp -d /tmp/qel-builds.XXXXXX)
cleanup() {
  harness_stop || true
  [ -n "${ECHO_PID:-}" ] && kill "$ECHO_PID" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
die() { echo "builds_compare.sh: $*" >&2; exit 1; }
field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p"; }

# The load client fails on any error reply, mismatch or missing answer.
load() {  # port action size [flags] -> ops per second
  local line
  line=$("$BIN_DIR/load_client" --port "$1" --action "$2" --connections 16 --size "$3" \
    --seconds "$SECONDS_PER_RUN" --blocks 64 "${@:4}") || die "$2 on port $1 failed: $line"
  echo "$line" >&2
  field ops_per_sec <<<"$line"
}

echo_port=$(free_port)
"$BIN_DIR/echo_server" 127.0.0.1 "$echo_port" "$IO_THREADS" >"$work/echo.out" &
ECHO_PID=$!
wait_for_line "$work/echo.out" "listening" 10

for ((round = 1; round <= ROUNDS; round++)); do
  echo "round $round: echo" >&2
  echo_ping=$(load "$echo_port" ping 0 --expect-echo)
  for ((b = 1; b <= $#; b++)); do
    echo "round $round: ${!b}" >&2
    NODE_BIN=${!b} STORAGE_YAML="group_fsync: false" \
      EXTRA_YAML="threads:\n  io: $IO_THREADS\n  file_pool: 4" harness_start ||
      die "${!b} did not start"
    ping=$(load "$WS_PORT" ping 0)
    read4k=$(load "$WS_PORT" read 4096)
    harness_stop
    echo "$b $ping $echo_ping $read4k" >>"$work/results"
  done
done

echo
echo "cores: $(nproc), I/O threads: $IO_THREADS, rounds: $ROUNDS, seconds per run: $SECONDS_PER_RUN, 16 connections"
printf '%-40s | %-17s | %-11s | %s\n' "node" "ping/s" "ping / echo" "4 KiB reads/s"
for ((b = 1; b <= $#; b++)); do
  awk -v b="$b" -v name="${!b}" '
    function span(lo, hi, f) { return sprintf(f "-" f, lo, hi) }
    $1 == b {
      r = $2 / $3
      if (n++ == 0) { pl = ph = $2; rl = rh = r; ql = qh = $4 }
      if ($2 < pl) pl = $2; if ($2 > ph) ph = $2
      if (r < rl) rl = r; if (r > rh) rh = r
      if ($4 < ql) ql = $4; if ($4 > qh) qh = $4
    }
    END { printf "%-40s | %-17s | %-11s | %s\n", name, span(pl, ph, "%.0f"), span(rl, rh, "%.2f"), span(ql, qh, "%.0f") }
  ' "$work/results"
done
awk '{ print $3 }' "$work/results" | sort -n | uniq | awk '
  NR == 1 { lo = $1 } { hi = $1 } END { printf "echo server: %.0f-%.0f pings/s\n", lo, hi }'
