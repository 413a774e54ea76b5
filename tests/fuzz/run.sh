#!/usr/bin/env bash
# Fuzzes one target for a bounded time:  tests/fuzz/run.sh TARGET SECONDS
#
# By hand it configures and builds the fuzz build (build-fuzz, with clang) when needed, makes
# the fixture streams and the seeds, and keeps the corpus in build-fuzz/tests/fuzz/corpus/TARGET,
# so that a long run goes on where the last one stopped. The fuzz build's tests (fuzz.TARGET)
# run it with SKPLAY_FUZZ_BUILD naming their build tree.
#
# Any finding fails the run: a crash, a sanitizer report, a leak, an input that takes more than
# 5 s (a hang) or more than 2 GB of memory. The input is copied to tests/fuzz/regressions/TARGET/
# (commit it with the mend: the ordinary test build replays it on every run) and printed in
# base64, so that a run on a machine thrown away afterwards loses nothing.
set -euo pipefail
target=${1:?usage: run.sh TARGET SECONDS}
seconds=${2:?usage: run.sh TARGET SECONDS}
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)

build=${SKPLAY_FUZZ_BUILD:-}
if [ -z "$build" ]; then
  build=$src/build-fuzz
  [ -f "$build/CMakeCache.txt" ] || cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSKPLAY_FUZZ=ON
  cmake --build "$build" --target "fuzz_$target" -j"$(nproc)"
fi
conf=$build/tests/fuzz/$target.fuzz
if [ ! -f "$conf" ]; then
  echo "run.sh: no fuzz target $target in $build (see tests/fuzz/CMakeLists.txt)" >&2
  exit 2
fi
# PROGRAM DICT MAX_LEN SEED_DIR FIXTURE_DIR SEED_ITEMS
. "$conf"
if [ -z "${SKPLAY_FUZZ_BUILD:-}" ]; then
  "$src/tests/fixtures/make_fixtures.sh" "$FIXTURE_DIR"
  # shellcheck disable=SC2086 # the items are globs for make_seeds.sh
  "$here/make_seeds.sh" "$SEED_DIR" "$FIXTURE_DIR" $SEED_ITEMS
fi

work=$build/tests/fuzz
corpus=$work/corpus/$target
artifacts=$work/artifacts/$target
log=$work/$target.log
mkdir -p "$corpus" "$artifacts"
rm -f "$artifacts"/*

args=(-max_total_time="$seconds" -timeout=5 -rss_limit_mb=2048 -max_len="$MAX_LEN" -print_final_stats=1
      -close_fd_mask=1 -artifact_prefix="$artifacts/")
[ -n "$DICT" ] && args+=(-dict="$DICT")
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

echo "fuzz $target: $seconds s, log in $log"
TIMEFORMAT='%U %S'
set +e
{ time "$PROGRAM" "${args[@]}" "$corpus" "$SEED_DIR" > "$log" 2>&1; } 2> "$work/$target.cpu"
status=$?
set -e

stat() { sed -n "s/^stat::$1: *//p" "$log" | tail -n 1; }
read -r user sys < <(tail -n 1 "$work/$target.cpu")
coverage=$(grep -o 'cov: [0-9]* ft: [0-9]*' "$log" | tail -n 1 || true) # none when the seeds fail
echo "fuzz $target: $(stat number_of_executed_units) runs, $(stat average_exec_per_sec) exec/s, ${coverage:-cov: ?}," \
     "corpus $(find "$corpus" -type f | wc -l) inputs, cpu ${user} s user + ${sys} s sys, peak rss $(stat peak_rss_mb) MB"

found=()
for a in "$artifacts"/crash-* "$artifacts"/leak-* "$artifacts"/timeout-* "$artifacts"/oom-*; do
  [ -f "$a" ] && found+=("$a")
done
if [ "$status" -eq 0 ] && [ ${#found[@]} -eq 0 ]; then
  exit 0
fi

echo "fuzz $target FAILED (status $status):"
grep -E '^(==[0-9]+==ERROR|SUMMARY|.*runtime error|.*: (the|an) |ALARM|==[0-9]+== ERROR)' "$log" | head -n 20 || true
mkdir -p "$here/regressions/$target"
for a in "${found[@]}"; do
  kept=$here/regressions/$target/$(basename "$a")
  cp "$a" "$kept"
  echo "kept the input as ${kept#"$src"/} ($(wc -c < "$a") bytes); base64:"
  if [ "$(wc -c < "$a")" -le 16384 ]; then base64 -w 76 "$a"; fi
done
echo "the whole report: $log (last lines below)"
tail -n 60 "$log"
exit 1
