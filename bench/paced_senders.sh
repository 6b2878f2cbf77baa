#!/usr/bin/env bash
# Honest senders at their own pace and clients that hold receiving room,
# each memory_attack scenario against a fresh node (relay double in
# development mode):
#
# - slow_senders: seven writes at once on an idle node with the default
#   settings (4 MiB at 100 KiB/s in one frame and in 4 KiB frames, 2 MiB at
#   120 KiB/s in 4 KiB frames, 512 KiB at 24 KiB/s, 512 KiB at 200 KiB/s
#   and 4 MiB at 400 KiB/s with a 3 s pause halfway, 2 MiB in 8 fragments
#   2.5 s apart);
# - idle_declarers: 130 connections from 4 addresses each declare a 16 MiB
#   frame and send 2 KiB (reconnecting when dropped) while a client sends
#   8 MiB writes at 2 MiB/s, after the same client alone; node budget
#   256 MiB, storage.max_block_bytes 8 MiB;
# - large_line_waiters: two connections stall 15.9 MiB into a 16 MiB frame,
#   eight 1.5 MiB into a message in 4 KiB frames, while a client writes
#   64 KiB for 40 s; node budget 48 MiB;
# - edges: a 16 MiB message whose last frame is empty; a slow reader's
#   message with a ping between frames while small messages wait; an append
#   chunk over limits.max_chunk_data_bytes (1 MiB here); node budget 48 MiB;
# - trickling_small: 12 connections (from 127.0.0.2, the honest client
#   from 127.0.0.1) send 1 MiB less 1 KiB of 1 MiB frames,
#   then a byte every 1.9 s, while honest 64 KiB, 512 KiB, 1 MiB and 8 MiB
#   writes go on for 60 s (each alone first); node budget 48 MiB;
# - trickling_large: the same with 4 connections holding 16 MiB frames
#   (64 KiB short);
# - trickling_many: the same with 150 such connections from 4 addresses at
#   the default budget;
# - crossing: two connections stall 300 KiB short of 16 MiB frames, 14 send
#   a 1 MiB frame, one byte of a 4 MiB continuation and nothing more, while
#   honest 64 KiB and 256 KiB writes go on for 40 s; node budget 48 MiB.
# The trickling and crossing scenarios allow 8 MiB blocks.
#
#   bench/paced_senders.sh BIN_DIR [SCENARIO...]
#
# BIN_DIR holds qel-storage-server, relay_double and memory_attack (a build
# with -DQEL_BUILD_BENCH=ON). NODE_BIN overrides the node binary (to measure
# another build against the same client). LOG_DIR (optional) keeps each
# run's node.err as LOG_DIR/<scenario>.<time>.node.err.
set -euo pipefail
BIN_DIR=$(cd "${1:?usage: paced_senders.sh BIN_DIR [SCENARIO...]}" && pwd)
shift
here=$(cd "$(dirname "$0")" && pwd)
source "$here/node_harness.sh"
SCENARIOS="slow_senders idle_declarers large_line_waiters edges trickling_small trickling_large
trickling_many crossing"
harness_usage "paced_senders.sh BIN_DIR [SCENARIO...]"
for name in "$@"; do harness_choice "$name" $SCENARIOS; done
harness_args_taken
trap 'harness_stop || true' EXIT

run() {  # name memory_attack arguments...
  local name=$1
  shift
  harness_start
  "$BIN_DIR/memory_attack" --port "$WS_PORT" --pid "$NODE_PID" --scenario "$name" "$@" || true
  if ! kill -0 "$NODE_PID" 2>/dev/null; then echo "paced_senders: the node is gone" >&2; fi
  echo "node_lines gives_way=$(grep -c 'gives way' "$HARNESS_DIR/node.err" || true)" \
       "too_slow=$(grep -c 'too slow' "$HARNESS_DIR/node.err" || true)" \
       "message_timeout=$(grep -c 'message timeout' "$HARNESS_DIR/node.err" || true)" \
       "pong_timeout=$(grep -c 'pong timeout' "$HARNESS_DIR/node.err" || true)"
  if [ -n "${LOG_DIR:-}" ]; then
    mkdir -p "$LOG_DIR"
    cp "$HARNESS_DIR/node.err" "$LOG_DIR/$name.$(date +%H%M%S).node.err"
  fi
  harness_stop
}

scenario() {
  case $1 in
    slow_senders) run slow_senders ;;
    idle_declarers)
      EXTRA_YAML="limits:\n  max_buffered_bytes_total: 268435456" \
        STORAGE_YAML="max_block_bytes: 8388608" \
        run idle_declarers --connections 130 --addresses 4 --size 8388608 --rate 2097152 \
            --requests 4 --hold 60 ;;
    large_line_waiters)
      EXTRA_YAML="limits:\n  max_buffered_bytes_total: 50331648" \
        run large_line_waiters --hold 40 ;;
    edges)
      EXTRA_YAML="limits:\n  max_buffered_bytes_total: 50331648\n  max_chunk_data_bytes: 1048576" \
        run edges --hold 60 ;;
    trickling_small)
      EXTRA_YAML="limits:\n  max_buffered_bytes_total: 50331648" STORAGE_YAML="max_block_bytes: 8388608" \
        run trickling_holders --connections 12 --addresses 1 --size 1048576 --sent 1047552 --trickle 1.9 \
            --hold 60 ;;
    trickling_large)
      EXTRA_YAML="limits:\n  max_buffered_bytes_total: 50331648" STORAGE_YAML="max_block_bytes: 8388608" \
        run trickling_holders --connections 4 --addresses 1 --size 16777216 --sent 16711680 --trickle 1.9 \
            --hold 60 ;;
    trickling_many)
      STORAGE_YAML="max_block_bytes: 8388608" \
        run trickling_holders --connections 150 --addresses 4 --size 16777216 --sent 16711680 \
            --trickle 1.9 --hold 60 ;;
    crossing)
      EXTRA_YAML="limits:\n  max_buffered_bytes_total: 50331648" STORAGE_YAML="max_block_bytes: 8388608" \
        run crossing_holders --connections 14 --addresses 1 --hold 40 ;;
    *) echo "paced_senders: unknown scenario $1" >&2; return 1 ;;
  esac
}

if [ $# -eq 0 ]; then set -- slow_senders idle_declarers large_line_waiters edges; fi
for name in "$@"; do scenario "$name"; done
