#!/usr/bin/env bash
# What reading a message frame by frame costs: writes of 1 MiB and 4 MiB and
# a ping padded to 1 MiB, each sent in 4 KiB WebSocket frames (as Beast and
# common client libraries send them) and in one frame, through node builds
# served side by side in one run. Build 1 is the baseline: for every case
# and round the builds take turns back to back, and each row gives a build's
# figures over build 1's from the same round (and their median over the
# rounds), so load on the machine that comes and goes moves all alike.
#
#   bench/frame_read_ahead.sh BIN_DIR BASE_NODE NODE...
#
# BIN_DIR holds relay_double and a load_client that knows --frame-bytes (a
# build with -DQEL_BUILD_BENCH=ON). The load client fails, and so does this
# script, on any error reply, a write whose reply does not say "ok" with the
# byte count sent, or a ping not answered "pong": every build must do the
# real work. ROUNDS (5), SECONDS_PER_RUN (2), CONNECTIONS (1 4: one request
# at a time, then several connections at once) and MATCH (a pattern the
# case names must match: "ping") change the run.
set -euo pipefail
usage="usage: frame_read_ahead.sh BIN_DIR BASE_NODE NODE..."
BIN_DIR=$(cd "${1:?$usage}" && pwd)
shift
[ $# -ge 2 ] || { echo "$usage" >&2; exit 2; }
NODES=("$@")
BUILDS=$(seq 1 $#)
ROUNDS=${ROUNDS:-5}
SECONDS_PER_RUN=${SECONDS_PER_RUN:-2}
CONNECTIONS=${CONNECTIONS:-1 4}
MATCH=${MATCH:-.}
here=$(cd "$(dirname "$0")" && pwd)
source "$here/node_harness.sh"
harness_usage "frame_read_ahead.sh BIN_DIR BASE_NODE NODE..."
harness_programs "$@"
harness_args_taken

"$BIN_DIR/load_client" --help 2>&1 | grep -q -- --frame-bytes ||
  { echo "frame_read_ahead.sh: $BIN_DIR/load_client has no --frame-bytes" >&2; exit 2; }

work=$(mktemp -d /tmp/qel-frames.XXXXXX)
# Each build runs under a harness of its own; its variables are kept here.
declare -A PORT
harness_vars=(HARNESS_DIR RELAY_PID NODE_PID WS_PORT)
keep() { for v in "${harness_vars[@]}"; do eval "KEPT_${1}_$v=\${$v:-}"; done; }
take() { for v in "${harness_vars[@]}"; do eval "$v=\${KEPT_${1}_$v:-}"; done; }
cleanup() {
  for build in $BUILDS; do take "$build"; harness_stop || true; done
  rm -rf "$work"
}
trap cleanup EXIT
die() { echo "frame_read_ahead.sh: $*" >&2; exit 1; }
field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p"; }

for build in $BUILDS; do
  node=${NODES[build - 1]}
  echo "build $build: $node" >&2
  NODE_BIN=$node STORAGE_YAML="group_fsync: false" harness_start || die "$node did not start"
  PORT[$build]=$WS_PORT
  keep "$build"
done

# case: name action size pad frame_bytes
CASES=(
  "write_1MiB_4KiB_frames write 1048576 0 4096"
  "write_1MiB_one_frame write 1048576 0 0"
  "write_4MiB_4KiB_frames write 4194304 0 4096"
  "write_4MiB_one_frame write 4194304 0 0"
  "ping_1MiB_4KiB_frames ping 0 1048576 4096"
  "ping_1MiB_one_frame ping 0 1048576 0"
)
selected=()
for c in "${CASES[@]}"; do
  [[ ${c%% *} =~ $MATCH ]] && selected+=("$c")
done
CASES=("${selected[@]}")
[ ${#CASES[@]} -gt 0 ] || { echo "frame_read_ahead.sh: no case matches $MATCH" >&2; exit 2; }

run_case() {  # port connections action size pad frame_bytes -> "ops_per_sec p50_ms"
  local line
  line=$("$BIN_DIR/load_client" --port "$1" --connections "$2" --action "$3" --size "$4" \
    --pad "$5" --frame-bytes "$6" --seconds "$SECONDS_PER_RUN" --blocks 4) ||
    die "$3 size $4 pad $5 frames $6 failed: $line"
  echo "$line" >&2
  echo "$(field ops_per_sec <<<"$line") $(field p50_ms <<<"$line")"
}

for ((round = 1; round <= ROUNDS; round++)); do
  echo "round $round, load $(cut -d' ' -f1 /proc/loadavg)" >&2
  for c in "${CASES[@]}"; do
    read -r name action size pad frames <<<"$c"
    for conns in $CONNECTIONS; do
      for build in $BUILDS; do
        echo "$round $build $name $conns $(run_case "${PORT[$build]}" "$conns" "$action" "$size" \
          "$pad" "$frames")" >>"$work/results"
      done
    done
  done
done

# Per case, connection count and build past the first: the median over the
# rounds of its ops/s and p50 over build 1's in the same round, then each
# round's ops/s (p50 ms) for build 1 and for it.
echo
for ((b = 1; b <= ${#NODES[@]}; b++)); do echo "build $b: ${NODES[b - 1]}"; done
printf '%-24s %5s %5s  %-22s  %s\n' case conns build "median ratio ops/s p50" \
  "per round: build 1 ops/s (p50 ms) / this build"
for c in "${CASES[@]}"; do
  read -r name _ <<<"$c"
  for conns in $CONNECTIONS; do
    for ((b = 2; b <= ${#NODES[@]}; b++)); do
      awk -v name="$name" -v conns="$conns" -v b="$b" '
        function median(a, k,   i, j, t) {
          for (i = 1; i <= k; i++) for (j = i + 1; j <= k; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
          return k % 2 ? a[(k + 1) / 2] : (a[k / 2] + a[k / 2 + 1]) / 2
        }
        $3 == name && $4 == conns { ops[$1, $2] = $5; p50[$1, $2] = $6; if ($1 > n) n = $1 }
        END {
          for (r = 1; r <= n; r++) {
            ro[r] = ops[r, b] / ops[r, 1]; rp[r] = p50[r, b] / p50[r, 1]
            rounds = rounds sprintf("%.0f(%.1f)/%.0f(%.1f) ", ops[r, 1], p50[r, 1], ops[r, b], p50[r, b])
          }
          printf "%-24s %5s %5s  %-22s  %s\n", name, conns, b,
                 sprintf("%.2f %.2f", median(ro, n), median(rp, n)), rounds
        }' "$work/results"
    done
  done
done
