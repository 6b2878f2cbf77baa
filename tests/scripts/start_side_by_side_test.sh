#!/usr/bin/env bash
# scripts/start.sh started a second time in the same checkout while the first
# run serves, as the README's lines show it: the second run fails (on the
# writer's locks, or on the relay double's port in use) and leaves the first
# run's files alone, so the first node, and the README's second node that
# trusts the first double's CA, still store and read blocks; and a second
# run with directories of its own serves beside the first.
#   start_side_by_side_test.sh BIN_DIR SOURCE_DIR
# A copy of the checkout's start script and configuration runs in a
# temporary directory on free ports, with the binaries of BIN_DIR
# (QEL_SKIP_BUILD=1). Exit 0 when all held, 1 with what did not, 77 (skipped)
# without /usr/bin/python3 and its websockets module for the client example.
set -euo pipefail
bin_dir=$(realpath -- "$1")
source_dir=$(realpath -- "$2")
if ! /usr/bin/python3 -c 'import websockets' 2>/dev/null; then
  echo "skipped: the client example needs /usr/bin/python3 with python3-websockets"
  exit 77
fi

work=$(mktemp -d)
checkout=$work/checkout
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM -- "-$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do
    for _ in $(seq 1 100); do kill -0 -- "-$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL -- "-$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAILED: $*" >&2
  for log in "$work"/*.log; do echo "--- $log" >&2; tail -n 20 "$log" >&2; done
  exit 1
}

mkdir -p "$checkout/scripts" "$checkout/config"
cp "$source_dir/scripts/start.sh" "$checkout/scripts/"
cp "$source_dir/config/qel-storage.conf" "$checkout/config/"

free_port() {
  /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
# True when the health port answers /readyz with 200.
ready() {
  /usr/bin/python3 -c 'import sys, urllib.request
urllib.request.urlopen("http://127.0.0.1:%s/readyz" % sys.argv[1], timeout=2)' "$1" 2>/dev/null
}
# Runs start.sh in its own process group with ws, health and double ports
# and any more VAR=value.
start_run() {
  local name=$1 ws=$2 health=$3 relay=$4
  shift 4
  setsid env QEL_SKIP_BUILD=1 QEL_BUILD_DIR="$(dirname "$bin_dir")" STORAGE_WS_PORT="$ws" \
    STORAGE_HEALTH_PORT="$health" QEL_RELAY_DOUBLE_PORT="$relay" "$@" \
    "$checkout/scripts/start.sh" >"$work/$name.log" 2>&1 &
  pids+=($!)
}
# Waits up to 30 s for the last run started to exit: its exit code in
# last_exit ("running" when it did not).
wait_last() {
  local pid=${pids[-1]}
  last_exit=running
  for _ in $(seq 1 300); do
    if ! kill -0 "$pid" 2>/dev/null; then
      last_exit=0
      wait "$pid" || last_exit=$?
      return
    fi
    sleep 0.1
  done
}
digests() { (cd "$checkout/var/relay-double/$1" && sha256sum ca.pem server.pem server.key); }
example() { "$source_dir/examples/store_and_read.py" --url "ws://127.0.0.1:$1" --block-id "$2"; }

a_ws=$(free_port) a_health=$(free_port) a_relay=$(free_port)
start_run first "$a_ws" "$a_health" "$a_relay"
for _ in $(seq 1 300); do ready "$a_health" && break; sleep 0.1; done
ready "$a_health" || fail "the first run does not serve"
before=$(digests "$a_relay")

# The README's "other ports" line beside it: its node meets the writer lock.
start_run second "$(free_port)" "$(free_port)" "$(free_port)"
wait_last
[ "$last_exit" = 1 ] || fail "a second run on the same data exited $last_exit"
grep -Eq "writer lock busy|store root busy" "$work/second.log" ||
  fail "the second run does not say why"
# And one on the first run's relay double port.
start_run third "$(free_port)" "$(free_port)" "$a_relay"
wait_last
[ "$last_exit" = 1 ] || fail "a run on the double's port in use exited $last_exit"
grep -q "still going" "$work/third.log" || fail "the run on the double's port does not say why"

[ "$(digests "$a_relay")" = "$before" ] || fail "the first double's certificates were replaced"
grep -q '^relay_double ca ' "$checkout/var/relay-double/$a_relay/relay_double.log" ||
  fail "the first double's log was replaced"
example "$a_ws" 00000000000000b1 >"$work/example-first.log" 2>&1 ||
  fail "the first node no longer stores and reads"

# The README's second node, on the first run's double and its CA.
b_ws=$(free_port) b_health=$(free_port)
setsid env -C "$checkout" STORAGE_WS_PORT="$b_ws" STORAGE_HEALTH_PORT="$b_health" \
  STORAGE_BLOCKS_DIR=var2/blocks STORAGE_DATA_DIR=var2/data \
  STORAGE_TELEMETRY_JSON_DIR=var2/telemetry \
  STORAGE_RELAY_API_BASE_URL="https://127.0.0.1:$a_relay" \
  SSL_CERT_FILE="var/relay-double/$a_relay/ca.pem" \
  "$bin_dir/qel-storage-server" config/qel-storage.conf >"$work/second-node.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 300); do ready "$b_health" && break; sleep 0.1; done
ready "$b_health" || fail "the second node does not serve"
example "$b_ws" 00000000000000b2 >"$work/example-second.log" 2>&1 ||
  fail "the second node does not store and read through the first double"

# A second run of the script with directories and a double of its own.
c_ws=$(free_port) c_health=$(free_port)
start_run fourth "$c_ws" "$c_health" "$(free_port)" STORAGE_BLOCKS_DIR=var3/blocks \
  STORAGE_DATA_DIR=var3/data STORAGE_TELEMETRY_JSON_DIR=var3/telemetry
for _ in $(seq 1 300); do ready "$c_health" && break; sleep 0.1; done
ready "$c_health" || fail "a run with its own directories does not serve"
example "$c_ws" 00000000000000b3 >"$work/example-fourth.log" 2>&1 ||
  fail "a run with its own directories does not store and read"
[ "$(digests "$a_relay")" = "$before" ] || fail "the first double's certificates were replaced"
example "$a_ws" 00000000000000b4 >"$work/example-first-again.log" 2>&1 ||
  fail "the first node no longer stores and reads beside a second run"
echo "ok: the first run's files and every node held"
