#!/usr/bin/env bash
# What a client that wants to exhaust the node's memory achieves: each
# scenario of memory_attack against a fresh node (relay double in
# development mode), printing the node's resident memory before, at its peak
# and after the connections closed, and the size of its data directories.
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
  "$BIN_DIR/memory_attack" --port "$WS_PORT" --pid "$NODE_PID" "$@"
  echo "disk_kib=$(du -sk "$HARNESS_DIR/blocks" "$HARNESS_DIR/data" | awk '{s += $1} END {print s}')" \
       "overflow_lines=$(grep -c 'write queue overflow' "$HARNESS_DIR/node.err" || true)"
  harness_stop
}

run --scenario pipelined_reads --connections 1 --requests 1000 --hold 8
run --scenario read_batches --connections 1 --requests 200 --hold 8
run --scenario read_batches --connections 4 --requests 200 --hold 8
run --scenario finished_batches --requests 2000
