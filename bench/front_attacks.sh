#!/usr/bin/env bash
# What one client address (127.0.0.2) can do to the HTTP front of the running service, this build
# against a "before" binary, each scenario on a fresh service (bench/front_attacks.py says more):
#   line, header-lines  64 connections per port send a line without end, or endless short header
#                       lines, for 8 s: peak resident memory and memory 5 s later
#                       (targets: peak < 256 MiB, back under 64 MiB within seconds);
#   slow-heads-260, slow-heads-1100, keep-alive, declared-bodies
#                       slow heads, idle kept-alive connections, declared bodies never sent: the
#                       latency of honest requests from 127.0.0.1 (`info` on the main port,
#                       `cancel_current_operation` on the break port; target: worst < 1 s, none
#                       refused) and how many honest 1 MiB upload parts are accepted (target: all);
#   slow-readers        an 8 MiB download part read at 1 MiB/s, 300, 200 and 100 KiB/s (target:
#                       whole) and at a byte every 3 s (target: cut within seconds).
# About 3 minutes per binary. The before binary runs on this build's files: its own fixed
# directories are covered by them in a private mount namespace (needs root and unshare). Uses the
# test build's directories (build/fsroot): do not run it while the tests run. Loopback only.
# Usage: bench/front_attacks.sh [scenario ... (default: all)]
#   VELK_BEFORE_BINARY (a build of the code before the change; without it only "after" runs) and
#   VELK_BEFORE_FSROOT (the directory that binary was built to use); CEILING_MIB (default 3072:
#   the service is stopped beyond it).
set -euo pipefail
. "$(dirname "$0")/before_after.sh"

figures=$(mktemp -d)
child=
finish() {
  [ -z "$child" ] || kill "$child" 2>/dev/null || true
  rm -rf "$figures"
}
trap finish EXIT
trap 'exit 143' TERM INT

for side in before after; do
  pick_side "$side" "" || continue
  [ "$side" = after ] || mount=${before_root:?VELK_BEFORE_FSROOT names the directory the before binary was built to use}
  echo "== $side: $binary"
  python3 "$here/bench/front_attacks.py" --binary "$binary" --fsroot "$build/fsroot" --mount "$mount" \
    --ceiling "${CEILING_MIB:-3072}" --json "$figures/$side.json" --label "$side" "$@" &
  child=$!
  wait "$child" || echo "$side: the benchmark ended with status $?" >&2
  child=
done

echo "== before | after"
python3 "$here/bench/front_attacks.py" --table "$figures/before.json" "$figures/after.json"
