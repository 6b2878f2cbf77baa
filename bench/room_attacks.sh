#!/usr/bin/env bash
# Honest writes beside clients that hold the receiving room, one memory_attack
# "room" row at a time against a fresh node (relay double in development
# mode) of each build in turn, so one run compares builds under the same
# load. Node budget 48 MiB (limits.max_buffered_bytes_total), message
# deadline 120 s (the default), storage.max_block_bytes 8 MiB, unless said;
# holders connect from 127.0.0.2 and up, honest writes from 127.0.0.1:
#
# - slow_upload: a 3 MiB write at 100 KiB/s (about 41 s), and from 2 s
#   later three clients writing 8 MiB in a loop for 45 s;
# - keeper: one connection, the oldest, declares a 1 MiB frame and brings
#   250 B/s of it without a break; 8 clients write 512 KiB at 200 KiB/s in
#   a loop for 30 s;
# - keeper_fillers: such a keeper in each part (a 1 MiB and a 16 MiB frame),
#   then quiet fillers (frames sent but for their last byte) up to just
#   under half of each part; 64 KiB, 512 KiB and 8 MiB writes for 30 s;
# - keeper_fillers_default: the same at the default budget (a quarter of the
#   host's memory; fillers from 8 addresses);
# - token_holders: 126 connections (4 addresses) each declare a 65 KiB frame
#   and bring 145 bytes every 2.3 s; 64 KiB and 512 KiB writes for 30 s;
# - pause_beside_holders: beside 110 such holders, a 700 KiB write at
#   200 KiB/s that pauses 4 s halfway, three times one after another, and
#   512 KiB writes meanwhile (for 25 s);
# - burst_then_slow: beside 110 such holders, an 860 KiB write sending
#   800 KiB at once and the rest at 4 KiB/s (done in 15 s), twice, and
#   512 KiB writes meanwhile for 30 s;
# - unread_replies: two connections ask for a 4 MiB block and never read the
#   reply, then each sends a 15 MiB frame that does not end its message and
#   a ping; 8 MiB writes for 30 s (waited for 75 s at most);
# - stalling_small: 5 connections send 1 MiB frames but their last 1 KiB and
#   stall, 7 more when the honest writes start; 64 KiB and 512 KiB writes
#   for 20 s;
# - on_track_keepers: two connections, each from its own address, declare a
#   16 MiB frame, send 12 MiB at once and the rest at 1.05 times the pace
#   that ends it by its deadline (36 KiB/s); 64 KiB, 512 KiB and 8 MiB
#   writes for 30 s;
# - window_edge_bursts: two connections, each from its own address, declare
#   a 16 MiB frame, send 8 MiB at once and every 6 s a burst of 1.05 times
#   what the rest needs by its deadline; 64 KiB, 512 KiB and 8 MiB writes
#   for 30 s;
# - grant_gamers: the same beside three connections sending 1 MiB of a
#   16 MiB frame in 1.9 s, then resting 4 s, over and over;
# - framed_keepers: two connections, each from its own address, send a
#   16 MiB message in 4 KiB frames, 12 MiB at once and the rest at 1.05
#   times the pace that ends it by its deadline; 64 KiB, 512 KiB and 8 MiB
#   writes for 30 s;
# - small_keepers: the same with ten 1000 KiB messages in one frame from two
#   addresses; 64 KiB and 512 KiB writes for 30 s;
# - swarm: 250 connections, each from its own address, declare a 28 KiB
#   frame, send 2 KiB and then 250 B/s, connecting again once ended;
#   64 KiB and 512 KiB writes for 30 s;
# - two_frame_large: no holders; ten clients at once each write 10 MiB (a
#   13.4 MiB message) in two frames, 64 MiB budget, 15 s message deadline,
#   storage.max_block_bytes 16 MiB;
# - busy_connections: no holders; 100 clients from 20 addresses at once,
#   each pipelining an 11 MiB write and a 3.9 MiB one, the relay taking
#   1.5 s to validate a block, storage.max_block_bytes 4 MiB (each 11 MiB
#   write is refused BLOCK_TOO_LARGE);
# - pipelined_large: no holders; 4 clients at once, each from its own
#   address, pipelining three 11 MiB writes (14.7 MiB messages) and a read,
#   32 MiB budget, storage.max_block_bytes 12 MiB;
# - control: no holders; 16 clients writing 8 MiB in one frame, 16 in
#   64 KiB frames and 24 writing 512 KiB, all at once, one write each;
# - deadline_pacers: six connections, each from its own address, send 3/4
#   of a 4 MiB frame at once, then the rest at the pace that ends it at
#   94% of its deadline; 64 KiB, 512 KiB and 8 MiB writes for 30 s;
# - keepers_3x8m, keepers_6x4m, keepers_12x4m: 3 to 12 such senders
#   (8 MiB or 4 MiB frames, each from its own address) sending the rest at
#   1.05 times the pace that ends it by its deadline; the same writes;
# - small_part_keepers: twelve such senders of 643,000-byte frames;
#   512 KiB writes for 30 s;
#   these five with a 30 s message deadline (and the paces it sets), which
#   keeps a run short and the honest writes' bound below it;
# - reconnecting_declarers: 130 connections, each from its own address,
#   send a 16 MiB frame's header and 2 KiB, then nothing, connecting again
#   once ended; three clients write 8 MiB at 2 MiB/s for 30 s (waited for
#   130 s at most), 64 MiB budget;
# - spill_share_8, spill_share_16: 8 or 16 filler addresses hold the memory
#   room and the whole spill bound (128 MiB) in 2 MiB messages sent but for
#   their last byte; 8 MiB writes (10.7 MiB messages) for 20 s: each
#   client's share of the spill space, 128 MiB / (F + 1), is 14.2 MiB
#   beside 8 fillers and 7.5 MiB beside 16;
# - ROW_proxy (any row above): every client behind one local proxy, which
#   connects from 127.0.0.1 and names the client's address in
#   X-Forwarded-For.
#
# Every group of honest writes runs alone first (no holders) and must be
# stored there (or refused by the budgets: a block over the largest, the
# node's buffered bytes full), every stored write's reply
# must name its byte count, and no connection may be refused, or the script
# fails. A group passes when every write beside the holders is answered,
# stored or refused by those budgets, within 10 times the
# group's median alone plus 5 s (none shed, dropped, unanswered or
# answered otherwise), and a row when all its groups do (a paced upload
# that does not run alone has no baseline and no verdict). An honest write
# not answered within its cap (60 s unless said) counts as unanswered and
# enters the median and longest wait at the cap; a pipelined request's
# times run from its connection's first byte.
#
#   bench/room_attacks.sh BIN_DIR NODE_BIN...
#
# BIN_DIR holds relay_double and memory_attack (a build with
# -DQEL_BUILD_BENCH=ON; its client runs against every node); each NODE_BIN
# is a qel-storage-server. ROWS (all of the above) names the rows to run,
# ROUNDS (1) how often each row runs per build; LOG_DIR (optional) keeps
# each run's node.err. Prints each run's line as it comes, then one table:
# per row and build, honest requests stored / shed with 1013 (and the
# longest time to it) / SERVICE_UNAVAILABLE / unanswered / ended without a
# close frame, other answers, the stored and unanswered ones' median and
# longest wait, the holders the node closed with 1013 of all (those that
# read nothing: ended at all, as far as TCP tells them), the growth of the
# node's resident memory from the end of the writes alone to its peak (and
# of its anonymous part, without mapped files' pages), the
# node's log lines "gives way" / "message timeout" / "pong timeout", and
# the load average; then a table of each group of honest writes: stored /
# shed / SERVICE_UNAVAILABLE / dropped, unanswered or answered otherwise,
# median and longest wait, the median alone and whether it passed.
set -euo pipefail
BIN_DIR=$(cd "${1:?usage: room_attacks.sh BIN_DIR NODE_BIN...}" && pwd)
shift
[ $# -gt 0 ] || { echo "usage: room_attacks.sh BIN_DIR NODE_BIN..." >&2; exit 2; }
ROUNDS=${ROUNDS:-1}
ALL_ROWS="slow_upload keeper keeper_fillers keeper_fillers_default token_holders
pause_beside_holders burst_then_slow unread_replies stalling_small on_track_keepers
window_edge_bursts grant_gamers framed_keepers small_keepers swarm two_frame_large
busy_connections pipelined_large control deadline_pacers keepers_3x8m keepers_6x4m
keepers_12x4m small_part_keepers reconnecting_declarers spill_share_8 spill_share_16"
ROWS=${ROWS:-$ALL_ROWS}
here=$(cd "$(dirname "$0")" && pwd)
source "$here/node_harness.sh"
harness_usage "room_attacks.sh BIN_DIR NODE_BIN..."
harness_programs "$@"
for row in $ROWS; do harness_choice "$row" $ALL_ROWS; done
harness_args_taken

work=$(mktemp -d /tmp/qel-room.XXXXXX)
trap 'harness_stop || true; rm -rf "$work"' EXIT
die() { echo "room_attacks.sh: $*" >&2; exit 1; }
field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<" $2"; }

