#!/usr/bin/env bash
# Installs the external tile checks (../shared/tools/tile-checks beside the clone, read-only there)
# with their pinned npm packages into build/tile-checks (or $BUILD_DIR/tile-checks), unless already
# there. Fails when Node or the checks are missing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
src=${TILE_CHECKS_SRC:-$root/../shared/tools/tile-checks}
dest=$root/${BUILD_DIR:-build}/tile-checks
command -v node >/dev/null 2>&1 || { echo "the tile checks need Node: bash scripts/install-deps.sh" >&2; exit 1; }
[ -d "$src" ] || { echo "no tile checks at $src (the shared folder beside the clone)" >&2; exit 1; }
if [ -d "$dest/node_modules" ] && cmp -s "$src/package-lock.json" "$dest/package-lock.json" \
    && cmp -s "$src/check-tileset.mjs" "$dest/check-tileset.mjs" \
    && cmp -s "$src/validate-b3dm.mjs" "$dest/validate-b3dm.mjs"; then
  exit 0
fi
rm -rf "$dest"
mkdir -p "$(dirname "$dest")"
cp -r "$src" "$dest"
chmod -R u+w "$dest"
(cd "$dest" && npm ci --no-audit --no-fund --loglevel=error)
