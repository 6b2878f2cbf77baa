#!/usr/bin/env bash
# By hand (root, for the tmpfs): the node-wide client budgets under an
# attacker who buffers without finishing. For each kind of inbound
# buffering, CONNECTIONS connections each try to make the node hold
# PER_CONNECTION bytes against a node-wide budget of BUDGET bytes; the
# node's resident memory (now and peak) is read while they hold. Then the
# store sits on a 300 MiB tmpfs: one connection stages as much as it can
# without finishing while VICTIMS honest clients write blocks, and what
# their writes came to is counted by error code.
#
#   bench/buffer_flood.sh BIN_DIR
# Environment: CONNECTIONS (4), PER_CONNECTION (1 GiB), BUDGET (1 GiB),
# VICTIMS (53), VICTIM_BLOCKS (2), VICTIM_BYTES (256 KiB), SCENARIOS
# ("write_batch append_batch append staged"). A BIN_DIR whose
# qel-storage-server is an older build measures that build.
set -euo pipefail
BIN_DIR=${1:?usage: buffer_flood.sh BIN_DIR}
source "$(dirname "$0")/node_harness.sh"
harness_usage "buffer_flood.sh BIN_DIR"
harness_most_args 1 $#
harness_args_taken
# The flood's output file is on the harness directory: stop it first.
flood_stop() {
  [ -n "${FLOOD_PID:-}" ] && kill "$FLOOD_PID" 2>/dev/null && wait "$FLOOD_PID" 2>/dev/null
  FLOOD_PID=
}
trap 'flood_stop; harness_stop' EXIT

CONNECTIONS=${CONNECTIONS:-4}
PER_CONNECTION=${PER_CONNECTION:-1073741824}
BUDGET=${BUDGET:-1073741824}
VICTIMS=${VICTIMS:-53}
VICTIM_BLOCKS=${VICTIM_BLOCKS:-2}
VICTIM_BYTES=${VICTIM_BYTES:-262144}
SCENARIOS=${SCENARIOS:-write_batch append_batch append staged}
ITEM_BYTES=4194304  # the largest block: one batch or stream each

mib() { echo $(( $1 / 1048576 )); }
rss_kib() { sed -n "s/^$1:[[:space:]]*\([0-9]*\) kB/\1/p" "/proc/$NODE_PID/status"; }

# Starts the flood in the background and waits until every byte is sent
# (at most `patience` seconds: a node that stops reading holds the sender
# back); sets FLOOD_PID and FLOOD_OUT.
flood_start() {  # mode connections bytes hold patience
  FLOOD_OUT="$HARNESS_DIR/flood.out"
  "$BIN_DIR/buffer_flood" --port "$WS_PORT" --mode "$1" --connections "$2" --bytes "$3" \
    --item-bytes "$ITEM_BYTES" --hold "$4" >"$FLOOD_OUT" 2>&1 &
  FLOOD_PID=$!
  wait_for_line "$FLOOD_OUT" "^flooded" "$5" 2>/dev/null || echo "flood: still sending after $5 s"
  sleep 2  # the node takes in what is still in the sockets
}

for mode in $SCENARIOS; do
  [ "$mode" = staged ] && continue
  EXTRA_YAML="limits:\n  max_buffered_bytes_total: $BUDGET" harness_start
  before=$(rss_kib VmRSS)
  flood_start "$mode" "$CONNECTIONS" "$PER_CONNECTION" 3 600
  held=$(rss_kib VmRSS)
  peak=$(rss_kib VmHWM)
  wait "$FLOOD_PID"
  FLOOD_PID=
  echo "buffered mode=$mode connections=$CONNECTIONS asked_mib=$(mib $((CONNECTIONS * PER_CONNECTION)))" \
       "budget_mib=$(mib "$BUDGET") rss_before_mib=$((before / 1024)) rss_held_mib=$((held / 1024))" \
       "rss_peak_mib=$((peak / 1024)) limit_mib=$(( $(mib "$BUDGET") + 256 ))" \
       "|$(sed -n 's/^flooded mode=[a-z_]*//p' "$FLOOD_OUT")"
  if (( peak / 1024 > $(mib "$BUDGET") + 256 )); then echo "FAIL: peak over budget + 256 MiB"; fi
  harness_stop
done

# Staging on a small volume: defaults sized from it.
[[ " $SCENARIOS " == *" staged "* ]] || exit 0
HARNESS_TMPFS=300m STORAGE_YAML="streaming_write_fast_path: true" harness_start
# More than the volume: enough to fill it, few enough refusals of chunks
# that the attacker never has to read them.
flood_start write_batch 1 $((400 * 1024 * 1024)) 600 60
staged_kib=$(du -sk "$HARNESS_DIR/data/sync/staging" | cut -f1)
free_kib=$(df -k --output=avail "$HARNESS_DIR" | tail -1 | tr -d ' ')
victims=$("$BIN_DIR/buffer_flood" --port "$WS_PORT" --mode victim --connections "$VICTIMS" \
            --count "$VICTIM_BLOCKS" --item-bytes "$VICTIM_BYTES" --hold 0 | sed -n 's/^flooded mode=victim//p')
echo "staged volume_mib=300 attacker_staged_mib=$((staged_kib / 1024)) free_left_mib=$((free_kib / 1024))" \
     "|$(sed -n 's/^flooded mode=[a-z_]*//p' "$FLOOD_OUT") | victims=$VICTIMS x $VICTIM_BLOCKS:$victims"
flood_stop || true
