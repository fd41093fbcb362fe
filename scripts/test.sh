#!/usr/bin/env bash
# Installs, builds and runs every test, then the viewer page in a headless browser, then the sanitizer
# passes: every test again under ASan/UBSan (the external tile checks, label "tile-checks", run in
# the plain pass only), the text readers' fuzzers under ASan/UBSan for a bounded time (FUZZ_SECONDS
# each, default 30; their corpora grow in build-fuzz/corpus/) and the threaded georeferencing and
# conversions under ThreadSanitizer. Each stage prints its time when it ends, and the whole run its
# total. With CI=true compiler warnings fail the build and missing tile checks fail their tests.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
ci=$([ "${CI:-}" = true ] && echo true || echo false)

started=$SECONDS
stage_name=""
stage_start=$SECONDS
times=()
begin() {
  stage_name=$1
  stage_start=$SECONDS
  echo "=== stage $stage_name"
}
end() {
  local took=$((SECONDS - stage_start))
  times+=("$stage_name ${took} s")
  echo "=== stage $stage_name: ${took} s"
  stage_name=""
}
report() {
  local status=$?
  if [ -n "$stage_name" ]; then echo "=== stage $stage_name FAILED after $((SECONDS - stage_start)) s"; fi
  local IFS=","
  echo "=== $([ $status = 0 ] && echo "all test stages passed" || echo "stopped") in $((SECONDS - started)) s:${times[*]/#/ }"
}
trap report EXIT

# The sanitizer builds: -O1, as the sanitizers' own guides advise, and line tables only (-g1), all their
# reports need; either halves a good part of their compile time against -O2 -g.
sanitizer_flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG"
                 -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DDAVEDUDO_BENCH=OFF)

begin set-up
bash scripts/install-deps.sh
# The tile checks (from ../shared) are read-only where they ship: installed into build/tile-checks.
if bash scripts/install-tile-checks.sh; then
  export TILE_CHECKS_DIR="$PWD/build/tile-checks"
elif [ "$ci" = true ]; then
  echo "the tile checks are required under CI" >&2
  exit 1
else
  echo "tile checks not available: the tests that run them are skipped"
fi
end

begin build
bash scripts/build.sh -DDAVEDUDO_WERROR=$([ "$ci" = true ] && echo ON || echo OFF)  # CI: warnings fail the build
end

# Each test process leaves its scratch folders (in test-tmp/ of the build) for a look after a failure;
# a pass starts without the last one's.
begin tests
rm -rf build/test-tmp
(cd build && ctest --output-on-failure -j "$jobs" --timeout 600)
end

# Browser: the page of scripts/view.sh on the converted sample in headless Chromium (Debian's chromium,
# driven by playwright-core); it must load the tileset without console errors and show the model.
begin browser
bash scripts/npm-ci-into.sh viewer build/viewer
bash scripts/npm-ci-into.sh tests/browser build/browser-test
mkdir -p build/browser-test/shots
DAVEDUDO_BINARY=build/app/davedudo VIEWER_MODULES=build/viewer BROWSER_TEST_MODULES=build/browser-test \
  SHOTS_DIR=build/browser-test/shots node --test tests/browser/
end

# AddressSanitizer + UBSan: the test programs and the program (no benchmarks or fuzzers), and every
# test but the external checks once more (the end-to-end tests run the sanitized program). Any report
# fails the stage.
begin asan
BUILD_DIR=build-asan BUILD_TARGETS="test_programs" bash scripts/build.sh -DDAVEDUDO_SANITIZE=ON \
  "${sanitizer_flags[@]}" -DDAVEDUDO_WERROR=OFF
rm -rf build-asan/test-tmp
(cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 LSAN_OPTIONS="suppressions=$PWD/../scripts/lsan.supp" \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ctest --output-on-failure -j "$jobs" --timeout 900 -LE tile-checks)
end

# Fuzzers (clang, libFuzzer, ASan + UBSan): both at once, each for a bounded time from its corpus in
# build-fuzz/corpus/, which keeps what earlier runs found and takes in the seeds of fuzz/corpus_*.
begin fuzz
CC=clang CXX=clang++ BUILD_DIR=build-fuzz BUILD_TARGETS="fuzz_obj fuzz_property" bash scripts/build.sh \
  -DDAVEDUDO_FUZZ=ON -DDAVEDUDO_SANITIZE=ON "${sanitizer_flags[@]}" -DDAVEDUDO_WERROR=OFF \
  -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link
fuzz() {  # fuzz NAME MAX_LEN
  local corpus=build-fuzz/corpus/$1
  mkdir -p "$corpus"
  if [ -d "fuzz/corpus_$1" ]; then cp -rn "fuzz/corpus_$1/." "$corpus/"; fi
  UBSAN_OPTIONS=halt_on_error=1 "build-fuzz/fuzz/fuzz_$1" "$corpus" -max_total_time="${FUZZ_SECONDS:-30}" \
    -max_len="$2" -rss_limit_mb=2048 -print_final_stats=1 >"build-fuzz/fuzz_$1.log" 2>&1
}
fuzz obj 4096 & obj=$!
fuzz property 1024 & property=$!
failed=0
wait "$obj" || failed=1
tail -n 3 build-fuzz/fuzz_obj.log
wait "$property" || failed=1
tail -n 3 build-fuzz/fuzz_property.log
if [ "$failed" != 0 ]; then
  echo "a fuzzer failed: build-fuzz/fuzz_obj.log, build-fuzz/fuzz_property.log" >&2
  exit 1
fi
end

# ThreadSanitizer: conversions to Earth-centred coordinates from many threads at once, the OBJ reader
# and the texture loads on several threads, and whole conversions on the tile pool (the end-to-end
# tests then run the instrumented program).
begin tsan
BUILD_DIR=build-tsan BUILD_TARGETS="test_input test_output davedudo" bash scripts/build.sh -DDAVEDUDO_TSAN=ON \
  "${sanitizer_flags[@]}" -DDAVEDUDO_WERROR=OFF
rm -rf build-tsan/test-tmp
TSAN_OPTIONS="suppressions=$PWD/scripts/tsan.supp" build-tsan/tests/test_input \
  --gtest_filter='Geo*:AssimpInput*:ObjParallel*:TextureLoads*' --gtest_brief=1
TSAN_OPTIONS="suppressions=$PWD/scripts/tsan.supp" build-tsan/tests/test_output --gtest_brief=1 \
  --gtest_filter='EndToEnd.ChildTilesAndWorkerThreads:EndToEnd.DeepTreeOnThePoolIsTheSerialTree:EndToEnd.SpiderTestModelConverts:SpeculativeChildren.*'
end
