#!/usr/bin/env bash
# Checks the systemd unit with systemd-analyze, with ExecStart pointed at the built binary (the
# installed path does not exist on a build machine). Any complaint fails, and so does a machine
# without systemd-analyze: scripts/setup.sh installs it.
set -euo pipefail
unit=$1
binary=$2
command -v systemd-analyze >/dev/null 2>&1 || {
  echo "FAIL: systemd-analyze not available: run scripts/setup.sh (Debian's systemd package)" >&2
  exit 1
}

# The install puts the unit under the prefix's lib/systemd/system: systemd must look there.
paths=$(systemd-analyze unit-paths)
grep -qx /usr/local/lib/systemd/system <<<"$paths" \
  || { echo "FAIL: systemd does not read units from /usr/local/lib/systemd/system" >&2; exit 1; }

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
