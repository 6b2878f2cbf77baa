# Sourced by the load scripts: starts the relay double (development mode) and
# a node on free loopback ports under a temporary directory, and stops them.
# Needs BIN_DIR. Sets HARNESS_DIR, WS_PORT, HEALTH_PORT.

# Arguments, checked before anything starts. Each fails with the script's
# usage: harness_usage sets it.
harness_usage() { HARNESS_USAGE=$1; }
harness_refuse() {  # what is wrong
  echo "$(basename "$0"): $1; usage: ${HARNESS_USAGE:-see the head of the script}" >&2
  exit 2
}
harness_most_args() {  # most count
  [ "$2" -le "$1" ] || harness_refuse "at most $1 arguments, $2 given"
}
harness_choice() {  # word choices...
  local word=$1 choice
  shift
  for choice in "$@"; do [ "$word" != "$choice" ] || return 0; done
  harness_refuse "unknown argument '$word' (one of: $*)"
}
harness_number() {  # word
  [[ $1 =~ ^[0-9]+$ ]] || harness_refuse "'$1' is not a number"
}
harness_programs() {  # path...
  local path
  for path in "$@"; do [ -x "$path" ] && [ -f "$path" ] || harness_refuse "'$path' is not a program"; done
}
# With QEL_ARGS_ONLY=1 a script stops here, once its arguments are taken,
# before it starts or installs anything: a test runs every command the
# README shows this way.
harness_args_taken() {
  [ -d "${BIN_DIR:-}" ] || harness_refuse "BIN_DIR '${BIN_DIR:-}' is not a directory"
  [ "${QEL_ARGS_ONLY:-0}" != 1 ] || exit 0
}

# Below the kernel's ephemeral range (32768 and up by default): a port from
# there can meanwhile become some outgoing connection's source port.
free_port() {
  local port
  while :; do
    port=$(( 20000 + RANDOM % 12768 ))
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || { echo "$port"; return; }
  done
}

wait_for_line() {  # file pattern seconds
  local i
  for ((i = 0; i < $3 * 10; i++)); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "harness: timed out waiting for '$2' in $1" >&2
  cat "$1" >&2
  return 1
}

# STORAGE_YAML: extra lines of the storage section ("group_fsync: true");
# TELEMETRY_YAML: extra lines of the telemetry section;
# EXTRA_YAML: further top-level YAML ("threads:\n  io: 4");
# STORE_DIR: a store to serve instead of an empty one under HARNESS_DIR;
# NODE_START_SECONDS: how long the node may take to start serving (30).
harness_start() {
  relay_start && node_restart
}

# Starts the relay double under a new HARNESS_DIR; sets RELAY_PORT.
relay_start() {
  HARNESS_DIR=$(mktemp -d /tmp/qel-load.XXXXXX)
  # HARNESS_TMPFS ("300m"): the directory, store included, becomes a tmpfs
  # of that size, a small volume to fill (needs root).
  if [ -n "${HARNESS_TMPFS:-}" ]; then
    mount -t tmpfs -o "size=$HARNESS_TMPFS" tmpfs "$HARNESS_DIR" || return 1
  fi
  "$BIN_DIR/relay_double" --dev --cert-dir "$HARNESS_DIR/relay" >"$HARNESS_DIR/relay.out" 2>&1 &
  RELAY_PID=$!
  wait_for_line "$HARNESS_DIR/relay.out" "listening on" 20 || return 1
  RELAY_PORT=$(sed -n 's/.*listening on 127.0.0.1:\([0-9]*\).*/\1/p' "$HARNESS_DIR/relay.out")
}

# Starts a node against the running relay double.
node_restart() {
  local attempt
  # A port found free can be taken by another process before the node binds
  # it: such a start is tried again on fresh ports.
  for attempt in 1 2 3 4 5; do
    node_start "$RELAY_PORT" && return 0
    grep -q "Address already in use" "$HARNESS_DIR/node.err" 2>/dev/null || break
    wait "$NODE_PID" 2>/dev/null || true
    NODE_PID=
  done
  cat "$HARNESS_DIR/node.out" "$HARNESS_DIR/node.err" >&2
  return 1
}

