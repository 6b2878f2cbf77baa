#!/usr/bin/env bash
# Large reads beside many small writes on a one-thread file pool: a read of a
# block known to be large runs on the work pool, and its result must be
# handed on from there, not queued behind the file pool's small jobs. For
# each node build, alternated round after round on a fresh node (8 I/O
# threads, file_pool FILE_POOL, max_block_bytes 12 MiB): 2 connections read
# 12,000,000-byte blocks while 32 write 4 KiB blocks, for RUN_SECONDS.
#
#   bench/large_reads_beside_writes.sh BIN_DIR NODE_BIN...
#
# BIN_DIR holds relay_double and load_client (-DQEL_BUILD_BENCH=ON). ROUNDS
# (3), RUN_SECONDS (10), FILE_POOL (1) and WRITERS (32) change the run. Prints
# per build and round the large reads per second and their p50, and the
# 4 KiB writes per second (every reply is checked by load_client).
set -euo pipefail
BIN_DIR=$(cd "${1:?usage: large_reads_beside_writes.sh BIN_DIR NODE_BIN...}" && pwd)
shift
[ $# -gt 0 ] || { echo "usage: large_reads_beside_writes.sh BIN_DIR NODE_BIN..." >&2; exit 2; }
ROUNDS=${ROUNDS:-3}
SECONDS_RUN=${RUN_SECONDS:-10}
FILE_POOL=${FILE_POOL:-1}
WRITERS=${WRITERS:-32}
here=$(cd "$(dirname "$0")" && pwd)
source "$here/node_harness.sh"
harness_usage "large_reads_beside_writes.sh BIN_DIR NODE_BIN..."
harness_programs "$@"
harness_args_taken

work=$(mktemp -d /tmp/qel-large-reads.XXXXXX)
# Clients still running (a failed round) go with the node.
trap '[ -z "${client_pids:-}" ] || kill $client_pids 2>/dev/null; harness_stop || true; rm -rf "$work"' EXIT
die() { echo "large_reads_beside_writes.sh: $*" >&2; exit 1; }
field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<" $2"; }

client() {  # name action connections size id_base blocks
  "$BIN_DIR/load_client" --port "$WS_PORT" --action "$2" --connections "$3" --size "$4" \
    --seconds "$SECONDS_RUN" --id-base "$5" --blocks "$6" >"$work/$1" 2>>"$work/$1.err" &
  client_pids+=" $!"
}

echo "cores: $(nproc), file_pool $FILE_POOL, $WRITERS writers of 4 KiB, 2 readers of 12,000,000 bytes, $SECONDS_RUN s"
for ((round = 1; round <= ROUNDS; round++)); do
  for ((b = 1; b <= $#; b++)); do
    NODE_BIN=${!b} STORAGE_YAML="max_block_bytes: 12582912" \
      EXTRA_YAML="threads:\n  io: 8\n  file_pool: $FILE_POOL" harness_start || die "${!b} did not start"
    client_pids=
    client reads read 2 12000000 200 1
    client writes write "$WRITERS" 4096 100 16
    failed=0
    for pid in $client_pids; do wait "$pid" || failed=1; done
    client_pids=
    [ "$failed" = 0 ] || { cat "$work"/*.err >&2; die "a load client failed"; }
    reads=$(cat "$work/reads")
    writes=$(cat "$work/writes")
    echo "round $round build $b: large reads/s $(field ops_per_sec "$reads")" \
         "p50_ms $(field p50_ms "$reads") p99_ms $(field p99_ms "$reads")" \
         "| 4 KiB writes/s $(field ops_per_sec "$writes") p50_ms $(field p50_ms "$writes")"
    harness_stop
  done
done
for ((b = 1; b <= $#; b++)); do echo "build $b: ${!b}"; done
