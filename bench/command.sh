#!/usr/bin/env bash
# Time per command of the command service against a bare spawn of `sh -c true`.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${VELK_BUILD_DIR:-$here/build}
cmake --build "$build" --target command_bench -j"$(nproc)" >/dev/null
"$build/bench/command_bench" "${1:-300}"
