#!/usr/bin/env bash
# What a client that wants to exhaust the node's memory achieves: each
# scenario of memory_attack against a fresh node (relay double in
# development mode), printing the node's resident memory before, at its peak
# and after the connections closed, and the size of its data directories.
# The write scenarios run behind a relay that takes 4 s (inside its 5 s
# timeout) to validate each block, against 256 MiB node-wide and 128 MiB
# per-connection buffered-bytes budgets: 11 MiB bodies (over the largest
# block) and 4 MiB ones (the largest block). Then the messages being
# received: 400 connections from 4 addresses that stall 15 MiB into a 16 MiB
# message (20 s message deadline) while a well-behaved client writes and
# reads, and 40 connections idle after one 15 MiB message each, both against
# a 256 MiB node budget; and 100 connections from 20 addresses that each
# pipeline two 11 MiB and two 3.9 MiB writes behind a relay that validates in
# 1.5 s, against a 48 MiB node budget. Then senders that stall while a
# well-behaved client sends honest messages, against a 32 MiB node budget
# (20 s message deadline): three connections (three addresses) that send the
# first 64 KiB frame of a fragmented message and stall, while 130 KiB
# messages go in 4 KiB frames; six that declare a 12 MiB frame and send one
# byte every 2 s, while 64 KiB messages go in one frame; and 400 (four
# addresses) that each declare a 1 MiB frame, send 192 KiB of it and stall:
# what the node takes off their sockets must stay within the room it grants.
#
#   bench/memory_bounds.sh BIN_DIR [messages|stalls|declarers|busy|floods]
#
# "messages" runs only the message scenarios, "stalls" only the stalling
# senders, "declarers" only the 400 stalled declarers, "busy" only the 100
# busy connections. "floods" (not in the default run) runs 2, 8, 16 and 32
# connections, each from its own address, sending 16 MiB texts of tiny
# values (`[{},...]`, `[[],...]`, `[0,...]`) back to back beside honest
# 64 KiB and 8 MiB writes, at a 48 MiB budget and at the default budget
# with file_pool 64; FLOOD_BUDGETS ("48m default"), FLOOD_KINDS ("objects
# arrays zeros") and FLOOD_CONNECTIONS ("2 8 16 32") narrow it.
#
# BIN_DIR holds qel-storage-server, relay_double and memory_attack (a build
# with -DQEL_BUILD_BENCH=ON). NODE_BIN overrides the node binary (to measure
# another build against the same client). LOG_DIR (optional) keeps each
# run's node.err as LOG_DIR/run<N>.node.err.
set -euo pipefail
BIN_DIR=$(cd "${1:?usage: memory_bounds.sh BIN_DIR [messages|stalls|declarers|busy|floods]}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
source "$here/node_harness.sh"
harness_usage "memory_bounds.sh BIN_DIR [messages|stalls|declarers|busy|floods]"
harness_most_args 2 $#
[ $# -lt 2 ] || harness_choice "$2" messages stalls declarers busy floods
harness_args_taken
trap 'harness_stop || true' EXIT

run() {  # memory_attack arguments...
  harness_start
  [ -z "${RELAY_VALIDATE_DELAY_MS:-}" ] || relay_validate_delay "$RELAY_VALIDATE_DELAY_MS"
  "$BIN_DIR/memory_attack" --port "$WS_PORT" --pid "$NODE_PID" "$@"
  echo "disk_kib=$(du -sk "$HARNESS_DIR/blocks" "$HARNESS_DIR/data" | awk '{s += $1} END {print s}')" \
       "overflow_lines=$(grep -c 'write queue overflow' "$HARNESS_DIR/node.err" || true)"
  if [ -n "${LOG_DIR:-}" ]; then
    mkdir -p "$LOG_DIR"
    runs=$((${runs:-0} + 1))
    cp "$HARNESS_DIR/node.err" "$LOG_DIR/run$runs.node.err"
  fi
  harness_stop
}

message_scenarios() {
  EXTRA_YAML="limits:\n  max_buffered_bytes_total: 268435456\n  ws_message_timeout_ms: 20000" \
    run --scenario stalled_messages --connections 400 --addresses 4 --size 16777216 \
        --sent 15728640 --hold 30
  EXTRA_YAML="limits:\n  max_buffered_bytes_total: 268435456" \
    run --scenario idle_after_message --connections 40 --size 15728640 --settle 3
  busy_scenario
  stall_scenarios
}

busy_scenario() {
  EXTRA_YAML="limits:\n  max_buffered_bytes_total: 50331648" STORAGE_YAML="max_block_bytes: 4194304" \
    RELAY_VALIDATE_DELAY_MS=1500 run --scenario pipelined_writes --connections 100 --addresses 20 \
        --requests 4 --size 11534336,11534336,4089446,4089446
}

stall_scenarios() {
  EXTRA_YAML="limits:\n  max_buffered_bytes_total: 33554432\n  ws_message_timeout_ms: 20000" \
    run --scenario stalled_messages --connections 3 --addresses 3 --size 65536 --sent 65536 \
        --stall-frames 1 --hold 45 --honest 133120 --honest-frames 1
  EXTRA_YAML="limits:\n  max_buffered_bytes_total: 33554432\n  ws_message_timeout_ms: 20000" \
    run --scenario stalled_messages --connections 6 --addresses 6 --size 12582912 --sent 1024 \
        --trickle 2 --hold 45 --honest 65536
  declarers_scenario
}

declarers_scenario() {
  EXTRA_YAML="limits:\n  max_buffered_bytes_total: 33554432\n  ws_message_timeout_ms: 60000" \
    run --scenario stalled_messages --connections 400 --addresses 4 --size 1048576 --sent 196608 \
        --hold 15
}
flood_scenarios() {
  local budget kind n yaml
  for budget in ${FLOOD_BUDGETS:-48m default}; do
    case $budget in
      48m) yaml="limits:\n  max_buffered_bytes_total: 50331648" ;;
      default) yaml="threads:\n  file_pool: 64" ;;
      *) echo "memory_bounds.sh: unknown budget $budget" >&2; return 2 ;;
    esac
    for kind in ${FLOOD_KINDS:-objects arrays zeros}; do
      for n in ${FLOOD_CONNECTIONS:-2 8 16 32}; do
        echo "budget=$budget kind=$kind connections=$n"
        EXTRA_YAML=$yaml STORAGE_YAML="max_block_bytes: 8388608" \
          run --scenario room --row "floods_$kind" --connections "$n" --addresses "$n" \
              --hold 30 --settle 3
      done
    done
  done
}
if [ "${2:-}" = floods ]; then
  flood_scenarios
  exit 0
fi
if [ "${2:-}" = stalls ]; then
  stall_scenarios
  exit 0
fi
if [ "${2:-}" = messages ]; then
  message_scenarios
  exit 0
fi
if [ "${2:-}" = declarers ]; then
  declarers_scenario
  exit 0
fi
if [ "${2:-}" = busy ]; then
  busy_scenario
  exit 0
fi

run --scenario pipelined_reads --connections 1 --requests 1000 --hold 8
run --scenario read_batches --connections 1 --requests 200 --hold 8
run --scenario read_batches --connections 4 --requests 200 --hold 8
run --scenario finished_batches --requests 2000

EXTRA_YAML="limits:\n  max_buffered_bytes_total: 268435456\n  max_buffered_bytes_per_connection: 134217728" \
  RELAY_VALIDATE_DELAY_MS=4000 run --scenario pipelined_writes --connections 2 --requests 50 --size 11534336
EXTRA_YAML="limits:\n  max_buffered_bytes_total: 268435456\n  max_buffered_bytes_per_connection: 134217728" \
  RELAY_VALIDATE_DELAY_MS=4000 run --scenario pipelined_writes --connections 2 --requests 50 --size 4194304
message_scenarios
