#!/usr/bin/env bash
# Installs, builds and runs every test, with the external tile checks where Node is present.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
# The tile checks are read-only where they ship; install their pinned packages in the build folder.
checks_src=../shared/tools/tile-checks
if command -v node >/dev/null 2>&1 && [ -d "$checks_src" ]; then
  if [ ! -d build/tile-checks/node_modules ]; then
    rm -rf build/tile-checks
    cp -r "$checks_src" build/tile-checks
    chmod -R u+w build/tile-checks
    (cd build/tile-checks && npm ci --no-audit --no-fund --loglevel=error)
  fi
  export TILE_CHECKS_DIR="$PWD/build/tile-checks"
fi
cd build
ctest --output-on-failure -j "$(nproc)" --timeout 600
