#!/usr/bin/env bash
# Time of the service's JSON reader on large flat objects in several key orders against Qt's own
# parser on the same text, then the peak resident memory of reading a 16 MiB flat object (one
# upload-sized value; many short members in order, or shuffled; tiny members), each in a process
# of its own.
#   bench/json_parse.sh [members = 1000000] [runs = 5]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${VELK_BUILD_DIR:-$here/build}
cmake --build "$build" --target json_parse_bench -j"$(nproc)" >/dev/null
status=0
"$build/bench/json_parse_bench" "$@" || status=$?
for shape in one many shuffled tiny; do
    "$build/bench/json_parse_bench" --memory "$shape" 16
done
exit "$status"
