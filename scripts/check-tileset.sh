#!/usr/bin/env bash
# check-tileset.sh TILESET_JSON [--require-box] [--content | --sample] [--json]: runs the external
# tileset checks (installed into the build folder on first use) on a written tileset. --content
# validates every tile, --sample one branch of the tree and the first tile of every depth, each in a
# few Node processes that load the validators once (scripts/check-tiles.mjs). --json prints the
# checks' own JSON report instead (with --content, one validator process per tile: slow).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-tile-checks.sh"
checks="$root/${BUILD_DIR:-build}/tile-checks"
for arg in "$@"; do
  if [ "$arg" = --json ]; then exec node "$checks/check-tileset.mjs" "$@"; fi
done
exec node "$root/scripts/check-tiles.mjs" --checks="$checks" "$@"
