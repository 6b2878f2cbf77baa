#!/usr/bin/env bash
# Several node builds side by side on the measures of compare.sh that the I/O
# path decides: 1 MiB writes on 1 and 4 connections beside the format's floor
# (write_floor), 4 KiB writes on 64 connections, 4 KiB and 1 MiB reads on 16,
# and ping on 16 beside a bare Beast echo server. The builds take turns,
# round after round, in one run, and each round measures the floor and the
# echo server first, so load on the machine that comes and goes moves the
# builds and their baselines alike. Every run checks each reply (status and
# byte count for writes, sampled contents for reads).
#
#   bench/speed_compare.sh BIN_DIR NODE_BIN...
#
# BIN_DIR holds relay_double, load_client, echo_server and write_floor (a
# build with -DQEL_BUILD_BENCH=ON); each NODE_BIN is a qel-storage-server.
# ROUNDS (3), SECONDS_PER_RUN (3) and IO_THREADS (all cores) change the run;
# every node runs a file pool of 4 threads and group_fsync off, as in the
# first configuration of compare.sh.
set -euo pipefail
BIN_DIR=$(cd "${1:?usage: speed_compare.sh BIN_DIR NODE_BIN...}" && pwd)
shift
[ $# -gt 0 ] || { echo "usage: speed_compare.sh BIN_DIR NODE_BIN..." >&2; exit 2; }
ROUNDS=${ROUNDS:-3}
SECONDS_PER_RUN=${SECONDS_PER_RUN:-3}
IO_THREADS=${IO_THREADS:-$(nproc)}
here=$(cd "$(dirname "$0")" && pwd)
source "$here/node_harness.sh"
source "$here/floor_harness.sh"

work=$(mktemp -d /tmp/qel-speed.XXXXXX)
cleanup() {
  harness_stop || true
  floor_stop "$work" || true
  [ -n "${ECHO_PID:-}" ] && kill "$ECHO_PID" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
die() { echo "speed_compare.sh: $*" >&2; exit 1; }
field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p"; }

# The load client fails on any error reply, mismatch or missing answer.
load() {  # port action connections size field [flags] -> the field of its line
  local line blocks=64
  [ "$4" -ge 1048576 ] && blocks=2
  line=$("$BIN_DIR/load_client" --port "$1" --action "$2" --connections "$3" --size "$4" \
    --seconds "$SECONDS_PER_RUN" --blocks "$blocks" "${@:6}") || die "$2 x$3 on port $1 failed: $line"
  echo "  $line" >&2
  field "$5" <<<" $line"
}

"$BIN_DIR/echo_server" 127.0.0.1 "$(free_port)" "$IO_THREADS" >"$work/echo.out" &
ECHO_PID=$!
wait_for_line "$work/echo.out" "listening" 10
echo_port=$(sed -n 's/.*listening on 127.0.0.1:\([0-9]*\).*/\1/p' "$work/echo.out")

measures=("1 MiB writes, 1 conn (MB/s)" "1 MiB writes, 4 conn (MB/s)" "1 MiB write median, 1 conn (ms)"
  "4 KiB writes, 64 conn (op/s)" "4 KiB reads, 16 conn (op/s)" "1 MiB reads, 16 conn (MB/s)"
  "ping, 16 conn (op/s)" "ping / echo server")
for ((round = 1; round <= ROUNDS; round++)); do
  echo "round $round: floor and echo" >&2
  floor_start "$work" || die "write_floor did not start"
  floor1=$(load "$FLOOR_PORT" write 1 1048576 mb_per_sec)
  floor4=$(load "$FLOOR_PORT" write 4 1048576 mb_per_sec)
  floor_p50=$(load "$FLOOR_PORT" write 1 1048576 p50_ms)
  floor_stop "$work"
  echo_ping=$(load "$echo_port" ping 16 0 ops_per_sec --expect-echo)
  echo "$round floor $floor1 $floor4 $floor_p50 - - - $echo_ping 1" >>"$work/results"
  for ((b = 1; b <= $#; b++)); do
    echo "round $round: ${!b}" >&2
    NODE_BIN=${!b} STORAGE_YAML="group_fsync: false" \
      EXTRA_YAML="threads:\n  io: $IO_THREADS\n  file_pool: 4" harness_start ||
      die "${!b} did not start"
    w1=$(load "$WS_PORT" write 1 1048576 mb_per_sec)
    w4=$(load "$WS_PORT" write 4 1048576 mb_per_sec)
    p50=$(load "$WS_PORT" write 1 1048576 p50_ms)
    w4k=$(load "$WS_PORT" write 64 4096 ops_per_sec)
    r4k=$(load "$WS_PORT" read 16 4096 ops_per_sec)
    r1m=$(load "$WS_PORT" read 16 1048576 mb_per_sec)
    ping=$(load "$WS_PORT" ping 16 0 ops_per_sec)
    harness_stop
    echo "$round $b $w1 $w4 $p50 $w4k $r4k $r1m $ping $(awk -v a="$ping" -v b="$echo_ping" 'BEGIN { printf "%.2f", a / b }')" \
      >>"$work/results"
  done
done

echo
echo "cores: $(nproc), I/O threads: $IO_THREADS, rounds: $ROUNDS, seconds per run: $SECONDS_PER_RUN"
echo "each cell: lowest-highest over the rounds; floor: write_floor (1 MiB writes) and echo_server (ping)"
names=("floor / echo")
for ((b = 1; b <= $#; b++)); do names+=("${!b}"); done
for ((m = 0; m < ${#measures[@]}; m++)); do
  printf '%-34s' "${measures[$m]}"
  for ((k = 0; k <= $#; k++)); do
    key=floor
    [ "$k" -gt 0 ] && key=$k
    awk -v key="$key" -v col=$((m + 3)) '
      $2 == key && $col != "-" { v = $col + 0; if (n++ == 0 || v < lo) lo = v; if (n == 1 || v > hi) hi = v }
      END { if (n) printf " | %19s", sprintf("%.2f-%.2f", lo, hi); else printf " | %19s", "-" }' "$work/results"
  done
  echo
done
for ((k = 0; k <= $#; k++)); do echo "column $((k + 1)): ${names[$k]}"; done
if [ $# -gt 1 ]; then
  echo
  echo "each build over the first in the same round (lowest-highest; above 1 is faster, below 1 for the median)"
  for ((m = 0; m < ${#measures[@]}; m++)); do
    printf '%-34s' "${measures[$m]}"
    for ((k = 2; k <= $#; k++)); do
      awk -v key="$k" -v col=$((m + 3)) '
        $2 == 1 { first[$1] = $col }
        $2 == key { mine[$1] = $col }
        END {
          for (r in mine) if (first[r] > 0) { v = mine[r] / first[r]; if (n++ == 0 || v < lo) lo = v; if (n == 1 || v > hi) hi = v }
          if (n) printf " | %19s", sprintf("%.2f-%.2f", lo, hi); else printf " | %19s", "-"
        }' "$work/results"
    done
    echo
  done
fi
