#!/usr/bin/env bash
# Sets everything up and builds. Until the service exists it runs the tests.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
exec bash "$here/scripts/test.sh"