budget48="limits:\n  max_buffered_bytes_total: 50331648"
# Sets EXTRA_YAML, BLOCK_BYTES, RELAY_DELAY_MS and the row's memory_attack
# arguments (args).
row_settings() {
  EXTRA_YAML=$budget48
  BLOCK_BYTES=8388608
  RELAY_DELAY_MS=
  case $1 in
    *_proxy)
      row_settings "${1%_proxy}"
      args+=(--proxy 1) ;;
    slow_upload) args=(--row slow_upload --hold 45 --addresses 1) ;;
    keeper) args=(--row keeper --hold 30 --addresses 1) ;;
    keeper_fillers) args=(--row keeper_fillers --budget 50331648 --hold 30 --addresses 1) ;;
    keeper_fillers_default)
      EXTRA_YAML=
      args=(--row keeper_fillers --budget 0 --hold 30 --addresses 8) ;;
    token_holders) args=(--row token_holders --connections 126 --addresses 4 --hold 30) ;;
    pause_beside_holders)
      args=(--row pause_beside_holders --connections 110 --addresses 4 --rounds 3 --hold 25) ;;
    burst_then_slow)
      args=(--row burst_then_slow --connections 110 --addresses 4 --rounds 2 --hold 30) ;;
    unread_replies) args=(--row unread_replies --hold 30 --cap 75 --addresses 1) ;;
    stalling_small) args=(--row stalling_small --hold 20 --addresses 1) ;;
    on_track_keepers | window_edge_bursts | framed_keepers | small_keepers)
      args=(--row "$1" --hold 30 --addresses 2) ;;
    grant_gamers) args=(--row grant_gamers --hold 30 --addresses 3) ;;
    swarm) args=(--row swarm --connections 250 --addresses 250 --hold 30) ;;
    busy_connections)
      BLOCK_BYTES=4194304
      RELAY_DELAY_MS=1500
      args=(--row busy_connections --connections 100 --addresses 20 --cap 130) ;;
    pipelined_large)
      EXTRA_YAML="limits:\n  max_buffered_bytes_total: 33554432"
      BLOCK_BYTES=12582912
      args=(--row pipelined_large --connections 4 --addresses 4 --cap 130) ;;
    two_frame_large)
      EXTRA_YAML="limits:\n  max_buffered_bytes_total: 67108864\n  ws_message_timeout_ms: 15000"
      BLOCK_BYTES=16777216
      args=(--row two_frame_large --addresses 1) ;;
    control) args=(--row control) ;;
    deadline_pacers | keepers_3x8m | keepers_6x4m | keepers_12x4m | small_part_keepers)
      EXTRA_YAML="$budget48\n  ws_message_timeout_ms: 30000"
      local keepers=${1#keepers_}
      case $1 in
        deadline_pacers) keepers=6 ;;
        small_part_keepers) keepers=12 ;;
        *) keepers=${keepers%x*} ;;
      esac
      args=(--row "$1" --hold 30 --deadline 30 --cap 60 --addresses "$keepers") ;;
    spill_share_*)
      EXTRA_YAML="$budget48\n  max_spilled_bytes_total: 134217728"
      args=(--row spill_share --budget 50331648 --spill 134217728 --addresses "${1#spill_share_}"
        --hold 20) ;;
    reconnecting_declarers)
      EXTRA_YAML="limits:\n  max_buffered_bytes_total: 67108864"
      args=(--row reconnecting_declarers --connections 130 --addresses 130 --hold 30 --cap 130) ;;
    *) die "unknown row $1 (rows: $(echo $ALL_ROWS))" ;;
  esac
}

