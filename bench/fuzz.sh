#!/usr/bin/env bash
# Fuzzing with libFuzzer: builds the targets of fuzz/ with clang (ASan + UBSan) in build-fuzz/ when
# needed, runs each for the given seconds over a copy of its seed corpus (fuzz/corpus/<target>/, the
# copy in a temporary folder so the repository's corpus stays small), and prints one line per target:
#   target=<name> execs=<runs> crashes=<0|1> seconds=<wall time>
# A crash, a leak or a hang stops that target; its input is kept in the artifacts folder printed
# on standard error and run once more with whole allocation stacks, so that the report printed there
# says where the memory came from. The exit status is 1 when any target crashed.
#
# Usage: bench/fuzz.sh [seconds] [target...]     (default 300 s; all targets)
# Environment: BUILD_DIR (<repo>/build-fuzz), JOBS (2), KEEP_WORK=1 keeps the corpus copies and logs,
# RUNS=N stops each target after N executions instead (the seconds then only cap it),
# FUZZ_FLAGS adds libFuzzer options (e.g. -entropic=0),
# SEEDS=<folder>[:<folder>...] adds seed folders per run, read before fuzzing but never written (a
# kept corpus of an earlier run, to carry a long campaign on: KEEP_WORK=1 TMPDIR=<folder> keeps it),
# ARTIFACTS (where crashing inputs go; default a folder under the temporary work folder, kept on a crash).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
SECONDS_PER_TARGET=${1:-300}
shift || true
BUILD_DIR=${BUILD_DIR:-$ROOT/build-fuzz}
JOBS=${JOBS:-2}
CXX_FUZZ=${CXX_FUZZ:-clang++-14}

if ! [[ "$SECONDS_PER_TARGET" =~ ^[0-9]+$ ]] || [ "$SECONDS_PER_TARGET" -eq 0 ]; then
  echo "usage: $0 [seconds] [target...]" >&2
  exit 2
fi

"$ROOT/scripts/install-deps.sh"
if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  cmake -S "$ROOT/fuzz" -B "$BUILD_DIR" -G Ninja -DCMAKE_CXX_COMPILER="$CXX_FUZZ" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for source in "$ROOT"/fuzz/fuzz_*.cpp; do
    name=$(basename "$source" .cpp)
    [ "$name" = fuzz_support ] || targets+=("$name")
  done
fi
cmake --build "$BUILD_DIR" -j "$JOBS" --target "${targets[@]}" >&2

WORK=$(mktemp -d "${TMPDIR:-/tmp}/kavelo-fuzz.XXXXXX")
ARTIFACTS=${ARTIFACTS:-$WORK/artifacts}
mkdir -p "$ARTIFACTS"
crashed=0
cleanup() {
  if [ "${KEEP_WORK:-0}" = 1 ] || [ "$crashed" = 1 ]; then
    echo "work folder kept: $WORK" >&2
  else
    rm -rf "$WORK"
  fi
}
trap cleanup EXIT

for target in "${targets[@]}"; do
  corpus=$WORK/corpus/$target
  mkdir -p "$corpus"
  [ -d "$ROOT/fuzz/corpus/$target" ] && cp "$ROOT/fuzz/corpus/$target"/* "$corpus"/ 2>/dev/null || true
  options=(-max_total_time="$SECONDS_PER_TARGET" -timeout=25 -rss_limit_mb=4096 -print_final_stats=1
           -artifact_prefix="$ARTIFACTS/$target-")
  [ -f "$ROOT/fuzz/$target.dict" ] && options+=(-dict="$ROOT/fuzz/$target.dict")
  [ -n "${RUNS:-}" ] && options+=(-runs="$RUNS")
  # shellcheck disable=SC2206
  [ -n "${FUZZ_FLAGS:-}" ] && options+=($FUZZ_FLAGS)
  seeds=()
  IFS=: read -r -a seeds <<<"${SEEDS:-}"
  log=$WORK/$target.log
  started=$(date +%s)
  status=0
  # While fuzzing, no allocation stacks are recorded and freed memory waits in a 64 MB quarantine
  # (not 256): recording stacks cost a seventh of the message path's time and a large quarantine
  # mostly page faults. What is detected stays the same; the stacks come from the re-run below.
  ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:malloc_context_size=0:quarantine_size_mb=64} \
    UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1} \
    "$BUILD_DIR/$target" "${options[@]}" "$corpus" ${seeds[@]+"${seeds[@]}"} >"$log" 2>&1 || status=$?
  elapsed=$(( $(date +%s) - started ))
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  if [ -z "$execs" ]; then
    execs=$(sed -n 's/^#\([0-9]*\).*/\1/p' "$log" | tail -n 1)
  fi
  crashes=0
  if grep -q 'libFuzzer: run interrupted' "$log"; then
    # Stopped by hand (SIGINT to the fuzzer): what it reached is printed; nothing crashed.
    status=0
    echo "--- $target interrupted" >&2
  fi
  if [ "$status" -ne 0 ]; then
    crashes=1
    crashed=1
    echo "--- $target failed (exit $status); end of its log ($log):" >&2
    tail -n 60 "$log" >&2
    echo "--- inputs kept in $ARTIFACTS" >&2
    kept=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log" | tail -n 1)
    if [ -n "$kept" ] && [ -f "$kept" ]; then
      echo "--- $kept run again with whole allocation stacks:" >&2
      ASAN_OPTIONS=detect_leaks=1:malloc_context_size=30 UBSAN_OPTIONS=print_stacktrace=1 \
        "$BUILD_DIR/$target" -timeout=25 "$kept" 2>&1 | tail -n 80 >&2 || true
    fi
  fi
  echo "target=$target execs=${execs:-0} crashes=$crashes seconds=$elapsed"
done

exit "$crashed"
