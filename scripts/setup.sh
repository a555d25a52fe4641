#!/usr/bin/env bash
# Installs what vexotrade needs on Debian 12 and builds it.
#   scripts/setup.sh               install (apt-get, idempotent) and build into build/
#   scripts/setup.sh --if-needed   run apt-get only when a package is missing
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${VEXO_BUILD_DIR:-$here/build}

packages=(
  build-essential cmake pkg-config git
  libprotobuf-dev protobuf-compiler
  libgrpc++-dev protobuf-compiler-grpc
  libboost-all-dev liblog4cplus-dev libpaho-mqtt-dev uuid-dev tzdata
  python3 python3-dev cython3 python3-pytest python3-protobuf
  mosquitto mosquitto-clients
  libgtest-dev libgmock-dev libbenchmark-dev
  golang-github-gogo-protobuf-dev golang-github-gogo-googleapis-dev
)

missing() {
  local p
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || echo "$p"
  done
}

install_packages() {
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -q
  "${sudo[@]}" apt-get install -y -q --no-install-recommends "${packages[@]}"
}

if [ "${1:-}" != "--if-needed" ] || [ -n "$(missing)" ]; then
  install_packages
fi

jobs=$(nproc)
cmake -S "$here" -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo ${VEXO_CMAKE_ARGS:-}
cmake --build "$build_dir" -j "$jobs"
