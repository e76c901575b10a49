#!/usr/bin/env bash
# What one client address can take from another on both ports, and how slow a reader may be,
# this build against a "before" binary, each scenario run on both in the same session
# (bench/fair_shares.py says what each measures):
#   heads, idle, bodies, replies  127.0.0.2 attacks both ports while 127.0.0.1 sends info, a cancel
#            on the break port, a 1 MiB upload part and an 8 MiB download part every 0.5 s for
#            20 s (target: every one 200 within 1 s);
#   slow-reader  8 MiB download parts read at 300 and 100 KiB/s (target: whole), and a reader
#            taking one byte every 3 s (target: cut within seconds).
# The before binary runs on this build's files in a private mount namespace (needs root and
# unshare), as in front_resources.sh. Uses the test build's directories (build/fsroot): do not run
# it while the tests run. Loopback only.
# Usage: bench/fair_shares.sh [scenario ... (default: all)]
#   VELK_BEFORE_BINARY and VELK_BEFORE_FSROOT as for front_resources.sh.
set -euo pipefail
. "$(dirname "$0")/before_after.sh"
scenarios=("$@")
[ ${#scenarios[@]} -gt 0 ] || scenarios=(heads idle bodies replies slow-reader)

run_sides fair_shares.py "{scenario}: " "${scenarios[@]}"
rm -rf "$build/fsroot/bench-shares"
