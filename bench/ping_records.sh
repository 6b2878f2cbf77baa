#!/usr/bin/env bash
# What the telemetry streams keep of a full-rate ping run: each build's node,
# every stream at its defaults but the file size (raised so nothing rotates
# away), takes ping on CONNECTIONS connections for SECONDS_PER_RUN; then, once
# its writer has written everything, the script counts the "requests" and
# "ws_sessions" lines beside the pings answered. Each ping should leave one
# requests line and two ws_sessions lines ("in", "out"), and no record should
# be dropped: "dropped" is the node's own count (the last
# "telemetry_overflow" line, which it prints every 100th drop), "missing"
# the ws_sessions and requests lines short of three a ping (beside the
# connects and disconnects).
#
#   bench/ping_records.sh BIN_DIR NODE_BIN...
#
# ROUNDS (1), SECONDS_PER_RUN (4), CONNECTIONS (16), IO_THREADS (all cores).
set -euo pipefail
BIN_DIR=$(cd "${1:?usage: ping_records.sh BIN_DIR NODE_BIN...}" && pwd)
shift
[ $# -gt 0 ] || { echo "usage: ping_records.sh BIN_DIR NODE_BIN..." >&2; exit 2; }
ROUNDS=${ROUNDS:-1}
SECONDS_PER_RUN=${SECONDS_PER_RUN:-4}
CONNECTIONS=${CONNECTIONS:-16}
IO_THREADS=${IO_THREADS:-$(nproc)}
here=$(cd "$(dirname "$0")" && pwd)
source "$here/node_harness.sh"
harness_usage "ping_records.sh BIN_DIR NODE_BIN..."
harness_programs "$@"
harness_number "$ROUNDS"
harness_number "$SECONDS_PER_RUN"
harness_number "$CONNECTIONS"
harness_args_taken

trap 'harness_stop || true' EXIT
die() { echo "ping_records.sh: $*" >&2; exit 1; }
lines() { if [ -f "$1" ]; then wc -l <"$1"; else echo 0; fi; }

printf '%-6s %-6s %10s %10s %14s %14s %10s %8s\n' build round pings requests "requests/ping" ws_sessions missing dropped
for ((round = 1; round <= ROUNDS; round++)); do
  for ((b = 1; b <= $#; b++)); do
    NODE_BIN=${!b} TELEMETRY_YAML="log_max_size_mb: 4096" \
      EXTRA_YAML="threads:\n  io: $IO_THREADS" harness_start || die "${!b} did not start"
    dir=$HARNESS_DIR/telemetry
    before_ws=$(lines "$dir/ws_sessions.jsonl")
    before_requests=$(lines "$dir/requests.jsonl")
    line=$("$BIN_DIR/load_client" --port "$WS_PORT" --action ping --connections "$CONNECTIONS" \
      --seconds "$SECONDS_PER_RUN") || die "ping on ${!b} failed: $line"
    pings=$(sed -n 's/.* ops=\([0-9]*\).*/\1/p' <<<" $line")
    # The writer is done when the files stop growing.
    last=-1
    for ((i = 0; i < 100; i++)); do
      now=$(($(lines "$dir/requests.jsonl") + $(lines "$dir/ws_sessions.jsonl")))
      [ "$now" = "$last" ] && break
      last=$now
      sleep 0.3
    done
    requests=$(($(lines "$dir/requests.jsonl") - before_requests))
    ws=$(($(lines "$dir/ws_sessions.jsonl") - before_ws))
    missing=$((3 * pings + 2 * CONNECTIONS - requests - ws))
    [ "$missing" -lt 0 ] && missing=0
    dropped=$(sed -n 's/^telemetry_overflow: \([0-9]*\) events dropped.*/\1/p' "$HARNESS_DIR/node.err" | tail -1)
    printf '%-6s %-6s %10s %10s %14s %14s %10s %8s\n' "$b" "$round" "$pings" "$requests" \
      "$(awk -v r="$requests" -v p="$pings" 'BEGIN { printf "%.4f", p ? r / p : 0 }')" \
      "$ws" "$missing" "${dropped:-0}"
    harness_stop
  done
done
for ((b = 1; b <= $#; b++)); do echo "build $b: ${!b}"; done
