#!/bin/sh
# Builds the libFuzzer targets of fuzz/ with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer, runs each for a bounded time on a copy of its
# seeds in tests/fuzz/corpus/<target>/ and prints how many inputs each ran.
# Exits non-zero when any target crashes, hangs or reports a sanitizer error;
# the inputs that did it are kept in <build dir>/findings/.
#
# Environment: FUZZ_SECONDS (per target, default 30), FUZZ_BUILD_DIR (default
# build-fuzz), FUZZ_JOBS (targets run at once, default the number of CPUs),
# FUZZ_TARGETS (a space-separated subset of the targets).
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)

seconds=${FUZZ_SECONDS:-30}
build=${FUZZ_BUILD_DIR:-build-fuzz}
jobs=${FUZZ_JOBS:-$(nproc)}
targets=${FUZZ_TARGETS:-"config_reader installer_cmdline valid_port license_text stage1_cmdline"}
case "$seconds" in '' | *[!0-9]*) echo "fuzz.sh: FUZZ_SECONDS must be a number" >&2; exit 2 ;; esac
case "$jobs" in '' | 0 | *[!0-9]*) jobs=1 ;; esac

# clang with its libFuzzer and sanitizer runtimes.
./scripts/install-deps.sh clang libclang-rt-14-dev

echo "Building the fuzz targets in $build"
CC=clang CXX=clang++ cmake -S fuzz -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc)" >"$build/build.log" 2>&1 || {
  cat "$build/build.log" >&2
  echo "fuzz.sh: the fuzz targets did not build" >&2
  exit 1
}
build=$(cd "$build" && pwd)

work=$(mktemp -d "${TMPDIR:-/tmp}/servinst-fuzz-run.XXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT TERM HUP
# The targets make their scratch files under TMPDIR; a crashing target can't
# remove its own, so they all go where this script cleans up.
mkdir "$work/tmp" "$work/findings"
export TMPDIR="$work/tmp"

# Runs one target; its log and exit status go to $work/<target>.log and .rc.
run_target() {
  t=$1
  cp -R "tests/fuzz/corpus/$t" "$work/corpus-$t"
  # -timeout: an input that takes this long counts as a hang.
  rc=0
  "$build/${t}_fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -dict="$root/fuzz/dict/$t.dict" -close_fd_mask=1 -print_final_stats=1 \
    -artifact_prefix="$work/findings/$t-" "$work/corpus-$t" >"$work/$t.log" 2>&1 || rc=$?
  echo "$rc" >"$work/$t.rc"
}

echo "Running each target for ${seconds}s ($jobs at a time)"
running=0
pids=""
for t in $targets; do
  [ -x "$build/${t}_fuzzer" ] || { echo "fuzz.sh: no such target: $t" >&2; exit 2; }
  run_target "$t" &
  pids="$pids $!"
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    for p in $pids; do wait "$p" || true; done
    pids="" running=0
  fi
done
for p in $pids; do wait "$p" || true; done

# A report that did not end the run (or a run without its final line) counts too.
report='^==[0-9]+==(ERROR|WARNING): |runtime error: |fuzz property violated'
failed=""
printf '\n%-20s %12s %10s %8s  %s\n' target executions exec/s corpus result
for t in $targets; do
  log=$work/$t.log
  rc=$(cat "$work/$t.rc" 2>/dev/null || echo 1)
  done_runs=$(sed -n 's/^Done \([0-9][0-9]*\) runs in .*/\1/p' "$log" | tail -n 1)
  runs=$done_runs
  # A run cut short prints no "Done" line, only its final stats.
  [ -n "$runs" ] || runs=$(sed -n 's/^stat::number_of_executed_units: *\([0-9][0-9]*\).*/\1/p' "$log" | tail -n 1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *\([0-9][0-9]*\).*/\1/p' "$log" | tail -n 1)
  corpus=$(find "$work/corpus-$t" -type f | wc -l)
  result=ok
  if [ "$rc" -ne 0 ] || [ -z "$done_runs" ] || grep -Eq "$report" "$log"; then
    result="FAILED (exit $rc)"
    failed="$failed $t"
  fi
  printf '%-20s %12s %10s %8s  %s\n' "$t" "${runs:--}" "${rate:--}" "$corpus" "$result"
done

if [ -n "$failed" ]; then
  mkdir -p "$build/findings"
  for t in $failed; do
    echo
    echo "=== $t: end of its log"
    grep -v '^#[0-9]' "$work/$t.log" | tail -n 60
    for f in "$work/findings/$t-"*; do
      [ -e "$f" ] || continue
      cp "$f" "$build/findings/"
      echo "reproduce: $build/${t}_fuzzer $build/findings/$(basename "$f")"
    done
  done
  echo
  echo "fuzz.sh: FAILED:$failed"
  exit 1
fi
echo
echo "fuzz.sh: no findings in ${seconds}s per target"