# Runs `row` against build `b`; its line, checked, goes to $work/results.
run_row() {  # row round b node_bin
  local row=$1 round=$2 b=$3 line load gives
  row_settings "$row"
  load=$(sed 's/.*load average: \([^,]*\),.*/\1/' <<<"$(uptime)")
  echo "$row, round $round, build $b (load $load): $4" >&2
  NODE_BIN=$4 STORAGE_YAML="max_block_bytes: $BLOCK_BYTES" harness_start || die "$4 did not start"
  [ -z "$RELAY_DELAY_MS" ] || relay_validate_delay "$RELAY_DELAY_MS"
  line=$("$BIN_DIR/memory_attack" --port "$WS_PORT" --pid "$NODE_PID" --scenario room "${args[@]}") ||
    die "memory_attack failed on $row against $4"
  kill -0 "$NODE_PID" 2>/dev/null || die "the node $4 is gone after $row"
  gives=$(grep -c 'gives way' "$HARNESS_DIR/node.err" || true)
  gives+=/$(grep -c 'message timeout' "$HARNESS_DIR/node.err" || true)
  gives+=/$(grep -c 'pong timeout' "$HARNESS_DIR/node.err" || true)
  if [ -n "${LOG_DIR:-}" ]; then
    mkdir -p "$LOG_DIR"
    cp "$HARNESS_DIR/node.err" "$LOG_DIR/$row.$b.$round.node.err"
  fi
  harness_stop
  echo "$line node_lines=$gives load=$load" >&2
  [ -n "$(field honest_ok "$line")" ] || die "no row line: $line"
  [ "$(field alone_bad "$line")" = 0 ] || die "$row alone was not stored every time: $line"
  case $line in
    *bytes_differ*) die "$row: a stored write's byte count differs: $line" ;;
  esac
  ! grep -qE '_refused=[1-9]|[=,]refused:' <<<"$line" || die "$row: a connection was refused: $line"
  echo "$row $b $line node_lines=$gives load=$load" >>"$work/results"
}

