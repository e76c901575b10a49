#!/usr/bin/env bash
# What one client without a login can cost the service, in memory and in time, each figure beside
# its target and its same-run reference:
#   memory_bounds.sh   peak and settled resident memory under 256 clients sending many-range
#                      requests, reading large download parts slowly, or sending 16 MiB bodies
#                      (targets: peak < 256 MiB, back < 64 MiB within seconds);
#   json_parse.sh      1,000,000-member flat objects in every key order against Qt's parser (< 2x);
#   front_resources.sh large bodies beside trickling ones, 1,100 idle connections at a descriptor
#                      limit of 1,024, connections waiting at stop, info during a burst of commands;
#   front_head.sh      long lines and heads of many headers (memory), slow heads, loose framing,
#                      paused bodies, requests arriving at stop;
#   fair_shares.sh     info, cancels, upload and download parts from one address while another
#                      attacks both ports (target: all 200 within 1 s); slow download readers;
#   digest_interrupt.sh how soon a cancel, a replacing request or SIGTERM ends a whole-file digest.
# Usage: bench/bounds.sh
#   VELK_BEFORE_BINARY and VELK_BEFORE_FSROOT: a build of the code before a change and the fixed
#   directory prefix it was built with; memory_bounds, front_resources, front_head and
#   fair_shares then measure it too.
# Takes several minutes; starts the service of build/ (uses build/fsroot: not beside the tests).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

echo "== memory (after)"
bash "$here/memory_bounds.sh"
if [ -n "${VELK_BEFORE_BINARY:-}" ]; then
  echo "== memory (before)"
  VELK_BENCH_BINARY=$VELK_BEFORE_BINARY VELK_BENCH_FSROOT=${VELK_BEFORE_FSROOT:?} bash "$here/memory_bounds.sh"
fi
echo "== flat JSON objects"
bash "$here/json_parse.sh"
echo "== connections, slow bodies, stop, bursts"
bash "$here/front_resources.sh"
echo "== request heads and framing"
bash "$here/front_head.sh"
echo "== one client address against another, slow readers"
bash "$here/fair_shares.sh"
echo "== digests"
bash "$here/digest_interrupt.sh"
