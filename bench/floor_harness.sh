# Sourced after node_harness.sh: starts and stops write_floor, the format's
# floor for block writes (see bench/write_floor_main.cc), on a free loopback
# port with IO_THREADS threads. Needs BIN_DIR. Sets FLOOR_PORT and FLOOR_PID.

floor_start() {  # dir
  mkdir -p "$1/store"
  FLOOR_PORT=$(free_port)
  "$BIN_DIR/write_floor" 127.0.0.1 "$FLOOR_PORT" "${IO_THREADS:-$(nproc)}" "$1/store" \
    >"$1/floor.out" 2>&1 &
  FLOOR_PID=$!
  wait_for_line "$1/floor.out" "listening" 10
}

floor_stop() {  # dir
  # It ends by the signal: its status says so.
  if [ -n "${FLOOR_PID:-}" ] && kill "$FLOOR_PID" 2>/dev/null; then wait "$FLOOR_PID" 2>/dev/null || true; fi
  FLOOR_PID=
  rm -rf "$1/store"
}
