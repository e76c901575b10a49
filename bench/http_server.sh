#!/usr/bin/env bash
# Loads a JSON echo route on loopback with wrk, through http::HttpServer and through a bare
# cpp-httplib server with the same handler (both with TCP_NODELAY), in one run, and compares:
# throughput at 8 connections (target: the framework keeps >= 90% of the bare server's) and the
# round trip of one request at a time (target: median under 1 ms). Both servers are loaded in
# alternating order for several rounds, and each figure is the median over the rounds, so that
# noise from sharing the machine with wrk falls on both alike.
# Usage: bench/http_server.sh [seconds per load, default 3] [rounds, default 3]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${VELK_BUILD_DIR:-$here/build}
seconds=${1:-3}
rounds=${2:-3}

. "$here/bench/bench_server.sh"
start_bench_server http_bench ports
read -r _ framework_port bare_port < <(grep '^ports ' "$work/server.out")

# load <name> <port> <connections> <threads>: prints "<requests/s> <p50 ms> <p99 ms>".
load() {
  local url="http://127.0.0.1:$2/api/v1/echo"
  wrk -t"$4" -c"$3" -d1s -s "$here/bench/post_json.lua" "$url" >/dev/null # warm-up
  wrk -t"$4" -c"$3" -d"${seconds}s" --latency -s "$here/bench/post_json.lua" "$url" >"$work/$1.txt"
  awk '
    function ms(text,  value) {
      value = text + 0
      if (text ~ /us$/) return value / 1000
      if (text ~ /ms$/) return value
      if (text ~ /s$/) return value * 1000
      return value
    }
    /^Requests\/sec:/ { rps = $2 }
    $1 == "50%" { p50 = ms($2) }
    $1 == "99%" { p99 = ms($2) }
    /Non-2xx or 3xx responses|Socket errors/ { print "warning: " $0 > "/dev/stderr" }
    END { printf "%.0f %.3f %.3f\n", rps, p50, p99 }
  ' "$work/$1.txt"
}

# median <values...>
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }

declare -A rps p50 p99
for round in $(seq "$rounds"); do
  if [ $((round % 2)) -eq 1 ]; then order="framework bare"; else order="bare framework"; fi
  for connections in 8 1; do
    threads=$((connections > 1 ? 2 : 1))
    for server in $order; do
      port=$framework_port; [ "$server" = bare ] && port=$bare_port
      key=$server-$connections
      read -r r a b < <(load "$key" "$port" "$connections" "$threads")
      rps[$key]="${rps[$key]:-} $r"; p50[$key]="${p50[$key]:-} $a"; p99[$key]="${p99[$key]:-} $b"
    done
  done
done

printf '%-28s %12s %10s %10s\n' "server, connections" "requests/s" "p50 ms" "p99 ms"
for key in framework-8 bare-8 framework-1 bare-1; do
  # shellcheck disable=SC2086
  printf '%-28s %12s %10s %10s\n' "$key" "$(median ${rps[$key]})" "$(median ${p50[$key]})" "$(median ${p99[$key]})"
done
# shellcheck disable=SC2086
{
  fw_rps=$(median ${rps[framework-8]}); bare_rps=$(median ${rps[bare-8]})
  fw_p99=$(median ${p99[framework-8]}); bare_p99=$(median ${p99[bare-8]})
  fw1_p50=$(median ${p50[framework-1]})
}
echo "(medians of $rounds rounds of ${seconds} s; framework = http::HttpServer, bare = httplib::Server)"

ratio=$(awk -v a="$fw_rps" -v b="$bare_rps" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }')
p99_ratio=$(awk -v a="$fw_p99" -v b="$bare_p99" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
echo "throughput ratio framework/bare at 8 connections: $ratio (target >= 0.90)"
echo "p99 ratio framework/bare at 8 connections: $p99_ratio"
echo "framework median round trip, 1 connection: $fw1_p50 ms (target < 1 ms)"

verdict=0
awk -v r="$ratio" 'BEGIN { exit !(r >= 0.90) }' || { echo "FAIL: throughput below 90% of bare cpp-httplib"; verdict=1; }
awk -v m="$fw1_p50" 'BEGIN { exit !(m < 1.0) }' || { echo "FAIL: median round trip not under 1 ms"; verdict=1; }
[ "$verdict" -eq 0 ] && echo "PASS"
exit "$verdict"
