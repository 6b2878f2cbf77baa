#!/usr/bin/env bash
# Large stores: builds a store of N blocks the way the node writes them
# (scale_store build), times in one process the work that grows with the
# store (scale_store measure: merkle rebuild and its peak RSS, the block count
# read, a health tick, cluster snapshot, folder summary), then starts the real
# node on the store with a cold and then a warm page cache and reports:
#   ready_s      start of the process to /readyz answering 200
#   rebuild_ms   the activation rebuild ("duration_ms" of merkle_status.json)
#   peak_rss_mib the node's VmHWM through start-up, that rebuild and five
#                health snapshots after it (one a second)
#   ping_max_ms  slowest WebSocket ping meanwhile (one connection, back to
#                back; ping_p99_ms the worst p99 of its two-second runs)
#   idle_ping_max_ms  the same for ten seconds after that, with the node idle:
#                the machine's own latency floor to read ping_max_ms against
# The cold run drops the page cache first, which needs root. NODE_RUNS picks
# the node runs ("cold warm" by default; empty for the in-process part only).
#
# usage: bench/scale_bench.sh BIN_DIR N [STORE_DIR]
# The store is built in the given directory (default /tmp/qel-scale-N) unless it holds
# one already, and is removed at the end unless KEEP_STORE=1.
set -euo pipefail
BIN_DIR=${1:?usage: scale_bench.sh BIN_DIR N [STORE_DIR]}
N=${2:?usage: scale_bench.sh BIN_DIR N [STORE_DIR]}
STORE=${3:-/tmp/qel-scale-$N}
source "$(dirname "$0")/node_harness.sh"
harness_usage "scale_bench.sh BIN_DIR N [STORE_DIR]"
harness_most_args 3 $#
harness_number "$N"
harness_args_taken

cleanup() {
  harness_stop
  [ "${KEEP_STORE:-0}" = 1 ] || rm -rf "$STORE"
}
trap cleanup EXIT

if [ ! -d "$STORE/blocks" ]; then
  mkdir -p "$STORE"
  echo "building $N blocks in $STORE (df before: $(df -h --output=avail "$STORE" | tail -1))"
  "$BIN_DIR/scale_store" build "$STORE" "$N" 4
fi
echo "store: $(du -sh "$STORE" | cut -f1) on disk"
"$BIN_DIR/scale_store" measure "$STORE"

export STORE_DIR=$STORE TELEMETRY_YAML="snapshot_interval_sec: 1" NODE_START_SECONDS=3600
relay_start

health_lines() { wc -l <"$HARNESS_DIR/telemetry/health.jsonl" 2>/dev/null || echo 0; }

# Pings for two seconds; prints "max p99" in milliseconds.
ping_run() {
  "$BIN_DIR/load_client" --port "$WS_PORT" --action ping --seconds 2 |
    sed -n 's/.*p99_ms=\([0-9.]*\).*max_ms=\([0-9.]*\).*/\2 \1/p'
}
larger() { awk -v a="$1" -v b="${2:-0}" 'BEGIN { print (b > a) ? b : a }'; }

run_node() {  # cold|warm
  local cache=$1 ready_at code ping_max=0 ping_p99=0 idle_max=0 max p99 lines_after i
  rm -rf "$HARNESS_DIR/telemetry" "$STORE/data/cache/merkle_status.json"
  if [ "$cache" = cold ]; then
    sync
    echo 3 >/proc/sys/vm/drop_caches
  fi
  node_restart
  code=000
  until [ "$code" = 200 ]; do
    kill -0 "$NODE_PID" 2>/dev/null || { cat "$HARNESS_DIR/node.err" >&2; return 1; }
    code=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$HEALTH_PORT/readyz" || true)
    [ "$code" = 200 ] || sleep 0.05
  done
  ready_at=$(date +%s.%N)
  # Ping in two-second runs until the activation rebuild has ended and five
  # health snapshots have followed it.
  lines_after=-1
  for ((i = 0; i < 3600; i++)); do
    read -r max p99 < <(ping_run)
    ping_max=$(larger "$ping_max" "$max")
    ping_p99=$(larger "$ping_p99" "$p99")
    if [ "$lines_after" -lt 0 ] && [ -f "$STORE/data/cache/merkle_status.json" ]; then
      lines_after=$(( $(health_lines) + 5 ))
    fi
    [ "$lines_after" -ge 0 ] && [ "$(health_lines)" -ge "$lines_after" ] && break
  done
  for i in 1 2 3 4 5; do
    read -r max p99 < <(ping_run)
    idle_max=$(larger "$idle_max" "$max")
  done
  local peak rebuild_ms
  peak=$(awk '/^VmHWM:/ { printf "%.1f", $2 / 1024 }' "/proc/$NODE_PID/status")
  rebuild_ms=$(sed -n 's/.*"duration_ms":\([0-9]*\).*/\1/p' "$STORE/data/cache/merkle_status.json")
  kill -TERM "$NODE_PID" && wait "$NODE_PID" 2>/dev/null || true
  NODE_PID=
  printf 'node blocks=%s cache=%s ready_s=%.2f rebuild_ms=%s peak_rss_mib=%s ping_max_ms=%s ping_p99_ms=%s idle_ping_max_ms=%s\n' \
    "$N" "$cache" "$(awk -v a="$ready_at" -v b="$NODE_STARTED_AT" 'BEGIN { print a - b }')" \
    "$rebuild_ms" "$peak" "$ping_max" "$ping_p99" "$idle_max"
}

for run in ${NODE_RUNS-cold warm}; do run_node "$run"; done
