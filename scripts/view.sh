#!/usr/bin/env bash
# view.sh OUT_DIR [PORT]: serves a tileset folder with a small CesiumJS page (plain globe, nothing
# fetched from the network) on http://127.0.0.1:PORT/ (default 8080) and prints the URL to open.
# CesiumJS is installed from the npm registry into build/viewer/ on first use.
set -euo pipefail
if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: bash scripts/view.sh OUT_DIR [PORT]" >&2
  exit 2
fi
out_dir=$(realpath -- "$1")
port=${2:-8080}
if [ ! -f "$out_dir/tileset.json" ]; then
  echo "$1 holds no tileset.json" >&2
  exit 1
fi
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$root/${BUILD_DIR:-build}
bash "$root/scripts/npm-ci-into.sh" "$root/viewer" "$build_dir/viewer"
exec node "$root/viewer/serve.mjs" "$out_dir" "$build_dir/viewer/node_modules/cesium/Build/Cesium" "$port"
