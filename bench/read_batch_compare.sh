#!/usr/bin/env bash
# Read batches of 1 MiB blocks from page cache against nginx serving the same
# bytes as files to wrk, on 1 and on 16 connections, measured in the same run
# (each node run followed at once by nginx's run with as many connections)
# and printed as one table of ratios. Every node item is compared byte for
# byte with its file; every nginx response must be a 200 of the full length.
#
#   bench/read_batch_compare.sh BIN_DIR [SECONDS]
#
# BIN_DIR holds qel-storage-server, relay_double and read_batch_client (a
# build with -DQEL_BUILD_BENCH=ON). Installs nginx and wrk from Debian when
# they are missing.
set -euo pipefail
BIN_DIR=$(cd "${1:?usage: read_batch_compare.sh BIN_DIR [SECONDS]}" && pwd)
SECONDS_PER_RUN=${2:-5}
IO_THREADS=${IO_THREADS:-$(nproc)}
BLOCKS=16
here=$(cd "$(dirname "$0")" && pwd)
source "$here/node_harness.sh"
harness_usage "read_batch_compare.sh BIN_DIR [SECONDS]"
harness_most_args 2 $#
harness_number "$SECONDS_PER_RUN"
harness_args_taken

need=()
command -v nginx >/dev/null || need+=(nginx-light)
command -v wrk >/dev/null || need+=(wrk)
if [ ${#need[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y --no-install-recommends "${need[@]}" >/dev/null ||
    { apt-get update >/dev/null && apt-get install -y --no-install-recommends "${need[@]}" >/dev/null; }
fi

work=$(mktemp -d /tmp/qel-read-batch.XXXXXX)
cleanup() {
  harness_stop || true
  [ -n "${NGINX_CONF:-}" ] && nginx -c "$NGINX_CONF" -s stop 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/www"
for i in $(seq -w 1 "$BLOCKS"); do head -c 1048576 /dev/urandom >"$work/www/b$i"; done
# Both sides read from page cache.
cat "$work"/www/* >/dev/null

field() { sed -n "s/.*\b$1=\([^ ]*\).*/\1/p"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }

# --- nginx serving the same files to wrk, started first -------------------------
nginx_start "$work/www" "$IO_THREADS"
nginx_port=$NGINX_PORT
# Rotates over the files; at the end prints what every response must add up
# to: no status other than 2xx/3xx, no read error, and at least the body
# length for every request counted.
cat >"$work/rotate.lua" <<LUA
local paths = {}
for i = 1, $BLOCKS do paths[i] = string.format("/b%02d", i) end
local n = 0
request = function()
  n = n % #paths + 1
  return wrk.format("GET", paths[n])
end
done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("wrk_requests=%d wrk_bytes=%d wrk_status_errors=%d wrk_read_errors=%d wrk_connect_errors=%d wrk_timeouts=%d\n",
    summary.requests, summary.bytes, e.status, e.read, e.connect, e.timeout))
end
LUA
# Every path answers 200 with the file's length before the timed runs.
for i in $(seq -w 1 "$BLOCKS"); do
  status=$(exec 3<>"/dev/tcp/127.0.0.1/$nginx_port"
           printf 'HEAD /b%s HTTP/1.0\r\n\r\n' "$i" >&3
           tr -d '\r' <&3 | awk '/^HTTP/ { s = $2 } /^Content-Length:/ { l = $2 } END { print s, l }')
  [ "$status" = "200 1048576" ] || { echo "nginx /b$i answers '$status'" >&2; exit 1; }
done
# One wrk run of `c` connections: sets nginx_mb and nginx_check.
nginx_run() {  # connections
  local c=$1 threads out requests bytes errors seconds
  threads=$(( c < 4 ? c : 4 ))
  out=$(wrk -t "$threads" -c "$c" -d "${SECONDS_PER_RUN}s" -s "$work/rotate.lua" "http://127.0.0.1:$nginx_port/")
  requests=$(echo "$out" | field wrk_requests)
  bytes=$(echo "$out" | field wrk_bytes)
  errors=$(( $(echo "$out" | field wrk_status_errors) + $(echo "$out" | field wrk_read_errors) +
             $(echo "$out" | field wrk_connect_errors) + $(echo "$out" | field wrk_timeouts) ))
  seconds=$(echo "$out" | awk '/requests in/ { v = $4; sub(/s,$/, "", v); sub(/s$/, "", v); print v }')
  if [ "$errors" -ne 0 ] || [ "$bytes" -lt $(( requests * 1048576 )) ]; then
    nginx_check="FAILED (errors=$errors, bytes=$bytes for $requests requests)"
    nginx_mb=0
  else
    nginx_check="$requests x 200, $bytes bytes"
    # Bodies only, so both sides count the same bytes.
    nginx_mb=$(awk -v r="$requests" -v s="$seconds" 'BEGIN { printf "%.1f", r * 1048576 / s / 1e6 }')
  fi
}

# --- the node, buffered then streaming items; each run followed at once by ---------
# --- nginx's run of the same connections, so both see the same machine load --------
declare -A node nginx nginx_checks
for mode in false true; do
  STORAGE_YAML="streaming_read_fast_path: $mode\nmax_block_bytes: 4194304" \
    EXTRA_YAML="threads:\n  io: $IO_THREADS" harness_start
  write=1
  for c in 1 16; do
    node[$mode,$c]=$("$BIN_DIR/read_batch_client" --port "$WS_PORT" --dir "$work/www" \
      --connections "$c" --seconds "$SECONDS_PER_RUN" --items 64 --write "$write" ||
      echo "mb_per_sec=0 errors=1")
    write=0
    nginx_run "$c"
    nginx[$mode,$c]=$nginx_mb
    nginx_checks[$mode,$c]=$nginx_check
  done
  harness_stop
done

# --- the table ------------------------------------------------------------------
echo
echo "cores: $(nproc), node I/O threads and nginx workers: $IO_THREADS, seconds per run: $SECONDS_PER_RUN, $BLOCKS files of 1 MiB, 64 items per batch (files repeat)"
printf '%-34s | %12s | %12s | %6s | %s\n' "measure" "node MB/s" "nginx MB/s" "ratio" "node: batch timing (ms) / nginx check"
for c in 1 16; do
  for mode in false true; do
    label="1 MiB items, $c conn, $([ "$mode" = true ] && echo streaming || echo buffered)"
    line=${node[$mode,$c]}
    mb=$(echo "$line" | field mb_per_sec)
    timing="ready $(echo "$line" | field ready_ms), first begin $(echo "$line" | field first_begin_ms), item $(echo "$line" | field item_ms), between items $(echo "$line" | field between_ms), errors $(echo "$line" | field errors)"
    printf '%-34s | %12s | %12s | %6s | %s\n' "$label" "$mb" "${nginx[$mode,$c]}" "$(ratio "$mb" "${nginx[$mode,$c]}")" "$timing"
    printf '%-34s | %12s | %12s | %6s | %s\n' "" "" "" "" "nginx: ${nginx_checks[$mode,$c]}"
  done
done
