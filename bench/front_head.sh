#!/usr/bin/env bash
# What a request head and its framing can cost the running service, this build against a "before"
# binary, each scenario run on both in the same session (bench/front_head.py says what each
# measures):
#   line     64 connections per port each send a request line of 512 MiB without its end
#            (target: peak resident < 256 MiB, back under 64 MiB within seconds);
#   headers  64 connections per port each send 64 MiB of short header lines (same targets);
#   slow     a head a byte every 4 s: when it is cut, and the worst `info` meanwhile (< 1 s);
#   framing  loosely framed requests whose body is a whole second request: one reply each;
#   pause    a body pausing 6 s mid-way: 408 and closed, its rest never run;
#   stop     at SIGTERM, a head and a body still arriving, a connection with nothing sent: 503 each.
# The before binary runs on this build's files, as in front_resources.sh. Code that holds a whole
# line or head in memory would take the machine down with the figures above (1 connection per
# port with 256 MiB of header lines peaked at 9.5 GiB): its memory scenarios run with
# BEFORE_CONNECTIONS per port (default 1) of BEFORE_MIB MiB (default 256 for line, 8 for headers).
# Loopback only.
# Usage: bench/front_head.sh [scenario ... (default: all)]
#   VELK_BEFORE_BINARY, VELK_BEFORE_FSROOT as for front_resources.sh.
set -euo pipefail
. "$(dirname "$0")/before_after.sh"
scenarios=("$@")
[ ${#scenarios[@]} -gt 0 ] || scenarios=(line headers slow framing pause stop)

# The connections per port and MiB each for the memory scenarios: fewer and smaller on the before
# binary; on this build the script's defaults, but for headers.
scenario_args() {
  local side=$1 scenario=$2 default_mib=256
  if [ "$side" = before ]; then
    [ "$scenario" != headers ] || default_mib=8
    extra=("${BEFORE_CONNECTIONS:-1}" "${BEFORE_MIB:-$default_mib}")
  elif [ "$scenario" = headers ]; then
    extra=(64 64)
  fi
}
run_sides front_head.py "" "${scenarios[@]}"
