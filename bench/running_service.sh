# Sourced by the benchmarks that load the real service. Uses the test build's directories
# (build/fsroot): do not run a benchmark while the tests run.
#   configure_service <actions JSON>   writes the configuration, picks free ports
#   start_service                      starts the binary in the background, waits for "info"
# Sets: main_port, break_port, service_pid, binary. Stops the service on exit.
# VELK_BENCH_ENV: extra NAME=value words for the service's environment (e.g. GLIBC_TUNABLES=...).

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

configure_service() {
  main_port=$(free_port)
  break_port=$(free_port)
  local config=$build/fsroot/etc/velk
  mkdir -p "$config" "$build/fsroot/var/lib/velk/cache"
  cp "$here/config/velk-controller.log.ini" "$config/"
  printf '{"host": "127.0.0.1", "main_port": %s, "break_port": %s}\n' "$main_port" "$break_port" \
    >"$config/velk-controller.json"
  printf '{"actions": %s}\n' "$1" >"$config/velk-controller-actions.json"
  binary=$build/src/velk-controller/velk-controller
}

service_pid=
stop_service() {
  if [ -n "$service_pid" ]; then
    kill "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
    service_pid=
  fi
}
trap stop_service EXIT

start_service() {
  env ${VELK_BENCH_ENV:-} "$binary" >/dev/null 2>&1 &
  service_pid=$!
  for _ in $(seq 200); do
    curl -sf -X POST -H 'Content-Type: application/json' -d '{}' "http://127.0.0.1:$main_port/api/v1/info" \
      >/dev/null && return 0
    sleep 0.05
  done
  echo "the service did not start" >&2
  return 1
}
