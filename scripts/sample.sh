#!/usr/bin/env bash
# Installs, builds the program (no tests or benchmarks) and converts the bundled sample model into
# out/sample/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD_TARGETS=davedudo bash scripts/build.sh
rm -rf out/sample
mkdir -p out/log
"./${BUILD_DIR:-build}/app/davedudo" --task=samples/building-task.json --log_dir=out/log
echo "--- output in out/sample:"
find out/sample -type f | sort
