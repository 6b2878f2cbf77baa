#!/usr/bin/env bash
# Several node builds side by side on the measures of compare.sh that the I/O
# path decides: 1 MiB writes on 1 and 4 connections beside the format's floor
# (write_floor), 4 KiB writes on 64 connections, 4 KiB and 1 MiB reads on 16,
# and ping on 16 beside a bare Beast echo server. Every build's node and the
# baselines run at once, idle but for the one measured: each measure takes
# its baseline and then every build in turn, round after round, so load on
# the machine that comes and goes moves the builds and their baselines
# alike. The last build is set against each earlier one, round by round.
# Every run checks each reply (status and byte count for writes,
# sampled contents for reads). Beside the rates, each build's node CPU time
# (user and system, from /proc) per operation: a measure that load on the
# machine moves less than a rate.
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
harness_usage "speed_compare.sh BIN_DIR NODE_BIN..."
harness_programs "$@"
harness_args_taken
source "$here/floor_harness.sh"

work=$(mktemp -d /tmp/qel-speed.XXXXXX)
node_pids=() relay_pids=() node_dirs=() node_ports=()
cleanup() {
  local k
  for k in "${!node_pids[@]}"; do
    NODE_PID=${node_pids[$k]} RELAY_PID=${relay_pids[$k]} HARNESS_DIR=${node_dirs[$k]}
    harness_stop || true
  done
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
  echo "$line" >"$work/last_line"
  field "$5" <<<" $line"
}
# CPU time a process has used so far, in clock ticks.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
ticks_per_second=$(getconf CLK_TCK)

"$BIN_DIR/echo_server" 127.0.0.1 "$(free_port)" "$IO_THREADS" >"$work/echo.out" &
ECHO_PID=$!
wait_for_line "$work/echo.out" "listening" 10
echo_port=$(sed -n 's/.*listening on 127.0.0.1:\([0-9]*\).*/\1/p' "$work/echo.out")
floor_start "$work" || die "write_floor did not start"
for ((b = 1; b <= $#; b++)); do
  NODE_BIN=${!b} STORAGE_YAML="group_fsync: false" \
    EXTRA_YAML="threads:\n  io: $IO_THREADS\n  file_pool: 4" harness_start || die "${!b} did not start"
  node_pids+=("$NODE_PID") relay_pids+=("$RELAY_PID") node_dirs+=("$HARNESS_DIR") node_ports+=("$WS_PORT")
  NODE_PID= RELAY_PID= HARNESS_DIR=
done

# name | action connections size field | baseline port (none: "-") and its flags
measures=(
  "1 MiB writes, 1 conn (MB/s)|write 1 1048576 mb_per_sec|floor"
  "1 MiB writes, 4 conn (MB/s)|write 4 1048576 mb_per_sec|floor"
  "1 MiB write median, 1 conn (ms)|write 1 1048576 p50_ms|floor"
  "4 KiB writes, 64 conn (op/s)|write 64 4096 ops_per_sec|-"
  "4 KiB reads, 16 conn (op/s)|read 16 4096 ops_per_sec|-"
  "1 MiB reads, 16 conn (MB/s)|read 16 1048576 mb_per_sec|-"
  "ping, 16 conn (op/s)|ping 16 0 ops_per_sec|echo"
)
for ((round = 1; round <= ROUNDS; round++)); do
  for ((m = 0; m < ${#measures[@]}; m++)); do
    IFS='|' read -r name run baseline <<<"${measures[$m]}"
    echo "round $round: $name" >&2
    # Assigned first: a failed run then ends the script.
    if [ "$baseline" = floor ]; then
      value=$(load "$FLOOR_PORT" $run)
      echo "$round $m 0 $value" >>"$work/results"
    elif [ "$baseline" = echo ]; then
      value=$(load "$echo_port" $run --expect-echo)
      echo "$round $m 0 $value" >>"$work/results"
    fi
    for ((b = 1; b <= $#; b++)); do
      before=$(cpu_ticks "${node_pids[$((b - 1))]}")
      value=$(load "${node_ports[$((b - 1))]}" $run)
      after=$(cpu_ticks "${node_pids[$((b - 1))]}")
      echo "$round $m $b $value" >>"$work/results"
      ops=$(field ops <<<" $(cat "$work/last_line")")
      awk -v r="$round" -v m="$m" -v b="$b" -v t=$((after - before)) -v hz="$ticks_per_second" \
        -v ops="$ops" 'BEGIN { if (ops > 0) printf "%s %s %s %.3f\n", r, m, b, t * 1e6 / hz / ops }' \
        >>"$work/cpu"
    done
  done
done

echo
echo "cores: $(nproc), I/O threads: $IO_THREADS, rounds: $ROUNDS, seconds per run: $SECONDS_PER_RUN"
echo "lowest-highest over the rounds; baseline: write_floor for 1 MiB writes, echo_server for ping"
printf '%-34s | %15s' "measure" "baseline"
for ((b = 1; b <= $#; b++)); do printf ' | %15s' "build $b"; done
for ((b = 1; b < $#; b++)); do printf ' | %15s' "build $# / $b"; done
printf ' | %s\n' "last build / baseline"
span() {  # awk program over the results (or FILE) printing values, one a line -> "lo-hi" or "-"
  awk "$1" "${2:-$work/results}" | sort -g | awk 'NR == 1 { lo = $1 } { hi = $1 } END { if (NR) printf "%.2f-%.2f", lo, hi; else printf "-" }'
}
for ((m = 0; m < ${#measures[@]}; m++)); do
  IFS='|' read -r name _ _ <<<"${measures[$m]}"
  printf '%-34s' "$name"
  for ((b = 0; b <= $#; b++)); do
    printf ' | %15s' "$(span "\$2 == $m && \$3 == $b { print \$4 }")"
  done
  # The last build against each earlier one, within one round; a median is
  # a time, so lower is better there.
  for ((b = 1; b < $#; b++)); do
    printf ' | %15s' "$(span "\$2 == $m && \$3 == $b { a[\$1] = \$4 } \$2 == $m && \$3 == $# { c[\$1] = \$4 }
      END { for (r in c) if (a[r] > 0) print c[r] / a[r] }")"
  done
  printf ' | %s\n' "$(span "\$2 == $m && \$3 == 0 { a[\$1] = \$4 } \$2 == $m && \$3 == $# { c[\$1] = \$4 }
      END { for (r in c) if (a[r] > 0) print c[r] / a[r] }")"
done
echo
echo "node CPU microseconds per operation (lower is better), lowest-highest over the rounds"
printf '%-34s' "measure"
for ((b = 1; b <= $#; b++)); do printf ' | %15s' "build $b"; done
for ((b = 1; b < $#; b++)); do printf ' | %15s' "build $# / $b"; done
echo
for ((m = 0; m < ${#measures[@]}; m++)); do
  IFS='|' read -r name _ _ <<<"${measures[$m]}"
  printf '%-34s' "$name"
  for ((b = 1; b <= $#; b++)); do
    printf ' | %15s' "$(span "\$2 == $m && \$3 == $b { print \$4 }" "$work/cpu")"
  done
  for ((b = 1; b < $#; b++)); do
    printf ' | %15s' "$(span "\$2 == $m && \$3 == $b { a[\$1] = \$4 } \$2 == $m && \$3 == $# { c[\$1] = \$4 }
      END { for (r in c) if (a[r] > 0) print c[r] / a[r] }" "$work/cpu")"
  done
  echo
done
for ((b = 1; b <= $#; b++)); do echo "build $b: ${!b}"; done
