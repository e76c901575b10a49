#!/usr/bin/env bash
# The WebSocket kit against bare Qt in one run: broadcast of 1 KiB objects to 100 clients
# (target: >= 0.8 of a bare QWebSocketServer loop's messages/s) and dispatch of typed messages
# (target: <= 1.3 of bare QJsonDocument::fromJson's time).
# Usage: bench/websocket.sh [broadcast rounds, default 21] [dispatch messages, default 100000]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${VELK_BUILD_DIR:-$here/build}
cmake --build "$build" --target websocket_bench -j"$(nproc)" >/dev/null
"$build/bench/websocket_bench" "${1:-21}" "${2:-100000}"
