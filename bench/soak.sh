#!/usr/bin/env bash
# Soak: the shipped program as a user meets it, call after call. build/app/kavelo runs from a folder
# of its own (its server beside it, started by the program), in unattended mode with a display time
# of 20 s, capturing from this machine's own devices (KAVELO_CAPTURE unset). Headless Chromium
# phones sending 1280x720 call it one after the other; the calls end in turn by the phone's "bye",
# its page closed, its browser killed, the PC's display timer, and a frozen phone (SIGSTOP). Prints:
#   calls=<n> failed_calls=<n> fd_start=<n> fd_end=<n> threads_start=<n> threads_end=<n> rss_start_mb=<x> rss_end_mb=<x> rss_end_untrimmed_mb=<x>
# The start is the program's state after the 10th call (after the first with ten calls or fewer),
# measured 2.5 s after a call ended; rss_end_untrimmed_mb right when the last call ended, before the
# program gave back what the call's threads freed. Exits 1 when a bound fails: a failed call,
# descriptors or threads more than 2 away from the start, untrimmed resident memory grown by more
# than 10 MB (start and end both taken right at a call's end).
#
# Usage: bench/soak.sh [calls]   (default 100; 10-40 s a call, the display-timer calls the longest)
# Environment: BUILD_DIR (default <repo>/build; configured and built as needed), JOBS (2),
# KEEP_LOG=1 keeps the driver's log (one line per call) and the work folder.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
CALLS=${1:-100}
BUILD_DIR=${BUILD_DIR:-$ROOT/build}
JOBS=${JOBS:-2}

if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$BUILD_DIR" -j"$JOBS" --target kavelo KAVELO_Server soak_driver >/dev/null

work=$(mktemp -d)
log=$work/soak.log
trap '[ "${KEEP_LOG:-0}" = 1 ] && echo "log: $log" >&2 || rm -rf "$work"' EXIT
status=0
"$BUILD_DIR/bench/soak_driver" "$CALLS" "$BUILD_DIR/app/kavelo" "$BUILD_DIR/app/Server/KAVELO_Server" \
  "$BUILD_DIR/app/assets" "$work/run" >"$work/line" 2>"$log" || status=$?
line=$(grep '^calls=' "$work/line" | tail -1 || true)
if [ -z "$line" ]; then
  echo "soak: no result (exit $status); last lines:" >&2
  tail -20 "$log" >&2
  exit 1
fi
echo "$line"
if [ "$status" -ne 0 ]; then
  grep '^soak: ' "$log" | grep -v '^soak: call ' >&2 || true
fi
exit "$status"
