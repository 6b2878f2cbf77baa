#!/usr/bin/env bash
# Clients that do not take their replies, each scenario of non_reader against
# a fresh node (relay double in development mode) while a well-behaved client
# writes a 64 KiB block every half second; prints when the node closed each
# connection and how the well-behaved client was answered:
#   - one connection with a 4 KiB receive buffer sends 12 reads of a 4 MiB
#     block and never reads (32 MiB node budget, 5 s pong deadline);
#   - four connections send 40 heartbeats with 1 MiB ids and never read
#     (256 MiB node budget, 5 s pong deadline);
#   - the first again with the default pong deadline, so the write deadline
#     finds it;
#   - four connections each pipeline two reads of an 11 MiB block and two
#     11 MiB writes, then read their replies (256 MiB node budget).
# With "large_reads": 16, 32 and 64 connections, each from its own address,
# ask 8 reads of a 12 MiB block and never read, at a 48 MiB node budget and
# at the default budget with 64 file-pool threads, while honest 64 KiB and
# 8 MiB writes and pings go on (each also alone first): the node's
# anonymous resident growth and the honest requests' times.
#
#   bench/non_readers.sh BIN_DIR [large_reads]
#
# BIN_DIR holds qel-storage-server, relay_double and non_reader (a build
# with -DQEL_BUILD_BENCH=ON). NODE_BIN overrides the node binary (to measure
# another build against the same client).
set -euo pipefail
BIN_DIR=$(cd "${1:?usage: non_readers.sh BIN_DIR [large_reads]}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
source "$here/node_harness.sh"
harness_usage "non_readers.sh BIN_DIR [large_reads]"
harness_most_args 2 $#
[ $# -lt 2 ] || harness_choice "$2" large_reads
harness_args_taken
trap 'harness_stop || true' EXIT

run() {  # non_reader arguments...
  harness_start
  "$BIN_DIR/non_reader" --port "$WS_PORT" --pid "$NODE_PID" "$@"
  echo "closing_lines: write=$(grep -c 'write timeout' "$HARNESS_DIR/node.err" || true)" \
       "pong=$(grep -c 'pong timeout' "$HARNESS_DIR/node.err" || true)" \
       "message=$(grep -c 'message timeout' "$HARNESS_DIR/node.err" || true)"
  harness_stop
}

if [ "${2:-}" = large_reads ]; then
  for budget in "limits:\n  max_buffered_bytes_total: 50331648" "threads:\n  file_pool: 64"; do
    for connections in 16 32 64; do
      echo "# $(printf '%b' "$budget" | tr '\n' ' ')"
      EXTRA_YAML="$budget" STORAGE_YAML="max_block_bytes: 12582912" \
        run --scenario large_reads --connections "$connections" --requests 8 \
            --size 12000000 --hold 40
    done
  done
  exit 0
fi

small="limits:\n  max_buffered_bytes_total: 33554432"
large="limits:\n  max_buffered_bytes_total: 268435456"
pong5="\n  ws_pong_timeout_ms: 5000"
EXTRA_YAML="$small$pong5" run --scenario reads --connections 1 --requests 12 --hold 30
EXTRA_YAML="$large$pong5" run --scenario heartbeats --connections 4 --requests 40 --size 1048576 --hold 30
EXTRA_YAML="$small" run --scenario reads --connections 1 --requests 12 --hold 75
EXTRA_YAML="$large" STORAGE_YAML="max_block_bytes: 12582912" \
  run --scenario pipelined --connections 4 --size 11534336 --hold 45
