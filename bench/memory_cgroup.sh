#!/usr/bin/env bash
# The node in a memory cgroup, as a container runs it, at its default
# budget (sized from the cgroup's limit) with file_pool 64, against clients
# that want its memory, each from its own address:
#   floods_number      CONNECTIONS clients send 16 MiB texts of one number
#                      of 16 million digits back to back,
#   floods_bad_string  ... of one string whose last escape is bad,
#                      both beside honest 64 KiB and 8 MiB writes
#                      (memory_attack's room rows);
#   large_batches      CONNECTIONS clients each open 4 read batches of 64
#                      items of a 12,000,000-byte block and never
#                      acknowledge, beside honest 64 KiB and 8 MiB writes and
#                      pings (non_reader);
#   nonacking_batches  the same, but the clients read what they are sent
#                      (answering pings) and still never acknowledge;
#   large_reads        CONNECTIONS clients each send 8 reads of the block and
#                      never read.
# ADDRESSES puts the clients on that many addresses (default: each its own).
# CGROUP_MIB=0 runs the row without a cgroup (the host's memory).
# Each row runs in a fresh cgroup of CGROUP_MIB (4096), made below this
# shell's own memory cgroup (v1, or v2 where it hands the memory controller
# down) and removed after. Prints the node's "memory:" start-up line, the
# row's line (pass=1: every honest request answered within 10 times its
# unloaded median plus 5 s) and the cgroup's peak use (page cache
# included), how often it hit its limit and the OOM killer's kills, and
# whether the node was still alive.
#
#   bench/memory_cgroup.sh BIN_DIR [ROW...]
#
# CONNECTIONS (64), HOLD (60 s of honest writes beside the load). Needs
# root. BIN_DIR holds qel-storage-server, relay_double, memory_attack and
# non_reader (a build with -DQEL_BUILD_BENCH=ON).
set -euo pipefail
BIN_DIR=$(cd "${1:?usage: memory_cgroup.sh BIN_DIR [ROW...]}" && pwd)
shift
here=$(cd "$(dirname "$0")" && pwd)
source "$here/node_harness.sh"
harness_usage "memory_cgroup.sh BIN_DIR [floods_number|floods_bad_string|large_batches|nonacking_batches|large_reads...]"
for row_name in "$@"; do
  harness_choice "$row_name" floods_number floods_bad_string large_batches nonacking_batches large_reads
done
harness_number "${CGROUP_MIB:=4096}"
harness_number "${CONNECTIONS:=64}"
harness_number "${HOLD:=60}"
harness_number "${ADDRESSES:=0}"
harness_args_taken
CG=
WRAPPER_DIR=$(mktemp -d /tmp/qel-cgroup-bench.XXXXXX)

cgroup_stop() {
  [ -n "$CG" ] || return 0
  local i
  for ((i = 0; i < 100; i++)); do rmdir "$CG" 2>/dev/null && break; sleep 0.1; done
  [ -d "$CG" ] && echo "memory_cgroup: could not remove $CG" >&2
  CG=
}
trap 'harness_stop || true; cgroup_stop; rm -rf "$WRAPPER_DIR"' EXIT

# Makes a cgroup of CGROUP_MIB; sets CG, CG_V (1 or 2). None for 0.
cgroup_start() {
  local own parent
  if [ "$CGROUP_MIB" = 0 ]; then
    CG_V=none
    NODE_BIN=$BIN_DIR/qel-storage-server
    return 0
  fi
  if [ -f /sys/fs/cgroup/memory/memory.limit_in_bytes ]; then
    own=$(awk -F: '$2 ~ /(^|,)memory(,|$)/ {print $3; exit}' /proc/self/cgroup)
    parent=/sys/fs/cgroup/memory$own
    [ -d "$parent" ] || parent=/sys/fs/cgroup/memory
    CG_V=1
  elif grep -qw memory /sys/fs/cgroup/cgroup.controllers 2>/dev/null; then
    own=$(awk -F: '$1 == "0" {print $3; exit}' /proc/self/cgroup)
    parent=/sys/fs/cgroup$own
    grep -qw memory "$parent/cgroup.subtree_control" 2>/dev/null || parent=/sys/fs/cgroup
    grep -qw memory "$parent/cgroup.subtree_control" ||
      { echo "memory_cgroup: $parent does not hand the memory controller down" >&2; return 1; }
    CG_V=2
  else
    echo "memory_cgroup: no memory cgroup hierarchy under /sys/fs/cgroup" >&2
    return 1
  fi
  CG=$parent/qel-bench-$$
  mkdir "$CG"
  if [ "$CG_V" = 1 ]; then
    echo $((CGROUP_MIB << 20)) >"$CG/memory.limit_in_bytes"
  else
    echo $((CGROUP_MIB << 20)) >"$CG/memory.max"
  fi
  # The node enters the cgroup before it starts: the harness runs this.
  cat >"$WRAPPER_DIR/node" <<WRAP
#!/bin/sh
echo 0 >"$CG/cgroup.procs" || exit 127
exec "$BIN_DIR/qel-storage-server" "\$@"
WRAP
  chmod +x "$WRAPPER_DIR/node"
  NODE_BIN=$WRAPPER_DIR/node
}

cgroup_report() {
  local peak hits kills
  if [ "$CG_V" = none ]; then
    echo "no cgroup node_alive=$(kill -0 "$NODE_PID" 2>/dev/null && echo 1 || echo 0)"
    return 0
  fi
  if [ "$CG_V" = 1 ]; then
    peak=$(cat "$CG/memory.max_usage_in_bytes")
    hits=$(cat "$CG/memory.failcnt")
    kills=$(awk '$1 == "oom_kill" {print $2}' "$CG/memory.oom_control")
  else
    peak=$(cat "$CG/memory.peak" 2>/dev/null || echo 0)
    hits=$(awk '$1 == "max" {print $2}' "$CG/memory.events")
    kills=$(awk '$1 == "oom_kill" {print $2}' "$CG/memory.events")
  fi
  echo "cgroup_mib=$CGROUP_MIB cgroup_peak_mib=$((peak >> 20)) cgroup_limit_hits=$hits" \
       "oom_kills=${kills:-0} node_alive=$(kill -0 "$NODE_PID" 2>/dev/null && echo 1 || echo 0)"
}

row() {  # name
  local name=$1
  cgroup_start
  echo "# $name: $CONNECTIONS clients, ${CGROUP_MIB} MiB cgroup v$CG_V"
  EXTRA_YAML="threads:\n  file_pool: 64" STORAGE_YAML="max_block_bytes: 12582912" harness_start
  grep '^memory:' "$HARNESS_DIR/node.err" || true
  case $name in
    floods_number | floods_bad_string)
      "$BIN_DIR/memory_attack" --port "$WS_PORT" --pid "$NODE_PID" --scenario room --row "$name" \
        --connections "$CONNECTIONS" --addresses "$CONNECTIONS" --hold "$HOLD" --settle 3 ;;
    large_batches | nonacking_batches | large_reads)
      "$BIN_DIR/non_reader" --port "$WS_PORT" --pid "$NODE_PID" --scenario "$name" \
        --connections "$CONNECTIONS" --addresses "$ADDRESSES" \
        --requests "$([ "$name" = large_reads ] && echo 8 || echo 4)" --size 12000000 \
        --hold "$HOLD" ;;
    *) echo "memory_cgroup: unknown row $name" >&2; return 2 ;;
  esac
  cgroup_report
  harness_stop
  cgroup_stop
}

[ $# -gt 0 ] || set -- floods_number floods_bad_string large_batches
for row_name in "$@"; do row "$row_name"; done
