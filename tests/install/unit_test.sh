#!/usr/bin/env bash
# Checks the sample systemd unit with systemd-analyze, with ExecStart pointed at the built binary
# (the installed path does not exist on a build machine). Any complaint fails; without
# systemd-analyze the test is skipped (exit 77).
set -euo pipefail
unit=$1
binary=$2
command -v systemd-analyze >/dev/null 2>&1 || { echo "systemd-analyze not available"; exit 77; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
grep -q '^ExecStart=/usr/local/bin/velk-controller$' "$unit" || { echo "FAIL: unexpected ExecStart" >&2; exit 1; }
sed "s|^ExecStart=.*|ExecStart=$binary|" "$unit" >"$work/velk-controller.service"
if ! systemd-analyze verify "$work/velk-controller.service" >"$work/out" 2>&1 || [ -s "$work/out" ]; then
  cat "$work/out" >&2
  echo "FAIL: systemd-analyze complains about $unit" >&2
  exit 1
fi
echo "unit: ok"
