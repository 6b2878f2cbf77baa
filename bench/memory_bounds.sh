#!/usr/bin/env bash
# What a client that wants to exhaust the node's memory achieves: each
# scenario of memory_attack against a fresh node (relay double in
# development mode), printing the node's resident memory before, at its peak
# and after the connections closed, and the size of its data directories.
# The write scenarios run behind a relay that takes 4 s (inside its 5 s
# timeout) to validate each block, against 256 MiB node-wide and 128 MiB
# per-connection buffered-bytes budgets: 11 MiB bodies (over the largest
# block) and 4 MiB ones (the largest block).
#
#   bench/memory_bounds.sh BIN_DIR
#
# BIN_DIR holds qel-storage-server, relay_double and memory_attack (a build
# with -DQEL_BUILD_BENCH=ON). NODE_BIN overrides the node binary (to measure
# another build against the same client).
set -euo pipefail
BIN_DIR=$(cd "${1:?usage: memory_bounds.sh BIN_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
source "$here/node_harness.sh"
trap 'harness_stop || true' EXIT

run() {  # memory_attack arguments...
  harness_start
  if [ -n "${RELAY_VALIDATE_DELAY_MS:-}" ]; then
    local control
    control=$(sed -n 's/.*control on 127.0.0.1:\([0-9]*\).*/\1/p' "$HARNESS_DIR/relay.out")
    curl -sf -X POST "http://127.0.0.1:$control/script" -d \
      "{\"path\":\"/block/validate\",\"times\":0,\"delay_ms\":$RELAY_VALIDATE_DELAY_MS,\"json\":{\"ok\":true,\"valid\":true}}" \
      >/dev/null
  fi
  "$BIN_DIR/memory_attack" --port "$WS_PORT" --pid "$NODE_PID" "$@"
  echo "disk_kib=$(du -sk "$HARNESS_DIR/blocks" "$HARNESS_DIR/data" | awk '{s += $1} END {print s}')" \
       "overflow_lines=$(grep -c 'write queue overflow' "$HARNESS_DIR/node.err" || true)"
  harness_stop
}

run --scenario pipelined_reads --connections 1 --requests 1000 --hold 8
run --scenario read_batches --connections 1 --requests 200 --hold 8
run --scenario read_batches --connections 4 --requests 200 --hold 8
run --scenario finished_batches --requests 2000

EXTRA_YAML="limits:\n  max_buffered_bytes_total: 268435456\n  max_buffered_bytes_per_connection: 134217728" \
  RELAY_VALIDATE_DELAY_MS=4000 run --scenario pipelined_writes --connections 2 --requests 50 --size 11534336
EXTRA_YAML="limits:\n  max_buffered_bytes_total: 268435456\n  max_buffered_bytes_per_connection: 134217728" \
  RELAY_VALIDATE_DELAY_MS=4000 run --scenario pipelined_writes --connections 2 --requests 50 --size 4194304
