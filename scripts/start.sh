#!/usr/bin/env bash
# Installs what is missing, builds the node and starts it on the default
# configuration (config/qel-storage.conf, data under ./var).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
build=${QEL_BUILD_DIR:-build}
cmake -S . -B "$build" -DQEL_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target qel-storage-server
mkdir -p var
exec "$build/bin/qel-storage-server" config/qel-storage.conf
