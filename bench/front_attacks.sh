#!/usr/bin/env bash
# What client addresses can do to the HTTP front of the running service, this build against a
# "before" binary, each scenario on a fresh service (bench/front_attacks.py says more):
#   line, header-lines  64 connections per port send a line without end, or endless short header
#                       lines, for 8 s: peak resident memory and memory 5 s later
#                       (targets: peak < 256 MiB, back under 64 MiB within seconds);
#   slow-heads-260, slow-heads-1100, keep-alive, declared-bodies
#                       from 127.0.0.2: slow heads, idle kept-alive connections, declared bodies
#                       never sent: the latency of honest requests from 127.0.0.1 (`info` on the
#                       main port, `cancel_current_operation` on the break port, every 100 ms;
#                       target: worst < 1 s, none refused) and how many honest 1 MiB upload parts
#                       are accepted (target: all);
#   spread-slow-heads, spread-keep-alive, spread-slow-bodies, spread-slow-readers
#                       from 127.0.0.2-7, 60 connections per address and port (each address
#                       under its share of 64): slow heads, kept-alive connections, 60,000-byte
#                       bodies sent at 1.4 KiB/s, 64 KiB download parts read at 2 KiB/s: honest
#                       requests answered of sent and their worst latency (target: all, < 1 s),
#                       the service's threads and memory;
#   idle-10000, kept-10000
#                       10,000 connections from 84 addresses (127.0.1.x), idle from the start or
#                       after one request, service and client at descriptor limit 65,536 (or the
#                       hard limit): connections held against refused, threads, resident memory
#                       (targets: all held, no thread per connection, < 64 MiB);
#   slow-readers        an 8 MiB download part read at 1 MiB/s, 300, 200 and 100 KiB/s (target:
#                       whole) and at a byte every 3 s (target: cut within seconds);
#   veth-readers, veth-64kbit
#                       over a veth pair into a network namespace made for the run (10.213.0.0/29:
#                       private addresses that exist only on this machine; the traffic never
#                       leaves it; removed at the end, on Ctrl-C too): 8 MiB parts read at a
#                       steady 2, 4 and 8 KiB/s for the window and a 256 KiB part at 2 KiB/s; the
#                       link shaped to 64 kbit/s (tc tbf), a 256 KiB part beside a bare TCP sender
#                       and an 8 MiB part for the window (targets: 2 KiB/s and 64 kbit/s not cut,
#                       the 256 KiB parts whole). Needs root, ip and tc (iproute2).
# Per binary: about 3 minutes for the first seven, 25 s for each spread one, 45 s for each
# 10,000 one, and for the veth ones the window (default 180 s) and a few minutes more: up to about
# 20 minutes for all. Name scenarios to run some. The before binary runs on this build's files:
# its own fixed directories are covered by them in a private mount namespace (needs root and
# unshare). Uses the test build's directories (build/fsroot): do not run it while the tests run.
# Traffic only to loopback and to the namespace's addresses.
# Usage: bench/front_attacks.sh [--link-window SECONDS] [scenario ... (default: all)]
#   VELK_BEFORE_BINARY (a build of the code before the change; without it only "after" runs) and
#   VELK_BEFORE_FSROOT (the directory that binary was built to use); CEILING_MIB (default 3072:
#   the service is stopped beyond it).
set -euo pipefail
. "$(dirname "$0")/before_after.sh"

figures=$(mktemp -d)
child=
finish() {
  # The benchmark stops its service and removes its namespace on SIGTERM: wait for it.
  if [ -n "$child" ]; then
    kill "$child" 2>/dev/null || true
    wait "$child" 2>/dev/null || true
  fi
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
