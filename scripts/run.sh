#!/usr/bin/env bash
# Sets everything up, builds the service and starts it in the foreground with the demo
# configuration of config/demo (127.0.0.1, main port 8080, break port 8081). Its fixed
# directories live under build-demo/fsroot (or $VELK_DEMO_BUILD_DIR/fsroot): nothing is
# written to /etc, /var or /tmp. Stop it with Ctrl-C.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${VELK_DEMO_BUILD_DIR:-$here/build-demo}
root=$build/fsroot

bash "$here/scripts/setup.sh"
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELK_BUILD_TESTS=OFF \
  -DVELK_DEPS_DIR="${VELK_DEPS_CACHE:-$here/.deps}" -DVELK_FS_ROOT="$root" >/dev/null
cmake --build "$build" --target velk-controller -j"$(nproc)"

mkdir -p "$root/etc/velk" "$root/var/lib/velk/cache"
cp "$here/config/velk-controller.log.ini" "$here/config/demo/velk-controller.json" \
  "$here/config/demo/velk-controller-actions.json" "$root/etc/velk/"
exec "$build/src/velk-controller/velk-controller"
