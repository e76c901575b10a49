#!/usr/bin/env bash
# What one client's connections cost the running service, this build against a "before" binary,
# each scenario run on both in the same session (bench/front_resources.py says what each measures):
#   trickle  large bodies refused while two connections trickle 16 MiB bodies; when they are cut;
#   idle     commands and uploads while 1,100 idle connections are held, descriptor limit 1024;
#   idle-renewed  the same, each connection that the server ends opened again at once;
#   stop     what 44 connections with no reply yet receive when the service stops;
#   stall    the worst `info` during a burst of 200 commands, against the same 200 spawns made by
#            another process (ROUNDS bursts each; target < 0.5 s).
# The before binary runs on this build's files: its own fixed directories are covered by them in a
# private mount namespace (needs root and unshare), so its build tree is left alone. Uses the test
# build's directories (build/fsroot): do not run it while the tests run. Loopback only.
# Usage: bench/front_resources.sh [scenario ... (default: all)]
#   VELK_BEFORE_BINARY (a build of the code before the change; without it only "after" runs) and
#   VELK_BEFORE_FSROOT (the directory that binary was built to use);
#   ROUNDS (stall bursts per side, default 6).
set -euo pipefail
. "$(dirname "$0")/before_after.sh"
scenarios=("$@")
[ ${#scenarios[@]} -gt 0 ] || scenarios=(trickle idle idle-renewed stop stall)

scenario_args() { extra=("${ROUNDS:-6}"); }
run_sides front_resources.py "" "${scenarios[@]}"
