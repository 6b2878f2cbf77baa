#!/usr/bin/env bash
# Installs the Debian packages the node, its tests and its benchmarks build
# with, and those the client example and scripts/compile-times.sh run on.
# Does nothing when every package is already present.
set -euo pipefail
packages=(
  g++ cmake make pkg-config ccache openssl
  libboost-dev libboost-system-dev libboost-thread-dev
  nlohmann-json3-dev libyaml-cpp-dev libssl-dev libjemalloc-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev
  python3 python3-websockets time
)
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
if ! "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"; then
  "${sudo_cmd[@]}" apt-get update
  "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi
