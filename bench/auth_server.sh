#!/usr/bin/env bash
# Authorisation and login on one http::AuthHttpServer, in one run, with wrk at 8 connections:
# - a JSON echo route guarded by an authoriser that looks tokens up in a map, against the same
#   route open to all, both requests carrying the same Bearer header (target: the guarded route
#   keeps >= 90% of the open route's throughput);
# - logins/s (Basic, no body, a trivial authenticator that makes two tokens) beside the requests/s
#   of an "info" route on the same server (reported, no target).
# The two of each pair are loaded in alternating order for several rounds; each figure is the
# median over the rounds.
# Usage: bench/auth_server.sh [seconds per load, default 3] [rounds, default 3]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${VELK_BUILD_DIR:-$here/build}
seconds=${1:-3}
rounds=${2:-3}

. "$here/bench/bench_server.sh"
start_bench_server auth_bench basic
port=$(awk '$1 == "port" { print $2 }' "$work/server.out")
token=$(awk '$1 == "token" { print $2 }' "$work/server.out")
basic=$(awk '$1 == "basic" { print $2 }' "$work/server.out")

# The echo requests: post_json.lua's body and type, plus the Bearer header.
{ cat "$here/bench/post_json.lua"; echo "wrk.headers[\"Authorization\"] = \"Bearer $token\""; } >"$work/echo.lua"
# A login as the login client sends it: no body (wrk then declares a length of 0).
cat >"$work/login.lua" <<LUA
wrk.method = "POST"
wrk.body = ""
wrk.headers["Authorization"] = "Basic $basic"
LUA
cat >"$work/info.lua" <<'LUA'
wrk.method = "POST"
wrk.body = ""
LUA

# load <script> <route>: prints the requests/s at 8 connections (after a 1 s warm-up).
load() {
  local url="http://127.0.0.1:$port/api/v1/$2"
  wrk -t2 -c8 -d1s -s "$work/$1.lua" "$url" >/dev/null
  wrk -t2 -c8 -d"${seconds}s" -s "$work/$1.lua" "$url" | awk '
    /^Requests\/sec:/ { printf "%.0f\n", $2 }
    /Non-2xx or 3xx responses|Socket errors/ { print "warning: " $0 > "/dev/stderr" }'
}

# median <values...>
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }

guarded=() open=() logins=() info=()
for round in $(seq "$rounds"); do
  if [ $((round % 2)) -eq 1 ]; then
    guarded+=("$(load echo echo)"); open+=("$(load echo echo_open)")
    logins+=("$(load login login)"); info+=("$(load info info)")
  else
    open+=("$(load echo echo_open)"); guarded+=("$(load echo echo)")
    info+=("$(load info info)"); logins+=("$(load login login)")
  fi
done

guarded_rps=$(median "${guarded[@]}"); open_rps=$(median "${open[@]}")
login_rps=$(median "${logins[@]}"); info_rps=$(median "${info[@]}")
printf '%-36s %12s\n' "route, 8 connections" "requests/s"
printf '%-36s %12s\n' "echo, guarded (Bearer, map lookup)" "$guarded_rps" "echo, open (UNAUTHORIZED)" "$open_rps" \
  "login (Basic, two new tokens)" "$login_rps" "info (reference for logins)" "$info_rps"
echo "(medians of $rounds rounds of ${seconds} s on one http::AuthHttpServer)"

ratio=$(awk -v a="$guarded_rps" -v b="$open_rps" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }')
login_ratio=$(awk -v a="$login_rps" -v b="$info_rps" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }')
echo "throughput ratio guarded/open: $ratio (target >= 0.90)"
echo "logins/s beside info requests/s: $login_ratio"
if awk -v r="$ratio" 'BEGIN { exit !(r >= 0.90) }'; then echo "PASS"; else echo "FAIL: the guarded route keeps less than 90%"; exit 1; fi
