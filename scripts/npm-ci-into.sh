#!/usr/bin/env bash
# npm-ci-into.sh SRC DEST: installs the pinned npm packages of SRC (package.json + package-lock.json)
# into DEST, a folder under the build tree, unless DEST already holds that exact lock file.
set -euo pipefail
src=$1
dest=$2
if [ -d "$dest/node_modules" ] && cmp -s "$src/package-lock.json" "$dest/package-lock.json"; then
  exit 0
fi
command -v npm >/dev/null 2>&1 || { echo "npm is needed: bash scripts/install-deps.sh" >&2; exit 1; }
rm -rf "$dest"
mkdir -p "$dest"
cp "$src/package.json" "$src/package-lock.json" "$dest/"
# No package here needs its install scripts.
(cd "$dest" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
