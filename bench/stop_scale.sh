#!/usr/bin/env bash
# How long the real node takes to stop on a large store, by hand:
#   bench/stop_scale.sh BIN_DIR [BLOCKS] [RUNS]
# Builds (once, kept in $SCALE_DIR) a store of BLOCKS blocks with
# bin/startup_scale, then RUNS times: removes the merkle cache's roots file
# (so that the start rebuilds it from the whole store), starts the node,
# sends SIGTERM 0.3 s after "Сервер запущен" with no connection open, and
# prints the time from the signal to the exit, the exit code and the
# temporary files left under the roots. The baseline, measured in the same
# run, is the same stop on an empty store: a stop bounded by the drain and
# close deadlines takes about as long whatever the store's size.
set -euo pipefail
BIN_DIR=${1:?usage: stop_scale.sh BIN_DIR [BLOCKS] [RUNS]}
BLOCKS=${2:-100000}
RUNS=${3:-10}
SCALE_DIR=${SCALE_DIR:-/tmp/qel-startup-scale-$BLOCKS}
source "$(dirname "$0")/node_harness.sh"
harness_usage "stop_scale.sh BIN_DIR [BLOCKS] [RUNS]"
harness_most_args 3 $#
harness_number "$BLOCKS"
harness_number "$RUNS"
harness_args_taken

if [ ! -d "$SCALE_DIR/data" ]; then
  mkdir -p "$SCALE_DIR"
  "$BIN_DIR/startup_scale" "$SCALE_DIR/blocks" "$SCALE_DIR/data" "$BLOCKS" 4 16
fi
trap harness_stop EXIT
relay_start
STORAGE_YAML="metadata_index: true"

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }

# One stop of a node on STORE_DIR (empty: a new store): STOP_MS from the
# signal to the exit, EXIT_CODE, LEFT (temporary files under the roots).
stop_once() {
  local store=${STORE_DIR:-$HARNESS_DIR} signalled
  rm -f "$store/data/cache/merkle_roots.json"
  node_restart
  sleep 0.3
  signalled=$(now_ms)
  kill -TERM "$NODE_PID"
  EXIT_CODE=0
  wait "$NODE_PID" || EXIT_CODE=$?
  STOP_MS=$(( $(now_ms) - signalled ))
  NODE_PID=
  LEFT=$(find "$store/blocks" "$store/data" \( -name '*.tmp*' -o -name 'merkle_roots.json.*' \
    -o -name 'merkle_status.json.*' -o -name '*.processing.*' \) 2>/dev/null | wc -l)
}

stop_once
echo "baseline (empty store): stop ${STOP_MS} ms, exit $EXIT_CODE, temporary files $LEFT"
BASELINE_MS=$STOP_MS

STORE_DIR=$SCALE_DIR
worst=0 good=0
for ((run = 1; run <= RUNS; run++)); do
  stop_once
  echo "run $run ($BLOCKS blocks): stop ${STOP_MS} ms, exit $EXIT_CODE, temporary files $LEFT"
  (( STOP_MS > worst )) && worst=$STOP_MS
  [ "$EXIT_CODE" = 0 ] && [ "$LEFT" = 0 ] && (( STOP_MS <= 8000 )) && good=$((good + 1))
done
echo "within 8 s with exit 0 and nothing left: $good of $RUNS; worst ${worst} ms;" \
  "worst / baseline $(awk -v w="$worst" -v b="$BASELINE_MS" 'BEGIN { printf "%.2f", w / b }')"
