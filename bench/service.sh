#!/usr/bin/env bash
# The running service, each figure beside its reference measured in the same run:
#   start-up: time from exec to the first "info" reply (target: median < 100 ms);
#   "info": requests/s under wrk at 8 connections against a bare cpp-httplib route answering the
#     same reply bytes as a constant (target >= 0.95x);
#   an action running `true`, one request at a time: the median round trip against one bare
#     posix_spawn of `sh -c true` + wait, the two alternating (target <= 1.15x);
#   the same action at 8 connections: requests/s against the machine's spawn ceiling, 8 threads of
#     bare posix_spawn + wait, in alternating slices (target >= 0.9x).
# Each figure is the median over several rounds; within a round both sides of a pair are measured
# close together (bench/SpawnBench.cpp), so that load from others sharing the machine falls on both
# alike. Uses the test build's directories (build/fsroot): do not run it while the tests run.
# Usage: bench/service.sh [seconds per load, default 5] [starts, default 20] [rounds, default 3]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${VELK_BUILD_DIR:-$here/build}
seconds=${1:-5}
starts=${2:-20}
rounds=${3:-3}

command -v wrk >/dev/null || { echo "wrk is missing: run scripts/setup.sh" >&2; exit 1; }
cmake -S "$here" -B "$build" -DVELK_FS_ROOT="$build/fsroot" >/dev/null
cmake --build "$build" --target velk-controller startup_bench http_bench spawn_bench -j"$(nproc)" >/dev/null

# shellcheck source=bench/running_service.sh
source "$here/bench/running_service.sh"
configure_service '[{"name": "true", "command": "true"}]'

"$build/bench/startup_bench" "$binary" "$main_port" "$starts" || true

start_service
post() { curl -sf -X POST -H 'Content-Type: application/json' -d '{}' "http://127.0.0.1:$main_port/api/v1/$1"; }
info_reply=$(post info)
work=$(mktemp -d)
"$build/bench/http_bench" "$here/config/velk-controller.log.ini" "$info_reply" >"$work/bare.out" 2>&1 &
bare_pid=$!
trap 'stop_service; kill $bare_pid 2>/dev/null || true; wait $bare_pid 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 100); do
  grep -q '^ports ' "$work/bare.out" 2>/dev/null && break
  sleep 0.05
done
read -r _ _ bare_port < <(grep '^ports ' "$work/bare.out")
[ "$(curl -sf -X POST -H 'Content-Type: application/json' -d '{}' "http://127.0.0.1:$bare_port/api/v1/info")" = "$info_reply" ] \
  || { echo "the bare server's info reply differs from the service's" >&2; exit 1; }

# wrk_rps <url>: requests/s of wrk at 8 connections (after a 1 s warm-up).
wrk_rps() {
  wrk -t2 -c8 -d1s -s "$here/bench/post_json.lua" "$1" >/dev/null
  wrk -t2 -c8 -d"${seconds}s" -s "$here/bench/post_json.lua" "$1" | awk '
    /^Requests\/sec:/ { printf "%.0f\n", $2 }
    /Non-2xx or 3xx responses|Socket errors/ { print "warning: " $0 > "/dev/stderr" }'
}

# median <values...>
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }

declare -A figures
add() { figures[$1]="${figures[$1]:-} $2"; }
for round in $(seq "$rounds"); do
  order="bare service"; [ $((round % 2)) -eq 0 ] && order="service bare"
  for side in $order; do
    port=$main_port; [ "$side" = bare ] && port=$bare_port
    add "info_$side" "$(wrk_rps "http://127.0.0.1:$port/api/v1/info")"
  done
  read -r route spawn < <("$build/bench/spawn_bench" trip "$main_port" true $((seconds * 100)))
  add true_trip "$route"; add spawn_trip "$spawn"
  read -r route spawn < <("$build/bench/spawn_bench" rate "$main_port" true "$seconds" 8)
  add true_rate "$route"; add spawn_rate "$spawn"
done

figure() { median ${figures[$1]}; }
ratio() { awk -v a="$(figure "$1")" -v b="$(figure "$2")" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
echo "medians of $rounds rounds:"
printf '  %-30s %10s   %-38s %10s   %s\n' "service" "" "reference" "" "ratio"
printf '  %-30s %10s   %-38s %10s   %sx (target >= 0.95)\n' '"info", 8 connections' "$(figure info_service)/s" \
  "bare cpp-httplib, constant reply" "$(figure info_bare)/s" "$(ratio info_service info_bare)"
printf '  %-30s %10s   %-38s %10s   %sx (target <= 1.15)\n' 'action `true`, round trip' "$(figure true_trip) us" \
  "bare posix_spawn sh -c true + wait" "$(figure spawn_trip) us" "$(ratio true_trip spawn_trip)"
printf '  %-30s %10s   %-38s %10s   %sx (target >= 0.90)\n' 'action `true`, 8 connections' "$(figure true_rate)/s" \
  "8 threads of bare spawn + wait" "$(figure spawn_rate)/s" "$(ratio true_rate spawn_rate)"
