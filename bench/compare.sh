#!/usr/bin/env bash
# Side-by-side end-to-end figures: the node (relay double in development mode,
# group fsync off and on, a file pool of 4 threads and of 64) against what a
# user would run instead and against raw durable file writes on the same
# disk, measured in the same run on the same machine, printed as one table of
# ratios.
#
#   bench/compare.sh BIN_DIR [SECONDS]
#
# BIN_DIR holds qel-storage-server, relay_double, load_client, echo_server,
# durable_rounds and write_floor (a build with -DQEL_BUILD_BENCH=ON).
# Installs postgresql, nginx and wrk from Debian when they are missing.
set -euo pipefail
BIN_DIR=$(cd "${1:?usage: compare.sh BIN_DIR [SECONDS]}" && pwd)
SECONDS_PER_RUN=${2:-5}
IO_THREADS=${IO_THREADS:-$(nproc)}
here=$(cd "$(dirname "$0")" && pwd)
source "$here/node_harness.sh"
harness_usage "compare.sh BIN_DIR [SECONDS]"
harness_most_args 2 $#
harness_number "$SECONDS_PER_RUN"
harness_args_taken
source "$here/floor_harness.sh"

need=()
for p in postgresql postgresql-contrib nginx-light wrk; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y --no-install-recommends "${need[@]}" >/dev/null ||
    { apt-get update >/dev/null && apt-get install -y --no-install-recommends "${need[@]}" >/dev/null; }
fi

