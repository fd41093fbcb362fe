#!/usr/bin/env bash
# Installs, builds and runs every test, with the external tile checks where Node is present, then the
# viewer page in a headless browser, then the sanitizer passes: every test again under ASan/UBSan,
# the text readers' fuzzers under ASan/UBSan for a bounded time (FUZZ_SECONDS each, default 30),
# and the threaded georeferencing and conversions under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
bash scripts/install-deps.sh
bash scripts/build.sh -DDAVEDUDO_WERROR=$([ "${CI:-}" = true ] && echo ON || echo OFF)  # CI: warnings fail the build

# The tile checks (from ../shared) are read-only where they ship: installed into build/tile-checks.
if bash scripts/install-tile-checks.sh; then
  export TILE_CHECKS_DIR="$PWD/build/tile-checks"
else
  echo "tile checks not available: the tests that run them are skipped"
fi

(cd build && ctest --output-on-failure -j "$jobs" --timeout 600)

# AddressSanitizer + UBSan: the whole unit and end-to-end suite once more, in a build of its own (the
# end-to-end tests then run the sanitized program). Any report fails the stage.
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDAVEDUDO_SANITIZE=ON -DDAVEDUDO_BENCH=OFF >/dev/null
cmake --build build-asan -j "$jobs"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 LSAN_OPTIONS="suppressions=$PWD/../scripts/lsan.supp" \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ctest --output-on-failure -j "$jobs" --timeout 900)

# Browser: the page of scripts/view.sh on the converted sample in headless Chromium (Debian's chromium,
# driven by playwright-core); it must load the tileset without console errors and show the model.
bash scripts/npm-ci-into.sh viewer build/viewer
bash scripts/npm-ci-into.sh tests/browser build/browser-test
mkdir -p build/browser-test/shots
DAVEDUDO_BINARY=build/app/davedudo VIEWER_MODULES=build/viewer BROWSER_TEST_MODULES=build/browser-test \
  SHOTS_DIR=build/browser-test/shots node --test tests/browser/

# Fuzzers (clang, libFuzzer, ASan + UBSan): each runs from its seed corpus for a bounded time.
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DDAVEDUDO_FUZZ=ON -DDAVEDUDO_SANITIZE=ON -DDAVEDUDO_BENCH=OFF \
  -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >/dev/null
cmake --build build-fuzz -j "$jobs" --target fuzz_obj fuzz_property
fuzz_work=$(mktemp -d)
trap 'rm -rf "$fuzz_work"' EXIT
cp -r fuzz/corpus_obj "$fuzz_work/obj"
mkdir -p "$fuzz_work/property"
UBSAN_OPTIONS=halt_on_error=1 build-fuzz/fuzz/fuzz_obj "$fuzz_work/obj" -max_total_time=${FUZZ_SECONDS:-30} -max_len=4096 -rss_limit_mb=2048 -print_final_stats=1 2>&1 | tail -n 3
UBSAN_OPTIONS=halt_on_error=1 build-fuzz/fuzz/fuzz_property "$fuzz_work/property" -max_total_time=${FUZZ_SECONDS:-30} -max_len=1024 -rss_limit_mb=2048 -print_final_stats=1 2>&1 | tail -n 3

# ThreadSanitizer: conversions to Earth-centred coordinates from many threads at once, and whole
# conversions on the tile pool (the end-to-end tests then run the instrumented program).
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDAVEDUDO_TSAN=ON -DDAVEDUDO_BENCH=OFF >/dev/null
cmake --build build-tsan -j "$jobs" --target test_input test_output davedudo
build-tsan/tests/test_input --gtest_filter='Geo*:AssimpInput*' --gtest_brief=1
TSAN_OPTIONS="suppressions=$PWD/scripts/tsan.supp" build-tsan/tests/test_output --gtest_brief=1 \
  --gtest_filter='EndToEnd.ChildTilesAndWorkerThreads:EndToEnd.DeepTreeOnThePoolIsTheSerialTree:EndToEnd.SpiderTestModelConverts'
echo "all test stages passed"
