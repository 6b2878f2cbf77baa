#!/usr/bin/env bash
# Many readers of one large block: READERS connections (64) read one
# 12,000,000-byte block in read batches of 16 items each, acknowledging
# every frame and comparing every byte, for RUN_SECONDS (10) on a fresh node
# (file_pool 64, max_block_bytes 12 MiB). Alternates the node builds given,
# ROUNDS (3) rounds, and prints each run's reads (items) per second, then
# each build's median and its ratio to the first build's.
#
#   bench/one_block_readers.sh BIN_DIR NODE_BIN...
#
# BIN_DIR holds relay_double and read_batch_client (-DQEL_BUILD_BENCH=ON).
set -euo pipefail
BIN_DIR=$(cd "${1:?usage: one_block_readers.sh BIN_DIR NODE_BIN...}" && pwd)
shift
[ $# -gt 0 ] || { echo "usage: one_block_readers.sh BIN_DIR NODE_BIN..." >&2; exit 2; }
ROUNDS=${ROUNDS:-3}
SECONDS_RUN=${RUN_SECONDS:-10}
READERS=${READERS:-64}
here=$(cd "$(dirname "$0")" && pwd)
source "$here/node_harness.sh"
harness_usage "one_block_readers.sh BIN_DIR NODE_BIN..."
harness_programs "$@"
harness_number "$ROUNDS"
harness_number "$SECONDS_RUN"
harness_number "$READERS"
harness_args_taken

work=$(mktemp -d /tmp/qel-one-block.XXXXXX)
trap 'harness_stop || true; rm -rf "$work"' EXIT
mkdir "$work/files"
head -c 12000000 /dev/urandom >"$work/files/block"
field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<" $2"; }

declare -A runs
echo "cores: $(nproc), $READERS readers of one 12,000,000-byte block, read batches of 16, $SECONDS_RUN s"
for ((round = 1; round <= ROUNDS; round++)); do
  for ((b = 1; b <= $#; b++)); do
    NODE_BIN=${!b} STORAGE_YAML="max_block_bytes: 12582912" \
      EXTRA_YAML="threads:\n  file_pool: 64" harness_start
    line=$("$BIN_DIR/read_batch_client" --port "$WS_PORT" --dir "$work/files" --write 1 \
             --connections "$READERS" --seconds "$SECONDS_RUN" --items 16)
    harness_stop
    [ "$(field errors "$line")" = 0 ] || { echo "build $b: errors: $line" >&2; exit 1; }
    reads=$(field items_per_sec "$line")
    echo "round $round build $b: reads/s $reads mb/s $(field mb_per_sec "$line")"
    runs[$b]+="$reads "
  done
done
median() { tr ' ' '\n' <<<"$1" | sed '/^$/d' | sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
first=$(median "${runs[1]}")
for ((b = 1; b <= $#; b++)); do
  m=$(median "${runs[$b]}")
  echo "build $b: median reads/s $m ratio $(awk -v a="$m" -v f="$first" 'BEGIN {printf "%.2f", (f > 0 ? a / f : 0)}') (${!b})"
done
