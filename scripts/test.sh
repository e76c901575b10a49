#!/usr/bin/env bash
# Sets everything up, builds and runs every test. Build tree: build/ (or $VELK_BUILD_DIR).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${VELK_BUILD_DIR:-$here/build}

bash "$here/scripts/setup.sh"
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELK_BUILD_TESTS=ON \
  -DVELK_DEPS_DIR="${VELK_DEPS_CACHE:-$here/.deps}" -DVELK_FS_ROOT="$build/fsroot" >/dev/null
cmake --build "$build" -j"$(nproc)"
cd "$build"
ctest --output-on-failure -j"$(nproc)"
