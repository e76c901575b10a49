#!/usr/bin/env bash
# Peak resident memory of the running service under 256 concurrent clients, one scenario at a
# time (a fresh service each), and how soon it falls back once they go. Targets: peak under
# 256 MiB, back under 64 MiB within seconds. Scenarios: range (an echo-like command with
# thousands of byte ranges), download (parts of the largest size, read slowly), json (16 MiB
# JSON bodies on a command route). bench/memory_bounds.py says more.
#   bench/memory_bounds.sh [--clients N] [--seconds S] [scenario ...]
# VELK_BENCH_BINARY and VELK_BENCH_FSROOT run another build of the service (its fixed-directory
# prefix must be given with it); the build's own binary and build/fsroot otherwise.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${VELK_BUILD_DIR:-$here/build}
if [ -z "${VELK_BENCH_BINARY:-}" ]; then
  cmake -S "$here" -B "$build" -DVELK_FS_ROOT="$build/fsroot" >/dev/null
  cmake --build "$build" --target velk-controller -j"$(nproc)" >/dev/null
fi
exec python3 "$here/bench/memory_bounds.py" --repo "$here" \
  --binary "${VELK_BENCH_BINARY:-$build/src/velk-controller/velk-controller}" \
  --fsroot "${VELK_BENCH_FSROOT:-$build/fsroot}" "$@"
