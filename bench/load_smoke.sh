#!/usr/bin/env bash
# A seconds-long run of the load client against a real node: proves that the
# tool and the node's main road (ping, write, read with verification) work.
set -euo pipefail
BIN_DIR=${1:?usage: load_smoke.sh BIN_DIR}
source "$(dirname "$0")/node_harness.sh"
harness_usage "load_smoke.sh BIN_DIR"
harness_most_args 1 $#
harness_args_taken
trap harness_stop EXIT
harness_start
client=("$BIN_DIR/load_client" --port "$WS_PORT" --seconds 1)
"${client[@]}" --action ping --connections 4
"${client[@]}" --action write --connections 4 --size 4096
"${client[@]}" --action read --connections 4 --size 65536 --verify-every 1
echo "load smoke: passed"
