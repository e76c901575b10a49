#!/usr/bin/env bash
# Upload and download throughput of the file transfer in parts against md5sum, and peak memory.
#   bench/upload_download.sh [file MiB = 256] [part MiB = 1] [rounds = 3]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${VELK_BUILD_DIR:-$here/build}
cmake --build "$build" --target upload_download_bench -j"$(nproc)" >/dev/null
"$build/bench/upload_download_bench" "$@"
