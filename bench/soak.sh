#!/usr/bin/env bash
# Soak: one application process makes many whole calls with the browser phone (the call screen with
# the real GStreamer engine, our server over loopback TLS, headless Chromium as the phone), one
# after another, and compares what the process holds after a warm-up call with what it holds after
# the last call. Prints one line:
#   calls=<n> failed_calls=<n> fd_start=<n> fd_end=<n> threads_start=<n> threads_end=<n> rss_start_mb=<x> rss_end_mb=<x>
#
# Usage: bench/soak.sh [calls]   (default 100; about 5-10 s a call)
# Environment: BUILD_DIR (default <repo>/build; configured and built as needed), JOBS (2),
# KEEP_LOG=1 keeps the test's output.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
CALLS=${1:-100}
BUILD_DIR=${BUILD_DIR:-$ROOT/build}
JOBS=${JOBS:-2}

if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$BUILD_DIR" -j"$JOBS" --target call_cycle_test >/dev/null

log=$(mktemp)
trap '[ "${KEEP_LOG:-0}" = 1 ] && echo "log: $log" >&2 || rm -f "$log"' EXIT
status=0
QT_QPA_PLATFORM=offscreen KAVELO_CAPTURE=test KAVELO_ICE_LOOPBACK=1 KAVELO_SOAK_CALLS="$CALLS" \
  "$BUILD_DIR/tests/e2e/call_cycle_test" --gtest_filter='Soak.*' >"$log" 2>&1 || status=$?
line=$(sed -n 's/^\[soak\] //p' "$log" | tail -1)
if [ -z "$line" ]; then
  echo "soak: no result (exit $status); last lines:" >&2
  tail -20 "$log" >&2
  exit 1
fi
echo "$line"
if [ "$status" -ne 0 ]; then
  echo "soak: a bound failed (exit $status):" >&2
  grep -A5 ': Failure' "$log" | head -40 >&2 || true
  exit 1
fi
