#!/usr/bin/env bash
# Side-by-side end-to-end figures: the node (relay double in development mode,
# group fsync off and on) against what a user would run instead, measured in
# the same run on the same machine, printed as one table of ratios.
#
#   bench/compare.sh BIN_DIR [SECONDS]
#
# BIN_DIR holds qel-storage-server, relay_double, load_client and echo_server
# (a build with -DQEL_BUILD_BENCH=ON). Installs postgresql, nginx and wrk from
# Debian when they are missing.
set -euo pipefail
BIN_DIR=$(cd "${1:?usage: compare.sh BIN_DIR [SECONDS]}" && pwd)
SECONDS_PER_RUN=${2:-5}
IO_THREADS=${IO_THREADS:-$(nproc)}
here=$(cd "$(dirname "$0")" && pwd)
source "$here/node_harness.sh"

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
  [ -n "${NGINX_CONF:-}" ] && nginx -c "$NGINX_CONF" -s stop 2>/dev/null || true
  [ -d "$work/pg" ] && runuser -u postgres -- "$PG_BIN/pg_ctl" -D "$work/pg" -m fast stop >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

rows=()
row() { rows+=("$(printf '%-44s | %14s | %14s | %7s | %s' "$1" "$2" "$3" "$4" "$5")"); }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p"; }

load() {  # action connections size -> the load client's line; a failed run shows as 0
  local blocks=64
  [ "$3" -ge 1048576 ] && blocks=2  # reads write every block first: keep that bounded
  "$BIN_DIR/load_client" --port "$WS_PORT" --action "$1" --connections "$2" --size "$3" \
    --seconds "$SECONDS_PER_RUN" --blocks "$blocks" 2>>"$work/load.err" || echo " ops_per_sec=0 mb_per_sec=0 "
}

# --- the node, group fsync off and on ------------------------------------
declare -A node_write node_read node_mb
for fsync in false true; do
  STORAGE_YAML="group_fsync: $fsync" EXTRA_YAML="threads:\n  io: $IO_THREADS" harness_start
  for c in 1 16 64; do
    node_write[$fsync,$c]=$(load write "$c" 4096 | field ops_per_sec)
  done
  if [ "$fsync" = false ]; then
    node_mb[write1m]=$(load write 1 1048576 | field mb_per_sec)
    node_read[4k]=$(load read 16 4096 | field ops_per_sec)
    node_read[1m]=$(load read 16 1048576 | field mb_per_sec)
    node_ping=$(load ping 16 0 | field ops_per_sec)
  fi
  harness_stop
done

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
declare -A pg_tps
for c in 1 16 64; do
  pg_tps[$c]=$(runuser -u postgres -- "$PG_BIN/pgbench" -n -h "$work/pgsock" -p "$pg_port" -c "$c" -j "$c" \
    -T "$SECONDS_PER_RUN" -f "$work/insert.sql" postgres 2>/dev/null |
    awk '/^tps = / { printf "%.1f", $3; exit }')
done

# --- single-core SHA3-256 rate of OpenSSL on 1 MiB buffers ------------------------
sha3_mb=$(openssl speed -evp sha3-256 -bytes 1048576 -seconds 3 2>/dev/null |
  awk '/^sha3-256/ { v = $NF; sub(/k$/, "", v); printf "%.2f", v * 1000 / 1e6 }')

# --- nginx serving the same bytes as files to wrk ------------------------------
mkdir -p "$work/www"
head -c 4096 /dev/urandom >"$work/www/4k"
head -c 1048576 /dev/urandom >"$work/www/1m"
nginx_port=$(free_port)
NGINX_CONF="$work/nginx.conf"
cat >"$NGINX_CONF" <<CONF
worker_processes $IO_THREADS;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  client_body_temp_path $work/nginx-body;
  server { listen 127.0.0.1:$nginx_port; root $work/www; }
}
CONF
nginx -c "$NGINX_CONF"
wrk_rate() {  # path -> requests/s and MB/s
  wrk -t 4 -c 16 -d "${SECONDS_PER_RUN}s" "http://127.0.0.1:$nginx_port/$1" |
    awk '/Requests\/sec/ { r = $2 } /Transfer\/sec/ { t = $2; if (t ~ /GB$/) m = t * 1000; else if (t ~ /MB$/) m = t + 0; else if (t ~ /KB$/) m = t / 1000; else m = t / 1e6 } END { printf "%s %.2f", r, m }'
}
read -r nginx_4k_rps _ <<<"$(wrk_rate 4k)"
read -r _ nginx_1m_mb <<<"$(wrk_rate 1m)"

# --- ping against a bare Beast echo server --------------------------------------
echo_port=$(free_port)
"$BIN_DIR/echo_server" 127.0.0.1 "$echo_port" "$IO_THREADS" >"$work/echo.out" &
ECHO_PID=$!
wait_for_line "$work/echo.out" "listening" 10
echo_ping=$("$BIN_DIR/load_client" --port "$echo_port" --action ping --connections 16 \
  --seconds "$SECONDS_PER_RUN" --expect-echo | field ops_per_sec)

# --- the table ----------------------------------------------------------------
for c in 1 16 64; do
  for fsync in false true; do
    row "4 KiB durable writes, $c conn, group_fsync=$fsync" "${node_write[$fsync,$c]} op/s" \
      "${pg_tps[$c]} tps" "$(ratio "${node_write[$fsync,$c]}" "${pg_tps[$c]}")" \
      "vs PostgreSQL INSERT bytea, synchronous_commit on"
  done
done
row "1 MiB writes, 1 conn" "${node_mb[write1m]} MB/s" "$sha3_mb MB/s" \
  "$(ratio "${node_mb[write1m]}" "$sha3_mb")" "vs one core's SHA3-256 (openssl speed)"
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
