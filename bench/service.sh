#!/usr/bin/env bash
# The running service in one run: time from exec to the first "info" reply, and requests/s of
# "info" and of an action running `true` under wrk at 8 connections, beside a bare cpp-httplib
# server answering the same JSON work. Uses the test build's directories (build/fsroot): do not
# run it while the tests run.
# Usage: bench/service.sh [seconds per load, default 5] [starts, default 20]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${VELK_BUILD_DIR:-$here/build}
seconds=${1:-5}
starts=${2:-20}

command -v wrk >/dev/null || { echo "wrk is missing: run scripts/setup.sh" >&2; exit 1; }
cmake -S "$here" -B "$build" -DVELK_FS_ROOT="$build/fsroot" >/dev/null
cmake --build "$build" --target velk-controller startup_bench http_bench -j"$(nproc)" >/dev/null

# shellcheck source=bench/running_service.sh
source "$here/bench/running_service.sh"
configure_service '[{"name": "true", "command": "true"}]'

"$build/bench/startup_bench" "$binary" "$main_port" "$starts" || true

start_service
work=$(mktemp -d)
"$build/bench/http_bench" "$here/config/velk-controller.log.ini" >"$work/bare.out" 2>&1 &
bare_pid=$!
trap 'stop_service; kill $bare_pid 2>/dev/null || true; wait $bare_pid 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 100); do
  grep -q '^ports ' "$work/bare.out" 2>/dev/null && break
  sleep 0.05
done
read -r _ _ bare_port < <(grep '^ports ' "$work/bare.out")

# rps <url>: requests/s of wrk at 8 connections (after a 1 s warm-up).
rps() {
  wrk -t2 -c8 -d1s -s "$here/bench/post_json.lua" "$1" >/dev/null
  wrk -t2 -c8 -d"${seconds}s" --latency -s "$here/bench/post_json.lua" "$1" | awk '
    /^Requests\/sec:/ { rps = $2 }
    $1 == "99%" { p99 = $2 }
    /Non-2xx or 3xx responses|Socket errors/ { print "warning: " $0 > "/dev/stderr" }
    END { printf "%8.0f requests/s, p99 %s", rps, p99 }'
}

echo "wrk, 8 connections, ${seconds} s each:"
echo "  bare cpp-httplib JSON echo: $(rps "http://127.0.0.1:$bare_port/api/v1/echo")"
echo "  service \"info\":             $(rps "http://127.0.0.1:$main_port/api/v1/info")"
echo "  service action \`true\`:      $(rps "http://127.0.0.1:$main_port/api/v1/true")"
