#!/bin/sh
# Installs what is missing, builds everything and runs every test: once as
# built for release, then the fuzz targets for a bounded time, then the whole
# suite again under AddressSanitizer and UndefinedBehaviorSanitizer (any
# report fails the run).
set -eu
cd "$(dirname "$0")/.."
# ansible-core runs the example playbook's test (skipped where it is missing).
./scripts/install-deps.sh ansible-core
jobs=$(nproc)

run_suite() {
  dir=$1
  shift
  cmake -S . -B "$dir" -G "Unix Makefiles" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs")
}

echo "== tests"
run_suite "${BUILD_DIR:-build}" -DCMAKE_BUILD_TYPE=RelWithDebInfo

echo "== fuzzing: each target for ${FUZZ_SECONDS:-30} s on its seeds"
./scripts/fuzz.sh

echo "== tests under AddressSanitizer and UndefinedBehaviorSanitizer"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run_suite "${SANITIZE_BUILD_DIR:-build-sanitize}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DSERVINST_SANITIZE=address,undefined