work=$(mktemp -d /tmp/qel-compare.XXXXXX)
PG_BIN=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -n 1)
cleanup() {
  harness_stop || true
  [ -n "${ECHO_PID:-}" ] && kill "$ECHO_PID" 2>/dev/null || true
  floor_stop "$work" || true
  [ -n "${NGINX_CONF:-}" ] && nginx -c "$NGINX_CONF" -s stop 2>/dev/null || true
  [ -d "$work/pg" ] && runuser -u postgres -- "$PG_BIN/pg_ctl" -D "$work/pg" -m fast stop >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

die() { echo "compare.sh: $*" >&2; exit 1; }
rows=()
row() { rows+=("$(printf '%-44s | %14s | %14s | %7s | %s' "$1" "$2" "$3" "$4" "$5")"); }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p"; }

# A node run with any error reply, mismatch or no answer at all shows as FAILED
# (and fails the script at the end); the other runs go on.
load() {  # action connections size -> the load client's line
  local blocks=64 line
  [ "$3" -ge 1048576 ] && blocks=2  # reads write every block first: keep that bounded
  if ! line=$("$BIN_DIR/load_client" --port "$WS_PORT" --action "$1" --connections "$2" --size "$3" \
    --seconds "$SECONDS_PER_RUN" --blocks "$blocks" 2>>"$work/load.err"); then
    echo "compare.sh: node run $1 x$2 size $3 FAILED: $line" >&2
    touch "$work/node-failed"
    line=" ops_per_sec=FAILED mb_per_sec=FAILED "
  fi
  echo "$line" | tee -a "$work/node-runs"
}

# --- PostgreSQL 15: one durable bytea INSERT per block through pgbench ----------
mkdir -p "$work/pg" "$work/pgsock"
chown postgres "$work" "$work/pg" "$work/pgsock"
runuser -u postgres -- "$PG_BIN/initdb" -D "$work/pg" -A trust >/dev/null
pg_port=$(free_port)
runuser -u postgres -- "$PG_BIN/pg_ctl" -D "$work/pg" -l "$work/pg/log" -w \
  -o "-p $pg_port -k $work/pgsock -c fsync=on -c synchronous_commit=on -c max_connections=200" start >/dev/null
psql_run() { runuser -u postgres -- "$PG_BIN/psql" -q -h "$work/pgsock" -p "$pg_port" -d postgres "$@"; }
psql_run -c "CREATE EXTENSION pgcrypto; CREATE TABLE blocks (id bigserial PRIMARY KEY, data bytea);" >/dev/null
# gen_random_bytes gives at most 1024 bytes a call.
echo "INSERT INTO blocks (data) VALUES (gen_random_bytes(1024) || gen_random_bytes(1024) || gen_random_bytes(1024) || gen_random_bytes(1024));" >"$work/insert.sql"
chmod 644 "$work/insert.sql"
pg_run() {  # connections -> tps; every run must commit inserts and fail none
  local out processed failed tps
  out=$(runuser -u postgres -- "$PG_BIN/pgbench" -n -h "$work/pgsock" -p "$pg_port" -c "$1" -j "$1" \
    -T "$SECONDS_PER_RUN" -f "$work/insert.sql" postgres 2>&1) || die "pgbench -c $1 failed: $out"
  tps=$(awk '/^tps = / { printf "%.1f", $3; exit }' <<<"$out")
  processed=$(awk -F': *' '/number of transactions actually processed/ { split($2, a, "/"); print a[1] + 0 }' <<<"$out")
  failed=$(awk -F': *' '/number of failed transactions/ { print $2 + 0 }' <<<"$out")
  [ -n "$tps" ] && [ "${processed:-0}" -gt 0 ] && [ "${failed:-0}" -eq 0 ] ||
    die "pgbench -c $1 did no clean work: $out"
  echo "$processed" >>"$work/pg-processed"
  echo "$tps"
}

# Raw durable files on the same disk: (a) the six atomic replaces of a commit
# in series, (b) the four dependent durable rounds the format needs.
raw_run() {  # mode connections -> the tool's line (it checks every file's length)
  local line
  line=$("$BIN_DIR/durable_rounds" --mode "$1" --dir "$work/raw-$1-$2" --connections "$2" \
    --seconds "$SECONDS_PER_RUN") || die "durable_rounds --mode $1 x$2 failed: $line"
  rm -rf "$work/raw-$1-$2"
  echo "$line" >>"$work/raw-runs"
  echo " $line"
}

# The format's floor for 1 MiB writes: write_floor receives each request,
# decodes its data in place, hashes the body twice side by side and writes
# the four durable rounds; the load client checks every reply's status and
# byte count, as for the node.
floor_runs() {  # sets floor_mb[1] and floor_mb[4]
  local line c
  floor_start "$work" || die "write_floor did not start"
  for c in 1 4; do
    line=$("$BIN_DIR/load_client" --port "$FLOOR_PORT" --action write --connections "$c" --size 1048576 \
      --seconds "$SECONDS_PER_RUN" --blocks 2 2>>"$work/load.err") || die "write_floor x$c failed: $line"
    echo " $line" >>"$work/floor-runs"
    floor_mb[$c]=$(field mb_per_sec <<<" $line")
  done
  floor_stop "$work"
}

# --- the node (group fsync off and on, file pool of 4 and 64 threads), each
# configuration followed at once by its baselines, so a disk that speeds up
# or slows down during the run moves both sides of a ratio -------------------
declare -A floor_mb
declare -A node_write node_p50 node_read node_mb pg_tps raw_ops raw_p50
for pool in 4 64; do
  for fsync in false true; do
    STORAGE_YAML="group_fsync: $fsync" EXTRA_YAML="threads:\n  io: $IO_THREADS\n  file_pool: $pool" harness_start
    for c in 1 16 64; do
      line=$(load write "$c" 4096)
      node_write[$pool,$fsync,$c]=$(field ops_per_sec <<<"$line")
      node_p50[$pool,$fsync,$c]=$(field p50_ms <<<"$line")
    done
    if [ "$fsync" = false ] && [ "$pool" = 4 ]; then
      node_mb[write1m]=$(load write 1 1048576 | field mb_per_sec)
      node_mb[write1m4]=$(load write 4 1048576 | field mb_per_sec)
      node_read[4k]=$(load read 16 4096 | field ops_per_sec)
      node_read[1m]=$(load read 16 1048576 | field mb_per_sec)
      node_ping=$(load ping 16 0 | field ops_per_sec)
    fi
    harness_stop
    if [ "$fsync" = false ] && [ "$pool" = 4 ]; then
      floor_runs
    fi
    for c in 1 64; do
      for mode in six four; do
        line=$(raw_run "$mode" "$c")
        raw_ops[$pool,$fsync,$mode,$c]=$(field ops_per_sec <<<"$line")
        raw_p50[$pool,$fsync,$mode,$c]=$(field p50_ms <<<"$line")
      done
    done
    for c in 1 16 64; do pg_tps[$pool,$fsync,$c]=$(pg_run "$c"); done
  done
done
# Every insert pgbench counted must be a row of exactly 4096 bytes.
pg_done=$(awk '{ n += $1 } END { print n + 0 }' "$work/pg-processed")
read -r pg_rows pg_min pg_max <<<"$(psql_run -At -F ' ' -c "SELECT count(*), min(length(data)), max(length(data)) FROM blocks")"
[ "$pg_rows" -ge "$pg_done" ] && [ "$pg_min" = 4096 ] && [ "$pg_max" = 4096 ] ||
  die "PostgreSQL holds $pg_rows rows of $pg_min..$pg_max bytes after $pg_done counted inserts of 4096"

# --- single-core SHA3-256 rate of OpenSSL on 1 MiB buffers ------------------------
sha3_mb=$(openssl speed -evp sha3-256 -bytes 1048576 -seconds 3 2>/dev/null |
  awk '/^sha3-256/ { v = $NF; sub(/k$/, "", v); printf "%.2f", v * 1000 / 1e6 }')
[ -n "$sha3_mb" ] || die "openssl speed gave no SHA3-256 rate"

# --- nginx serving the same bytes as files to wrk ------------------------------
mkdir -p "$work/www"
head -c 4096 /dev/urandom >"$work/www/4k"
head -c 1048576 /dev/urandom >"$work/www/1m"
# nginx's workers run as an unprivileged user: they must read the files.
chmod 644 "$work/www/4k" "$work/www/1m"
nginx_start "$work/www" "$IO_THREADS"
nginx_port=$NGINX_PORT
check_http() {  # path size: one request must answer 200 with every byte
  local got
  got=$(curl -s -o /dev/null -w '%{http_code} %{size_download}' "http://127.0.0.1:$nginx_port/$1") || true
  [ "$got" = "200 $2" ] || die "nginx /$1 answered '$got', expected '200 $2' (see $work/nginx-error.log)"
}
# wrk prints binary units (GB is 2^30 bytes); the table shows MB of 10^6 bytes.
wrk_rate() {  # path size -> requests/s and MB/s; any non-2xx answer or short body fails the script
  check_http "$1" "$2"
  local out
  out=$(wrk -t 4 -c 16 -d "${SECONDS_PER_RUN}s" "http://127.0.0.1:$nginx_port/$1") || die "wrk failed: $out"
  grep -q "Non-2xx or 3xx responses" <<<"$out" && die "nginx answered errors under wrk: $out"
  awk -v size="$2" '
    function bytes(t) { if (t ~ /GB$/) return t * 2^30; if (t ~ /MB$/) return t * 2^20; if (t ~ /KB$/) return t * 2^10; return t + 0 }
    / requests in / { n = $1; read = bytes($5) }
    /Requests\/sec/ { r = $2 }
    /Transfer\/sec/ { m = bytes($2) / 1e6 }
    END { if (n == 0 || read / n < size * 0.99) exit 1; printf "%s %.2f", r, m }' <<<"$out" ||
    die "wrk read fewer than $2 bytes a request: $out"
}
rate_4k=$(wrk_rate 4k 4096) || exit 1
rate_1m=$(wrk_rate 1m 1048576) || exit 1
read -r nginx_4k_rps _ <<<"$rate_4k"
read -r _ nginx_1m_mb <<<"$rate_1m"

# --- ping against a bare Beast echo server --------------------------------------
echo_port=$(free_port)
"$BIN_DIR/echo_server" 127.0.0.1 "$echo_port" "$IO_THREADS" >"$work/echo.out" &
ECHO_PID=$!
wait_for_line "$work/echo.out" "listening" 10
echo_ping=$("$BIN_DIR/load_client" --port "$echo_port" --action ping --connections 16 \
  --seconds "$SECONDS_PER_RUN" --expect-echo | field ops_per_sec) || die "echo baseline failed"

# --- the table ----------------------------------------------------------------
for c in 1 16 64; do
  for pool in 4 64; do
    for fsync in false true; do
      row "4 KiB writes, $c conn, pool $pool, group_fsync=$fsync" "${node_write[$pool,$fsync,$c]} op/s" \
        "${pg_tps[$pool,$fsync,$c]} tps" "$(ratio "${node_write[$pool,$fsync,$c]}" "${pg_tps[$pool,$fsync,$c]}")" \
        "vs PostgreSQL INSERT bytea, synchronous_commit on"
    done
  done
done
for c in 1 64; do
  for pool in 4 64; do
    for fsync in false true; do
      k="$pool,$fsync"
      row "4 KiB write median, $c conn, pool $pool, gf=$fsync" "${node_p50[$k,$c]} ms" \
        "${raw_p50[$k,four,$c]} ms" "$(ratio "${node_p50[$k,$c]}" "${raw_p50[$k,four,$c]}")" \
        "node time / (b) raw four dependent rounds"
      row "  (b) raw four rounds, $c conn" "${raw_p50[$k,four,$c]} ms" "${raw_p50[$k,six,$c]} ms" \
        "$(ratio "${raw_p50[$k,four,$c]}" "${raw_p50[$k,six,$c]}")" "(b) time / (a) raw six replaces in series"
      row "  (b) raw four rounds, $c conn" "${raw_ops[$k,four,$c]} op/s" "${pg_tps[$k,$c]} tps" \
        "$(ratio "${raw_ops[$k,four,$c]}" "${pg_tps[$k,$c]}")" "raw durable files vs PostgreSQL"
    done
  done
done
row "1 MiB writes, 1 conn" "${node_mb[write1m]} MB/s" "$sha3_mb MB/s" \
  "$(ratio "${node_mb[write1m]}" "$sha3_mb")" "vs one core's SHA3-256 (openssl speed)"
row "1 MiB writes, 1 conn" "${node_mb[write1m]} MB/s" "${floor_mb[1]} MB/s" \
  "$(ratio "${node_mb[write1m]}" "${floor_mb[1]}")" "vs the format's floor (write_floor, same client)"
row "1 MiB writes, 4 conn" "${node_mb[write1m4]} MB/s" "${floor_mb[4]} MB/s" \
  "$(ratio "${node_mb[write1m4]}" "${floor_mb[4]}")" "vs the format's floor (write_floor, same client)"
row "4 KiB reads, 16 conn" "${node_read[4k]} op/s" "$nginx_4k_rps req/s" \
  "$(ratio "${node_read[4k]}" "$nginx_4k_rps")" "vs nginx static file + wrk (no relay check, no base64)"
row "1 MiB reads, 16 conn" "${node_read[1m]} MB/s" "$nginx_1m_mb MB/s" \
  "$(ratio "${node_read[1m]}" "$nginx_1m_mb")" "vs nginx sendfile + wrk (no relay check, no base64)"
row "ping, 16 conn" "$node_ping op/s" "$echo_ping op/s" \
  "$(ratio "$node_ping" "$echo_ping")" "vs bare Beast echo, same client and threads"

echo
echo "cores: $(nproc), I/O threads: $IO_THREADS, seconds per run: $SECONDS_PER_RUN"
printf '%-44s | %14s | %14s | %7s | %s\n' "measure" "node" "baseline" "ratio" "baseline and what differs"
for r in "${rows[@]}"; do echo "$r"; done
echo
echo "node runs (latencies per request):"
sed -n 's/^ *\(action=.*\)/  \1/p' "$work/node-runs"
echo "write_floor runs (1 MiB writes, 1 and 4 connections):"
sed 's/^ */  /' "$work/floor-runs"
echo "raw durable file runs, in the order of the node runs ((a) six, (b) four; each checked for every file at its length):"
sed 's/^/  /' "$work/raw-runs"
if [ -e "$work/node-failed" ]; then
  cat "$work/load.err" >&2
  die "some node runs FAILED"
fi
