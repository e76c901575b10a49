#!/usr/bin/env bash
# The running service, each figure beside its reference measured in the same run:
#   start-up: time from exec to the first "info" reply (target: median < 100 ms);
#   "info": requests/s under wrk at 8 connections against a bare cpp-httplib route answering the
#     same reply bytes as a constant (target >= 0.95x);
#   an action running `true`, one request at a time: the median round trip against one bare
#     posix_spawn of `sh -c true` + wait (target <= 1.15x);
#   the same action at 8 connections: requests/s against the machine's spawn ceiling, 8 threads of
#     bare posix_spawn + wait (target >= 0.9x).
# Each pair is measured in alternating order over several rounds, and each figure is the median
# over the rounds, so that load from others sharing the machine falls on both sides alike. Uses
# the test build's directories (build/fsroot): do not run it while the tests run.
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

# wrk_load <url> <connections>: prints "<requests/s> <p50 us>" (after a 1 s warm-up).
wrk_load() {
  local threads=$(($2 > 1 ? 2 : 1))
  wrk -t"$threads" -c"$2" -d1s -s "$here/bench/post_json.lua" "$1" >/dev/null
  wrk -t"$threads" -c"$2" -d"${seconds}s" --latency -s "$here/bench/post_json.lua" "$1" | awk '
    function us(text,  value) {
      value = text + 0
      if (text ~ /us$/) return value
      if (text ~ /ms$/) return value * 1000
      if (text ~ /s$/) return value * 1000000
      return value
    }
    /^Requests\/sec:/ { rps = $2 }
    $1 == "50%" { p50 = us($2) }
    /Non-2xx or 3xx responses|Socket errors/ { print "warning: " $0 > "/dev/stderr" }
    END { printf "%.0f %.0f\n", rps, p50 }'
}

# median <values...>
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }

info_url=http://127.0.0.1:$main_port/api/v1/info
bare_url=http://127.0.0.1:$bare_port/api/v1/info
true_url=http://127.0.0.1:$main_port/api/v1/true
spawn_runs=$((seconds * 200))

declare -A figures
add() { figures[$1]="${figures[$1]:-} $2"; }
measure() {
  case $1 in
    bare_info) read -r rps _ < <(wrk_load "$bare_url" 8); add bare_info "$rps" ;;
    info) read -r rps _ < <(wrk_load "$info_url" 8); add info "$rps" ;;
    spawn) add spawn "$("$build/bench/spawn_bench" latency "$spawn_runs")" ;;
    true_trip) read -r _ p50 < <(wrk_load "$true_url" 1); add true_trip "$p50" ;;
    ceiling) add ceiling "$("$build/bench/spawn_bench" ceiling "$seconds" 8)" ;;
    true_rps) read -r rps _ < <(wrk_load "$true_url" 8); add true_rps "$rps" ;;
  esac
}
for round in $(seq "$rounds"); do
  for pair in "bare_info info" "spawn true_trip" "ceiling true_rps"; do
    read -r first second <<<"$pair"
    if [ $((round % 2)) -eq 0 ]; then read -r second first <<<"$pair"; fi
    measure "$first"
    measure "$second"
  done
done

# shellcheck disable=SC2086
{
  bare_info=$(median ${figures[bare_info]}); info=$(median ${figures[info]})
  spawn=$(median ${figures[spawn]}); true_trip=$(median ${figures[true_trip]})
  ceiling=$(median ${figures[ceiling]}); true_rps=$(median ${figures[true_rps]})
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
info_ratio=$(ratio "$info" "$bare_info")
trip_ratio=$(ratio "$true_trip" "$spawn")
rps_ratio=$(ratio "$true_rps" "$ceiling")
echo "medians of $rounds rounds, ${seconds} s each:"
printf '  %-34s %10s   %-40s %10s   %s\n' "service" "" "reference" "" "ratio"
printf '  %-34s %10s   %-40s %10s   %sx (target >= 0.95)\n' '"info", 8 connections' "$info/s" \
  "bare cpp-httplib constant reply" "$bare_info/s" "$info_ratio"
printf '  %-34s %10s   %-40s %10s   %sx (target <= 1.15)\n' 'action `true`, round trip' "${true_trip} us" \
  "bare posix_spawn sh -c true + wait" "${spawn} us" "$trip_ratio"
printf '  %-34s %10s   %-40s %10s   %sx (target >= 0.90)\n' 'action `true`, 8 connections' "$true_rps/s" \
  "8 threads of bare posix_spawn + wait" "$ceiling/s" "$rps_ratio"
