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
here=$(cd "$(dirname "$0")/.." && pwd)
build=${VELK_BUILD_DIR:-$here/build}
before=${VELK_BEFORE_BINARY:-}
before_root=${VELK_BEFORE_FSROOT:-}
scenarios=("$@")
[ ${#scenarios[@]} -gt 0 ] || scenarios=(line headers slow framing pause stop)

cmake -S "$here" -B "$build" -DVELK_FS_ROOT="$build/fsroot" >/dev/null
cmake --build "$build" --target velk-controller -j"$(nproc)" >/dev/null
after=$build/src/velk-controller/velk-controller

for scenario in "${scenarios[@]}"; do
  for side in before after; do
    sizes=()
    if [ "$side" = before ]; then
      [ -n "$before" ] || continue
      [ -x "$before" ] || { echo "$scenario before: no binary at $before" >&2; continue; }
      binary=$before mount=$before_root
      default_mib=256
      [ "$scenario" = headers ] && default_mib=8
      sizes=("${BEFORE_CONNECTIONS:-1}" "${BEFORE_MIB:-$default_mib}")
    else
      binary=$after mount=$build/fsroot
      [ "$scenario" = headers ] && sizes=(64 64)
    fi
    python3 "$here/bench/front_head.py" "$binary" "$build/fsroot" "$mount" "$scenario" "${sizes[@]}" \
      | sed "s/^/$side /"
  done
done
