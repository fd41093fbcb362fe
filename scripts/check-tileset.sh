#!/usr/bin/env bash
# check-tileset.sh TILESET_JSON [--require-box] [--content] [--json]: runs the external tileset checks
# (installed into the build folder on first use) on a written tileset.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-tile-checks.sh"
exec node "$root/${BUILD_DIR:-build}/tile-checks/check-tileset.mjs" "$@"
