#!/usr/bin/env bash
# Throughput of the kit's Base64 codec on part-sized data against memcpy and Qt's codec, in one run.
#   bench/base64.sh [KiB per buffer = 1024] [runs = 200]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${VELK_BUILD_DIR:-$here/build}
cmake -S "$here" -B "$build" >/dev/null
cmake --build "$build" --target base64_bench -j"$(nproc)" >/dev/null
"$build/bench/base64_bench" "$@"