node_start() {  # relay_port
  local relay_port=$1 i
  WS_PORT=$(free_port)
  HEALTH_PORT=$(free_port)
  while [ "$HEALTH_PORT" = "$WS_PORT" ]; do HEALTH_PORT=$(free_port); done
  cat >"$HARNESS_DIR/node.conf" <<CONF
ws_port: $WS_PORT
ws_bind: "127.0.0.1"
health_port: $HEALTH_PORT
health_bind: "127.0.0.1"
relay:
  url: "https://127.0.0.1:$relay_port"
  ca_bundle: "$HARNESS_DIR/relay/ca.pem"
storage:
  blocks_dir: "${STORE_DIR:-$HARNESS_DIR}/blocks"
  data_dir: "${STORE_DIR:-$HARNESS_DIR}/data"
$(printf '%b\n' "${STORAGE_YAML:-}" | sed '/^$/d; s/^/  /')
telemetry:
  json_dir: "$HARNESS_DIR/telemetry"
$(printf '%b\n' "${TELEMETRY_YAML:-}" | sed '/^$/d; s/^/  /')
wallet:
  wallet_id: "load-client-wallet"
$(printf '%b\n' "${EXTRA_YAML:-}")
CONF
  NODE_STARTED_AT=$(date +%s.%N)
  "${NODE_BIN:-$BIN_DIR/qel-storage-server}" "$HARNESS_DIR/node.conf" >"$HARNESS_DIR/node.out" 2>"$HARNESS_DIR/node.err" &
  NODE_PID=$!
  # Serving, or gone (a port taken), in time.
  for ((i = 0; i < ${NODE_START_SECONDS:-30} * 10; i++)); do
    grep -q "Сервер запущен" "$HARNESS_DIR/node.out" 2>/dev/null && return 0
    kill -0 "$NODE_PID" 2>/dev/null || return 1
    sleep 0.1
  done
  echo "harness: timed out waiting for 'Сервер запущен' in $HARNESS_DIR/node.out" >&2
  return 1
}

# The relay double takes `ms` (inside its 5 s timeout) to validate each block.
relay_validate_delay() {  # ms
  local control
  control=$(sed -n 's/.*control on 127.0.0.1:\([0-9]*\).*/\1/p' "$HARNESS_DIR/relay.out")
  curl -sf -X POST "http://127.0.0.1:$control/script" -d \
    "{\"path\":\"/block/validate\",\"times\":0,\"delay_ms\":$1,\"json\":{\"ok\":true,\"valid\":true}}" \
    >/dev/null
}

harness_stop() {
  [ -n "${NODE_PID:-}" ] && kill -TERM "$NODE_PID" 2>/dev/null && wait "$NODE_PID" 2>/dev/null
  [ -n "${RELAY_PID:-}" ] && kill -TERM "$RELAY_PID" 2>/dev/null && wait "$RELAY_PID" 2>/dev/null
  NODE_PID= RELAY_PID=
  [ -n "${HARNESS_DIR:-}" ] && mountpoint -q "$HARNESS_DIR" && umount "$HARNESS_DIR"
  [ -n "${HARNESS_DIR:-}" ] && rm -rf "$HARNESS_DIR"
  HARNESS_DIR=
}

# Serves the files of WWW_DIR with nginx (WORKERS worker processes) on a free
# port; sets NGINX_PORT and NGINX_CONF (stop with nginx -c "$NGINX_CONF" -s
# stop). The workers drop to an unprivileged user, so the folder and the one
# holding it are made readable to all.
nginx_start() {  # www_dir workers
  local www=$1 dir
  dir=$(dirname "$www")
  chmod 755 "$dir" "$www"
  NGINX_PORT=$(free_port)
  NGINX_CONF="$dir/nginx.conf"
  cat >"$NGINX_CONF" <<CONF
worker_processes $2;
pid $dir/nginx.pid;
error_log $dir/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  client_body_temp_path $dir/nginx-body;
  server { listen 127.0.0.1:$NGINX_PORT; root $www; }
}
CONF
  nginx -c "$NGINX_CONF"
}
