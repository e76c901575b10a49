# Sourced by the benchmarks that run each scenario on a "before" binary and on this build in the
# same session. Sets here (the repository), build (VELK_BUILD_DIR or build/), before and
# before_root (VELK_BEFORE_BINARY and VELK_BEFORE_FSROOT) and after (this build's binary, configured
# on build/fsroot and built first).
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${VELK_BUILD_DIR:-$here/build}
before=${VELK_BEFORE_BINARY:-}
before_root=${VELK_BEFORE_FSROOT:-}

cmake -S "$here" -B "$build" -DVELK_FS_ROOT="$build/fsroot" >/dev/null
cmake --build "$build" --target velk-controller -j"$(nproc)" >/dev/null
after=$build/src/velk-controller/velk-controller

# pick_side SIDE NAME: sets binary and mount (the directory that binary was built to use) for SIDE,
# before or after. Fails when that side does not run: no before binary named, or (said on stderr,
# after NAME) none at the name given.
pick_side() {
  if [ "$1" = before ]; then
    [ -n "$before" ] || return 1
    [ -x "$before" ] || { echo "${2}before: no binary at $before" >&2; return 1; }
    binary=$before mount=$before_root
  else
    binary=$after mount=$build/fsroot
  fi
}

# run_sides SCRIPT LABEL SCENARIO...: for each scenario, on the before binary (when there is one)
# then on this build, runs python3 bench/SCRIPT BINARY FSROOT MOUNT SCENARIO [ARGS...] with each
# line it prints prefixed by the side and LABEL, in which {scenario} stands for the scenario. ARGS
# are those that scenario_args SIDE SCENARIO sets in the array extra, when the caller defines it.
run_sides() {
  local script=$1 label=$2 scenario side
  shift 2
  for scenario in "$@"; do
    for side in before after; do
      pick_side "$side" "$scenario " || continue
      extra=()
      if declare -F scenario_args >/dev/null; then
        scenario_args "$side" "$scenario"
      fi
      python3 "$here/bench/$script" "$binary" "$build/fsroot" "$mount" "$scenario" "${extra[@]}" \
        | sed "s/^/$side ${label//\{scenario\}/$scenario}/"
    done
  done
}
