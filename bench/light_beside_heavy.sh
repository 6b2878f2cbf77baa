#!/usr/bin/env bash
# How long light requests wait beside heavy neighbours, for several node
# builds alternated round after round. Each round starts every build's node
# afresh (8 I/O threads, a file pool of 4, max_block_bytes 12 MiB) and runs
# against it, in turn:
#   alone:  16 ping and 16 4-KiB-write connections;
#   beside: the same light clients while 4 connections read and 4 write
#           12,000,000-byte blocks (the largest a 16 MiB message carries).
# Every client works on block ids of its own (load_client --id-base) and
# checks every reply (status and byte count; sampled read contents), so a
# run that did less than the real work fails the script.
#
#   bench/light_beside_heavy.sh BIN_DIR NODE_BIN...
#
# BIN_DIR holds relay_double and load_client (a build with
# -DQEL_BUILD_BENCH=ON); each NODE_BIN is a qel-storage-server. ROUNDS (3),
# LIGHT_SECONDS (10) and WARM_SECONDS (3, the heavy clients' head start)
# change the run. Prints per build the median over the rounds (lowest-highest
# beside it) and the last build's ratio to each earlier one within a round,
# its median over the rounds.
set -euo pipefail
BIN_DIR=$(cd "${1:?usage: light_beside_heavy.sh BIN_DIR NODE_BIN...}" && pwd)
shift
[ $# -gt 0 ] || { echo "usage: light_beside_heavy.sh BIN_DIR NODE_BIN..." >&2; exit 2; }
ROUNDS=${ROUNDS:-3}
LIGHT_SECONDS=${LIGHT_SECONDS:-10}
WARM_SECONDS=${WARM_SECONDS:-3}
HEAVY_BYTES=12000000
here=$(cd "$(dirname "$0")" && pwd)
source "$here/node_harness.sh"
harness_usage "light_beside_heavy.sh BIN_DIR NODE_BIN..."
harness_programs "$@"
harness_args_taken

work=$(mktemp -d /tmp/qel-light.XXXXXX)
cleanup() {
  local pid
  for pid in ${client_pids:-}; do kill "$pid" 2>/dev/null || true; done
  harness_stop || true
  rm -rf "$work"
}
trap cleanup EXIT
die() { echo "light_beside_heavy.sh: $*" >&2; exit 1; }
field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p"; }

# Starts a load client in the background; its line goes to $work/<name>.
client() {  # name action connections size seconds id_base [blocks]
  "$BIN_DIR/load_client" --port "$WS_PORT" --action "$2" --connections "$3" --size "$4" \
    --seconds "$5" --id-base "$6" --blocks "${7:-16}" >"$work/$1" 2>>"$work/$1.err" &
  client_pids+=" $!"
}
# Waits for every client started; any failed client fails the script.
wait_clients() {
  local pid failed=0
  for pid in $client_pids; do wait "$pid" || failed=1; done
  client_pids=
  [ "$failed" = 0 ] || { cat "$work"/*.err >&2; die "a load client failed"; }
}
record() {  # round build measure file field
  local value
  value=$(field "$5" <<<" $(cat "$work/$4")")
  [ -n "$value" ] || die "no $5 in $(cat "$work/$4")"
  echo "$1 $2 $3 $value" >>"$work/results"
  echo "  build $2 $3: $value" >&2
}

measures=(alone_ping_p99 alone_ping_max alone_write_p99
          ping_max ping_p99 write_p99 heavy_reads heavy_writes)
names=("alone: ping p99 (ms)" "alone: ping max (ms)" "alone: 4 KiB write p99 (ms)"
       "beside: ping max (ms)" "beside: ping p99 (ms)" "beside: 4 KiB write p99 (ms)"
       "beside: 12 MB reads per s" "beside: 12 MB writes per s")
heavy_seconds=$((WARM_SECONDS + LIGHT_SECONDS + 2))
for ((round = 1; round <= ROUNDS; round++)); do
  for ((b = 1; b <= $#; b++)); do
    echo "round $round, build $b: ${!b}" >&2
    NODE_BIN=${!b} STORAGE_YAML="max_block_bytes: 12582912" \
      EXTRA_YAML="threads:\n  io: 8\n  file_pool: 4" harness_start || die "${!b} did not start"
    client_pids=
    client ping ping 16 0 "$LIGHT_SECONDS" 0
    client write write 16 4096 "$LIGHT_SECONDS" 100
    wait_clients
    record "$round" "$b" alone_ping_p99 ping p99_ms
    record "$round" "$b" alone_ping_max ping max_ms
    record "$round" "$b" alone_write_p99 write p99_ms
    client reads read 4 "$HEAVY_BYTES" "$heavy_seconds" 200 1
    client writes write 4 "$HEAVY_BYTES" "$heavy_seconds" 300 2
    sleep "$WARM_SECONDS"
    client ping ping 16 0 "$LIGHT_SECONDS" 0
    client write write 16 4096 "$LIGHT_SECONDS" 100
    wait_clients
    record "$round" "$b" ping_max ping max_ms
    record "$round" "$b" ping_p99 ping p99_ms
    record "$round" "$b" write_p99 write p99_ms
    record "$round" "$b" heavy_reads reads ops_per_sec
    record "$round" "$b" heavy_writes writes ops_per_sec
    harness_stop
  done
done

echo
echo "cores: $(nproc), rounds: $ROUNDS, light seconds: $LIGHT_SECONDS (heavy clients from $WARM_SECONDS s before to 2 s after)"
echo "median over the rounds (lowest-highest); ratios: last build / earlier build within a round, median"
printf '%-30s' "measure"
for ((b = 1; b <= $#; b++)); do printf ' | %-22s' "build $b"; done
for ((b = 1; b < $#; b++)); do printf ' | %-11s' "build $# / $b"; done
echo
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR) printf "%.2f", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; else printf "-" }'; }
span() { sort -g | awk 'NR == 1 { lo = $1 } { hi = $1 } END { if (NR) printf "%.2f-%.2f", lo, hi }'; }
for ((m = 0; m < ${#measures[@]}; m++)); do
  printf '%-30s' "${names[$m]}"
  for ((b = 1; b <= $#; b++)); do
    values=$(awk -v b="$b" -v m="${measures[$m]}" '$2 == b && $3 == m { print $4 }' "$work/results")
    printf ' | %-22s' "$(median <<<"$values") ($(span <<<"$values"))"
  done
  for ((b = 1; b < $#; b++)); do
    printf ' | %-11s' "$(awk -v b="$b" -v last="$#" -v m="${measures[$m]}" '
      $3 == m && $2 == b { a[$1] = $4 } $3 == m && $2 == last { c[$1] = $4 }
      END { for (r in c) if (a[r] > 0) print c[r] / a[r] }' "$work/results" | median)"
  done
  echo
done
for ((b = 1; b <= $#; b++)); do echo "build $b: ${!b}"; done
