#!/bin/sh
# Receive latency benchmark (prints figures; asserts nothing).
#
# Headless Chromium sends a 1280x720, 30 fps canvas that carries its own clock to two receivers on
# loopback, through our signaling server: our engine painting into a VideoView (in a 1920x1080
# window), and a second headless Chromium (requestVideoFrameCallback). Ends with one line per receiver:
#   receiver=<app|chromium> latency_median_ms=<x> latency_p95_ms=<x> shown_fps=<x> full_res_s=<x> cpu_core_share=<x>
# latency: sender's drawing -> frame painted (app) / presented (chromium), same machine clock;
# full_res_s: first frame -> first 1280x720 frame (-1: never); cpu_core_share: CPU seconds per second
# of the receiving process(es) during the measurement.
#
# Usage: bench/receive-latency.sh [build-dir]   (BENCH_SECONDS=20 by default)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-${BUILD_DIR:-$here/../build}}
cmake --build "$build" --target media_receive_bench -- -j2 >/dev/null
bench="$build/tests/media/media_receive_bench"
if command -v xvfb-run >/dev/null 2>&1; then
    # A real X server: the window is composed and shown as in the application.
    exec xvfb-run -a -s "-screen 0 1920x1080x24" env QT_QPA_PLATFORM=xcb "$bench" 2>/dev/null
else
    exec env QT_QPA_PLATFORM=offscreen "$bench" 2>/dev/null
fi