for row in $ROWS; do
  for ((round = 1; round <= ROUNDS; round++)); do
    for ((b = 1; b <= $#; b++)); do run_row "$row" "$round" "$b" "${!b}"; done
  done
done

# The head of a table: its first columns, their rule, then a column per build.
table_head() {  # first_columns rule builds
  local b
  printf '%s' "$1"
  for ((b = 1; b <= $3; b++)); do printf ' build %d |' "$b"; done
  printf '\n%s' "$2"
  for ((b = 1; b <= $3; b++)); do printf -- '---|'; done
  echo
}

# The cell of `row` on build `b`: each round's `make_cell LINE`, joined.
build_cell() {  # row b make_cell
  local cells= line
  while read -r _ _ line; do
    cells+="${cells:+<br>}$("$3" "$line")"
  done < <(awk -v r="$1" -v b="$2" '$1 == r && $2 == b' "$work/results")
  printf ' %s |' "$cells"
}

row_cell() {  # line
  local line=$1 cell
  f() { field "$1" "$line"; }
  cell="$(f honest_ok)/$(f honest_shed)"
  [ "$(f honest_shed)" = 0 ] || cell+=" (≤$(f honest_shed_max_s) s)"
  cell+="/$(f honest_unavailable)/$(f honest_unanswered)/$(f honest_dropped)"
  [ "$(f honest_other)" = 0 ] || cell+=", $(f honest_others | tr ',' ' ')"
  cell+=", $(f honest_median_s) / $(f honest_max_s) s"
  [ -z "$(f upload)" ] || cell+=", upload $(f upload) $(f upload_s) s"
  [ "$(f holders)" = 0 ] || cell+="; ended $(f holders_ended) of $(f holders)"
  cell+="; RSS +$(f rss_growth) MiB (anonymous +$(f anon_growth))"
  [ "$(f pass)" = 1 ] && cell+="; pass" || cell+="; FAIL"
  cell+="; node $(f node_lines)"
  echo "$cell; load $(f load)"
}

group_cell() {  # line (of the group in $group)
  local line=$1 cell lost
  f() { field "${group}_$1" "$line"; }
  lost=$(( $(f dropped) + $(f unanswered) + $(f other) ))
  cell="$(f ok)/$(f shed)/$(f unavailable)/$lost, $(f median_s) / $(f max_s) s"
  cell+=", alone $(f unloaded_s) s"
  case $(f pass) in
    1) echo "$cell, pass" ;;
    -1) echo "$cell, no baseline" ;;
    *) echo "$cell, FAIL" ;;
  esac
}

echo
echo "cores: $(nproc); honest requests stored / shed (1013; the longest time to it) /"
echo "SERVICE_UNAVAILABLE / unanswered / dropped without a close frame, other answers;"
echo "median and longest wait (s; unanswered at their cap); holders the node ended of all;"
echo "resident growth past the writes alone; whether every group passed;"
echo "node lines: gives way / message timeout / pong timeout; load average at the start"
table_head '| row |' '|---|' $#
for row in $ROWS; do
  printf '| %s |' "$row"
  for ((b = 1; b <= $#; b++)); do build_cell "$row" "$b" row_cell; done
  echo
done

echo
echo "honest writes beside the holders by group: stored / shed (1013) / SERVICE_UNAVAILABLE /"
echo "dropped, unanswered or other; median / longest wait of the stored and unanswered;"
echo "median alone (s); pass (every one answered within 10 x alone + 5 s, none shed)"
table_head '| row | group |' '|---|---|' $#
for row in $ROWS; do
  groups=$(awk -v r="$row" '$1 == r' "$work/results" | grep -o ' [A-Za-z0-9_]*_pass=' |
           sed 's/^ //; s/_pass=$//' | sort -u)
  for group in $groups; do
    printf '| %s | %s |' "$row" "$group"
    for ((b = 1; b <= $#; b++)); do build_cell "$row" "$b" group_cell; done
    echo
  done
done
for ((b = 1; b <= $#; b++)); do echo "build $b: ${!b}"; done
