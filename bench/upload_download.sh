#!/usr/bin/env bash
# Upload and download throughput of the running service over its routes on loopback, against a
# bare cpp-httplib server moving the same request and reply bytes (the transport ceiling) and
# md5sum of the same file, all in the same run, and the service's peak resident memory.
#   bench/upload_download.sh [file MiB = 256] [part MiB = 1] [rounds = 3]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${VELK_BUILD_DIR:-$here/build}
cmake -S "$here" -B "$build" -DVELK_FS_ROOT="$build/fsroot" >/dev/null
cmake --build "$build" --target velk-controller upload_download_bench -j"$(nproc)" >/dev/null

# shellcheck source=bench/running_service.sh
source "$here/bench/running_service.sh"
work=$build/fsroot/bench-transfer
rm -rf "$work" && mkdir -p "$work"
configure_service "[{\"name\": \"load_image\", \"command\": \"true\"},
  {\"name\": \"get_service_logs\", \"command\": \"printf '%s\\\\n' $work/served.bin >&2\"}]"
start_service
"$build/bench/upload_download_bench" "$main_port" "$service_pid" "$work" "$@"
rm -rf "$work"
