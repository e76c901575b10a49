# Sourced by the benchmark scripts that load a server program of bench/ with wrk.
# start_bench_server <target> <ready word>: builds the program, starts it in the background with
# its output in $work/server.out (a new temporary folder), and waits until that output holds a
# line that starts with the ready word. The program is stopped and $work removed on exit.
# Needs $here (the repository) and $build (the build tree).

stop_bench_server() {
  if [ -n "${server_pid:-}" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}

start_bench_server() {
  local target=$1 ready=$2
  command -v wrk >/dev/null || { echo "wrk is missing: run scripts/setup.sh" >&2; exit 1; }
  cmake -S "$here" -B "$build" >/dev/null
  cmake --build "$build" --target "$target" -j"$(nproc)" >/dev/null

  work=$(mktemp -d)
  server_pid=
  trap stop_bench_server EXIT
  "$build/bench/$target" "$here/config/velk-controller.log.ini" >"$work/server.out" 2>&1 &
  server_pid=$!
  for _ in $(seq 100); do
    grep -q "^$ready " "$work/server.out" 2>/dev/null && break
    sleep 0.05
  done
}
