#!/usr/bin/env bash
# Start-up time of the real node on a large store, by hand (root needed for
# the cold page cache):
#   bench/startup_scale.sh BIN_DIR [BLOCKS] [KILL_CYCLES] [NODE_BINARY]
# Builds (once, kept in $SCALE_DIR) a store of BLOCKS blocks with
# bin/startup_scale, then prints the node's start-to-ready time (process
# start to "Сервер запущен") with a cold page cache (sync, drop_caches) and
# a warm one; then KILL_CYCLES times runs a write load for a second, kills
# the node with SIGKILL in mid-load and prints kill-to-ready of the next
# start beside the number of commit records so far. NODE_BINARY defaults to
# BIN_DIR/qel-storage-server (pass another build's to compare).
set -euo pipefail
BIN_DIR=${1:?usage: startup_scale.sh BIN_DIR [BLOCKS] [KILL_CYCLES] [NODE_BINARY]}
BLOCKS=${2:-100000}
KILL_CYCLES=${3:-20}
NODE_BIN=${4:-$BIN_DIR/qel-storage-server}
SCALE_DIR=${SCALE_DIR:-/tmp/qel-startup-scale-$BLOCKS}
source "$(dirname "$0")/node_harness.sh"
harness_usage "startup_scale.sh BIN_DIR [BLOCKS] [KILL_CYCLES] [NODE_BINARY]"
harness_most_args 4 $#
harness_number "$BLOCKS"
harness_number "$KILL_CYCLES"
harness_programs "$NODE_BIN"
harness_args_taken

if [ ! -d "$SCALE_DIR/data" ]; then
  mkdir -p "$SCALE_DIR"
  "$BIN_DIR/startup_scale" "$SCALE_DIR/blocks" "$SCALE_DIR/data" "$BLOCKS" 4 16
fi

RUN_DIR=$(mktemp -d /tmp/qel-startup-run.XXXXXX)
NODE_PID= RELAY_PID=
cleanup() {
  [ -n "$NODE_PID" ] && kill -KILL "$NODE_PID" 2>/dev/null && wait "$NODE_PID" 2>/dev/null
  [ -n "$RELAY_PID" ] && kill -TERM "$RELAY_PID" 2>/dev/null && wait "$RELAY_PID" 2>/dev/null
  rm -rf "$RUN_DIR"
}
trap cleanup EXIT
"$BIN_DIR/relay_double" --dev --cert-dir "$RUN_DIR/relay" >"$RUN_DIR/relay.out" 2>&1 &
RELAY_PID=$!
wait_for_line "$RUN_DIR/relay.out" "listening on" 20
RELAY_PORT=$(sed -n 's/.*listening on 127.0.0.1:\([0-9]*\).*/\1/p' "$RUN_DIR/relay.out")
WS_PORT=$(free_port)
HEALTH_PORT=$(free_port)
cat >"$RUN_DIR/node.conf" <<CONF
ws_port: $WS_PORT
ws_bind: "127.0.0.1"
health_port: $HEALTH_PORT
health_bind: "127.0.0.1"
relay:
  url: "https://127.0.0.1:$RELAY_PORT"
  ca_bundle: "$RUN_DIR/relay/ca.pem"
storage:
  blocks_dir: "$SCALE_DIR/blocks"
  data_dir: "$SCALE_DIR/data"
  metadata_index: true
telemetry:
  json_dir: "$RUN_DIR/telemetry"
wallet:
  wallet_id: "load-client-wallet"
CONF

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }

# Starts the node; READY_MS: milliseconds from `since` to "Сервер запущен".
start_until_ready() {  # since_ms
  "$NODE_BIN" "$RUN_DIR/node.conf" >"$RUN_DIR/node.out" 2>"$RUN_DIR/node.err" &
  NODE_PID=$!
  while ! grep -q "Сервер запущен" "$RUN_DIR/node.out" 2>/dev/null; do
    if ! kill -0 "$NODE_PID" 2>/dev/null; then
      cat "$RUN_DIR/node.out" "$RUN_DIR/node.err" >&2
      return 1
    fi
    sleep 0.01
  done
  READY_MS=$(( $(now_ms) - $1 ))
}

kill_node() {
  kill -KILL "$NODE_PID" 2>/dev/null || true
  wait "$NODE_PID" 2>/dev/null || true
  NODE_PID=
}

commit_records() { find "$SCALE_DIR/data/sync/commits" -maxdepth 1 -name '*.json' | wc -l; }

echo "store: $BLOCKS blocks, $(commit_records) commit records, node $NODE_BIN"
sync
if echo 3 >/proc/sys/vm/drop_caches 2>/dev/null; then
  start_until_ready "$(now_ms)"
  echo "cold start to ready: $READY_MS ms"
else
  echo "cold start: cannot drop the page cache (not root?)"
fi
kill_node
start_until_ready "$(now_ms)"
echo "warm start to ready: $READY_MS ms"

for ((cycle = 1; cycle <= KILL_CYCLES; cycle++)); do
  "$BIN_DIR/load_client" --port "$WS_PORT" --action write --connections 8 --blocks 64 \
    --seconds 3 >"$RUN_DIR/load.out" 2>&1 &
  load_pid=$!
  sleep 1
  killed=$(now_ms)
  kill_node
  wait "$load_pid" 2>/dev/null || true
  start_until_ready "$killed"
  echo "cycle $cycle: $(commit_records) commit records, kill to ready $READY_MS ms"
done
kill_node
