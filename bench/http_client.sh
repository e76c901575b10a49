#!/usr/bin/env bash
# Calls per second of http::HttpClient against a bare httplib::Client sending the same POST
# requests to the same http::HttpServer echo route on loopback, in one run (target: >= 80% of
# the bare client's sequential calls per second), and of 8 callers at once on one client.
# Usage: bench/http_client.sh [calls per round, default 2000] [rounds, default 5]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${VELK_BUILD_DIR:-$here/build}
cmake -S "$here" -B "$build" >/dev/null
cmake --build "$build" --target http_client_bench -j"$(nproc)" >/dev/null
"$build/bench/http_client_bench" "$here/config/velk-controller.log.ini" "${1:-2000}" "${2:-5}"
