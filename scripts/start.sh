#!/usr/bin/env bash
# Development start: installs what is missing, builds the node and the relay
# double, starts the double in development mode on loopback (it approves
# every validation: never point a real node at it) and the node pointed at
# it. Data goes under ./var.
#   scripts/start.sh [CONFIG]
# CONFIG, else QEL_STORAGE_CONFIG, else config/qel-storage.conf; the
# STORAGE_* variables the node reads (STORAGE_WS_PORT, ...) pass through.
# QEL_BUILD_DIR (default build: a build directory of this checkout) and
# QEL_BUILD_JOBS (default: every core) set where and with how many jobs it
# builds; QEL_SKIP_BUILD=1 runs the binaries already in QEL_BUILD_DIR
# (nothing installed or built). QEL_RELAY_DOUBLE_PORT (38993) moves the
# double; its certificates and log are in var/relay-double/<port>.
# Stop with Ctrl-C or SIGTERM: the node drains for five seconds, then exits.
set -euo pipefail
[ $# -le 1 ] || { echo "usage: scripts/start.sh [CONFIG]" >&2; exit 2; }
config=${1:-${QEL_STORAGE_CONFIG:-}}
# A path given from elsewhere still names the same file after the cd.
if [ -n "$config" ]; then config=$(realpath -- "$config"); fi
cd "$(dirname "$0")/.."
config=${config:-config/qel-storage.conf}
build=${QEL_BUILD_DIR:-build}
jobs=${QEL_BUILD_JOBS:-$(nproc)}
relay_port=${QEL_RELAY_DOUBLE_PORT:-38993}
# QEL_ARGS_ONLY=1 stops once the arguments are taken, before anything is
# installed, built or started (a test runs the README's commands so).
if [ "${QEL_ARGS_ONLY:-0}" = 1 ]; then
  [ -r "$config" ] || { echo "scripts/start.sh: cannot read $config" >&2; exit 2; }
  exit 0
fi
if [ "${QEL_SKIP_BUILD:-0}" != 1 ]; then
  scripts/install-deps.sh
  cmake -S . -B "$build" >/dev/null
  cmake --build "$build" -j"$jobs" --target qel-storage-server relay_double
fi

# Each double's certificates apart, and held by this run until it ends
# (the lock goes with the last of this script, the double and the node): a
# second run on the same port stops here, before it touches a file a
# running node trusts.
relay_dir=var/relay-double/$relay_port
mkdir -p "$relay_dir"
exec 9>"$relay_dir/in-use.lock"
if ! flock -n 9; then
  echo "scripts/start.sh: a run with the relay double on port $relay_port is still going" \
    "($relay_dir); give this one other ports (QEL_RELAY_DOUBLE_PORT, STORAGE_WS_PORT," \
    "STORAGE_HEALTH_PORT) and directories of its own" >&2
  exit 1
fi
rm -f "$relay_dir/relay_double.log"
# Its own session, so that Ctrl-C reaches only the node, which may still
# talk to the relay while it drains.
setsid "$build/bin/relay_double" --dev --listen 127.0.0.1 --port "$relay_port" \
  --cert-dir "$relay_dir" >"$relay_dir/relay_double.log" 2>&1 &
relay_pid=$!
trap 'kill "$relay_pid" 2>/dev/null || true' EXIT
for _ in $(seq 1 100); do
  grep -q '^relay_double ca ' "$relay_dir/relay_double.log" 2>/dev/null && break
  kill -0 "$relay_pid" 2>/dev/null || { cat "$relay_dir/relay_double.log" >&2; exit 1; }
  sleep 0.1
done
echo "relay double (development only) on https://127.0.0.1:$relay_port, log $relay_dir/relay_double.log"

# The shipped configuration names the network's relay; these point this run
# at the double and trust only the double's throw-away CA.
export STORAGE_RELAY_API_BASE_URL="https://127.0.0.1:$relay_port"
export SSL_CERT_FILE="$PWD/$relay_dir/ca.pem"
# The shipped configuration sets no admin password, which leaves the admin
# commands refused; a development run gets a random one, kept in a file only
# its owner can read (STORAGE_ADMIN_PASSWORD set beforehand wins).
if [ -z "${STORAGE_ADMIN_PASSWORD:-}" ]; then
  admin_file=var/admin-password
  if [ ! -s "$admin_file" ]; then
    (umask 077 && openssl rand -hex 24 >"$admin_file")
  fi
  STORAGE_ADMIN_PASSWORD=$(cat "$admin_file")
  export STORAGE_ADMIN_PASSWORD
  echo "admin password for the health port's POST commands: $PWD/$admin_file"
fi
"$build/bin/qel-storage-server" "$config" &
node_pid=$!
trap 'kill -TERM "$node_pid" 2>/dev/null || true' INT TERM
status=0
while kill -0 "$node_pid" 2>/dev/null; do
  if wait "$node_pid"; then status=0; else status=$?; fi
done
exit "$status"
