#!/usr/bin/env bash
# Receive latency: a headless Chromium sender draws a 1280x720 canvas at 30 fps carrying its clock
# as a time code (bench/pages/sender.html) and streams it over WebRTC on loopback, through our own
# signaling server, to two receivers side by side:
#   app       our media engine painting with VideoView in a real window under Xvfb
#             (bench/receive_probe, window 1920x1080); time taken as each frame's paint finishes
#   chromium  a second headless Chromium showing the stream over a 1920x1080 window
#             (bench/pages/receiver.html); time = the frame's expected display time
#             (requestVideoFrameCallback)
# Each receiver reads the time code of every frame it shows. Printed per receiver: median and 95th
# percentile latency (sender's frame time -> shown), frames shown per second, seconds from the first
# frame to the first full 1280x720 frame, and CPU seconds per second of the receiving process (for
# Chromium all processes of its browser instance), measured over MEASURE_S seconds once both
# receivers show full resolution. The last two lines are
#   receiver=<app|chromium> latency_median_ms=<x> latency_p95_ms=<x> shown_fps=<x> full_res_s=<x> cpu_core_share=<x>
#
# Usage: bench/receive-latency.sh [build-dir]
# Environment: BUILD_DIR (when no argument; default <repo>/build; configured and built as needed), MEASURE_S (25),
# CODEC (vp8 or h264, the only codec the sender offers), FULL_RES_TIMEOUT_S (90), JOBS (2),
# KEEP_WORK=1 keeps the logs and samples folder.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR=${1:-${BUILD_DIR:-$ROOT/build}}
MEASURE_S=${MEASURE_S:-25}
CODEC=${CODEC:-vp8}
FULL_RES_TIMEOUT_S=${FULL_RES_TIMEOUT_S:-90}
JOBS=${JOBS:-2}
PROBE_ID=200001
BROWSER_RECEIVER_ID=200002
SENDER_ID=100001

log() { echo "[receive-latency] $*" >&2; }
die() { log "error: $*"; exit 1; }
trap 'log "error: line $LINENO failed"' ERR

# --- build ----------------------------------------------------------------------------------------
if [[ ! -f $BUILD_DIR/CMakeCache.txt ]]; then
    cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >&2
fi
cmake --build "$BUILD_DIR" --target KAVELO_Server receive_latency_probe -j "$JOBS" >&2
SERVER=$BUILD_DIR/app/Server/KAVELO_Server
PROBE=$BUILD_DIR/bench/receive_latency_probe
[[ -x $SERVER && -x $PROBE ]] || die "build did not produce $SERVER and $PROBE"
CHROMIUM=$(command -v chromium || true)
[[ -n $CHROMIUM ]] || die "chromium not found"

WORK=$(mktemp -d /tmp/receive-latency.XXXXXX)
log "logs and samples in $WORK"

# --- processes we start, stopped on exit -----------------------------------------------------------
PIDS=()

# The process table as "<pid> <parent> <utime+stime ticks>" lines.
process_table() {
    # A process may end between the glob and the read: that is no failure here.
    { cat /proc/[0-9]*/stat 2>/dev/null || true; } |
        awk '{ line = $0; sub(/^[0-9]+ \(.*\) /, "", line); split(line, f, " "); print $1, f[2], f[12] + f[13] }'
}

# All pids of a process tree (the root and its descendants), or with "ticks" their CPU ticks summed.
tree() {
    process_table | awk -v root="$1" -v what="${2:-pids}" '
        { parent[$1] = $2; ticks[$1] = $3 }
        END {
            if (!(root in parent)) { if (what == "ticks") print 0; exit }
            inTree[root] = 1; grown = 1
            while (grown) {
                grown = 0
                for (p in parent) if (!(p in inTree) && (parent[p] in inTree)) { inTree[p] = 1; grown = 1 }
            }
            total = 0
            for (p in inTree) { total += ticks[p]; if (what == "pids") print p }
            if (what == "ticks") print total
        }'
}

cleanup() {
    local status=$? pid all=()
    set +e
    for pid in "${PIDS[@]}"; do
        all+=($(tree "$pid"))
    done
    [[ ${#all[@]} -gt 0 ]] && kill "${all[@]}" 2>/dev/null || true
    sleep 1
    [[ ${#all[@]} -gt 0 ]] && kill -9 "${all[@]}" 2>/dev/null || true
    if [[ ${KEEP_WORK:-0} != 1 ]]; then rm -rf "$WORK"; fi
    exit "$status"
}
trap cleanup EXIT

# Polls a command for up to $1 seconds.
wait_for() {
    local timeout=$1 start=$SECONDS
    shift
    until "$@"; do
        ((SECONDS - start < timeout)) || return 1
        sleep 0.5
    done
}

# --- X server, signaling server ---------------------------------------------------------------------
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$WORK/display" >"$WORK/xvfb.log" 2>&1 &
XVFB_PID=$!
PIDS+=("$XVFB_PID")
wait_for 15 test -s "$WORK/display" || die "Xvfb did not start"
DISPLAY_NAME=:$(head -n1 "$WORK/display")

mkdir -p "$WORK/cert"
"$SERVER" --address 127.0.0.1 --port 0 --cert-dir "$WORK/cert" >"$WORK/server.log" 2>&1 &
PIDS+=($!)
wait_for 15 grep -q 'listening on' "$WORK/server.log" || die "server did not start: $(cat "$WORK/server.log")"
PORT=$(sed -n 's/.*listening on .*:\([0-9]*\).*/\1/p' "$WORK/server.log" | head -n1)
URL="wss://127.0.0.1:$PORT/ws"
log "server on $URL, X display $DISPLAY_NAME"

# --- receivers, then the sender ----------------------------------------------------------------------
CHROMIUM_FLAGS=(--headless --no-sandbox --disable-gpu --disable-quic --no-first-run
    --disable-background-networking --disable-component-update --disable-sync
    --use-fake-device-for-media-stream=fps=30 --use-fake-ui-for-media-stream
    --allow-loopback-in-peer-connection --disable-features=WebRtcHideLocalIpsWithMdns
    --autoplay-policy=no-user-gesture-required --ignore-certificate-errors
    --allow-file-access-from-files --disable-background-timer-throttling
    --disable-renderer-backgrounding --disable-backgrounding-occluded-windows
    --enable-logging=stderr --v=0)

mkdir -p "$WORK/unreadable"
env DISPLAY="$DISPLAY_NAME" QT_QPA_PLATFORM=xcb RECEIVE_PROBE_SAVE_UNREADABLE="$WORK/unreadable" KAVELO_SERVER_CERT="$WORK/cert/kavelo-server.crt" \
    KAVELO_ICE_LOOPBACK=1 "$PROBE" --server "$URL" --id "$PROBE_ID" --samples "$WORK/app-samples.txt" \
    --size 1920x1080 >"$WORK/probe.log" 2>&1 &
PROBE_PID=$!
PIDS+=("$PROBE_PID")

env -u DISPLAY "$CHROMIUM" "${CHROMIUM_FLAGS[@]}" --window-size=1920,1080 \
    --user-data-dir="$WORK/chromium-receiver-profile" \
    "file://$ROOT/bench/pages/receiver.html?server=$URL&id=$BROWSER_RECEIVER_ID" \
    >"$WORK/chromium-receiver.log" 2>&1 &
BROWSER_PID=$!
PIDS+=("$BROWSER_PID")

wait_for 30 grep -q 'RECEIVER connected' "$WORK/chromium-receiver.log" || die "browser receiver did not connect"
wait_for 30 grep -q '"type":"new"' "$WORK/probe.log" || die "probe did not connect: $(tail -5 "$WORK/probe.log")"

env -u DISPLAY "$CHROMIUM" "${CHROMIUM_FLAGS[@]}" --window-size=1280,720 \
    --user-data-dir="$WORK/chromium-sender-profile" \
    "file://$ROOT/bench/pages/sender.html?server=$URL&id=$SENDER_ID&codec=$CODEC" \
    >"$WORK/chromium-sender.log" 2>&1 &
PIDS+=($!)
log "sender started (codec $CODEC)"

# The browser receiver's samples, from its console lines, in the probe's format:
#   <sender_ms> <shown_ms> <width> <height>
browser_samples() {
    grep -o 'RECEIVER frames [^"]*' "$WORK/chromium-receiver.log" | sed 's/^RECEIVER frames //' | tr ';' '\n' \
        >"$WORK/chromium-samples.txt" || true
}
has_full_res() { [[ -f $1 ]] && awk '$3 == 1280 && $4 == 720 { found = 1; exit } END { exit !found }' "$1"; }
both_full_res() {
    browser_samples
    has_full_res "$WORK/app-samples.txt" && has_full_res "$WORK/chromium-samples.txt"
}
if ! wait_for "$FULL_RES_TIMEOUT_S" both_full_res; then
    log "not both receivers reached 1280x720 within ${FULL_RES_TIMEOUT_S}s; measuring anyway"
fi
kill -0 "$PROBE_PID" 2>/dev/null || die "probe ended: $(tail -5 "$WORK/probe.log")"

# --- measurement window ------------------------------------------------------------------------------
TICKS_PER_S=$(getconf CLK_TCK)
now_ms() { date +%s%3N; }
LOAD0=$(cut -d' ' -f1-3 /proc/loadavg)
T0=$(now_ms)
APP_TICKS0=$(tree "$PROBE_PID" ticks)
BROWSER_TICKS0=$(tree "$BROWSER_PID" ticks)
XVFB_TICKS0=$(tree "$XVFB_PID" ticks)
log "measuring for ${MEASURE_S}s"
sleep "$MEASURE_S"
T1=$(now_ms)
APP_TICKS1=$(tree "$PROBE_PID" ticks)
BROWSER_TICKS1=$(tree "$BROWSER_PID" ticks)
XVFB_TICKS1=$(tree "$XVFB_PID" ticks)
LOAD1=$(cut -d' ' -f1-3 /proc/loadavg)
sleep 1.5 # the last samples reach their files
browser_samples

cpu_share() { awk -v a="$1" -v b="$2" -v hz="$TICKS_PER_S" -v t0="$T0" -v t1="$T1" \
    'BEGIN { printf "%.3f", (b - a) / hz / ((t1 - t0) / 1000) }'; }

# Prints "<median> <p95> <fps> <full_res_s> <frames> <readable>" for a samples file: frames shown in
# the window (a repaint of the same frame counts once; with "presented" as the second argument, the
# browser's own count of presented frames in column 5), latency of those whose code was readable.
summarize() {
    local samples=$1 count=${2:-seen} latencies
    latencies=$(mktemp "$WORK/latencies.XXXXXX")
    local head
    head=$(awk -v t0="$T0" -v t1="$T1" -v out="$latencies" -v count="$count" '
        first == "" { first = $2 }
        fullRes == "" && $3 == 1280 && $4 == 720 { fullRes = $2 }
        $2 >= t0 && $2 <= t1 {
            if (presented0 == "") presented0 = $5
            presented1 = $5
            if ($1 != -1 && $1 == previous) next
            previous = $1; frames++
            if ($1 != -1) { readable++; print $2 - $1 > out }
        }
        END {
            full = (first == "" || fullRes == "") ? "NA" : sprintf("%.2f", (fullRes - first) / 1000)
            shown = count == "presented" ? presented1 - presented0 : frames
            printf "%.2f %s %d %d\n", shown / ((t1 - t0) / 1000), full, frames, readable
        }' "$samples")
    read -r fps full frames readable <<<"$head"
    local median=NA p95=NA
    if ((readable > 0)); then
        sort -g -o "$latencies" "$latencies"
        median=$(awk -v n="$readable" 'NR == int((n + 1) / 2) { printf "%.1f", $1 }' "$latencies")
        p95=$(awk -v n="$readable" 'BEGIN { k = int(n * 0.95); if (k < n * 0.95) k++; if (k < 1) k = 1 }
                                    NR == k { printf "%.1f", $1 }' "$latencies")
    fi
    echo "$median $p95 $fps $full $frames $readable"
}

touch "$WORK/app-samples.txt" "$WORK/chromium-samples.txt"
read -r APP_MEDIAN APP_P95 APP_FPS APP_FULL APP_FRAMES APP_READABLE < <(summarize "$WORK/app-samples.txt")
read -r BR_MEDIAN BR_P95 BR_FPS BR_FULL BR_FRAMES BR_READABLE < <(summarize "$WORK/chromium-samples.txt" presented)
APP_CPU=$(cpu_share "$APP_TICKS0" "$APP_TICKS1")
BR_CPU=$(cpu_share "$BROWSER_TICKS0" "$BROWSER_TICKS1")
XVFB_CPU=$(cpu_share "$XVFB_TICKS0" "$XVFB_TICKS1")
WINDOW_S=$(awk -v t0="$T0" -v t1="$T1" 'BEGIN { printf "%.1f", (t1 - t0) / 1000 }')

# Frames the sender drew per second in the window, from its "frames drawn=<n> at=<ms>" lines.
SENDER_FPS=$({ grep -o 'SENDER frames drawn=[0-9]* at=[0-9]*' "$WORK/chromium-sender.log" || true; } | tr '=' ' ' |
    awk -v t0="$T0" -v t1="$T1" '$6 >= t0 && $6 <= t1 { if (first == "") { first = $6; n0 = $4 } last = $6; n1 = $4 }
        END { if (last > first) printf "%.1f", (n1 - n0) / ((last - first) / 1000); else print "NA" }')

echo "window ${WINDOW_S}s, codec $CODEC, sender 1280x720 drawing $SENDER_FPS fps, on loopback;" \
    "load average $LOAD0 before, $LOAD1 after"
printf '%-9s %11s %9s %9s %12s %10s %14s\n' receiver median_ms p95_ms shown_fps full_res_s cpu_core seen/readable
printf '%-9s %11s %9s %9s %12s %10s %14s\n' app "$APP_MEDIAN" "$APP_P95" "$APP_FPS" "$APP_FULL" "$APP_CPU" \
    "$APP_FRAMES/$APP_READABLE"
printf '%-9s %11s %9s %9s %12s %10s %14s\n' chromium "$BR_MEDIAN" "$BR_P95" "$BR_FPS" "$BR_FULL" "$BR_CPU" \
    "$BR_FRAMES/$BR_READABLE"
# The app's latency split at the renderer's announcement of the frame on the Qt thread.
median_of() { sort -g | awk '{ v[NR] = $1 } END { if (NR) printf "%.1f", v[int((NR + 1) / 2)]; else print "NA" }'; }
APP_TO_ANNOUNCED=$(awk -v t0="$T0" -v t1="$T1" '$2 >= t0 && $2 <= t1 && $1 != -1 && $5 > 0 && $1 != p { print $5 - $1 } { p = $1 }' \
    "$WORK/app-samples.txt" | median_of)
APP_ANNOUNCED_TO_PAINT=$(awk -v t0="$T0" -v t1="$T1" '$2 >= t0 && $2 <= t1 && $1 != -1 && $5 > 0 && $1 != p { print $2 - $5 } { p = $1 }' \
    "$WORK/app-samples.txt" | median_of)
echo "app, medians: sender -> frame announced on the Qt thread ${APP_TO_ANNOUNCED} ms, announced -> painted ${APP_ANNOUNCED_TO_PAINT} ms"
for id in "$PROBE_ID" "$BROWSER_RECEIVER_ID"; do
    name=app
    [[ $id == "$BROWSER_RECEIVER_ID" ]] && name=chromium
    stats=$({ grep -o "SENDER stats peer=$id [^\"]*" "$WORK/chromium-sender.log" || true; } | tail -n1 |
        sed "s/^SENDER stats peer=$id //")
    echo "sender towards $name, last 5 s: ${stats:-no stats}"
done
echo "(not in app's figure: the X server drew the app's window for $XVFB_CPU of a core)"
echo "receiver=app latency_median_ms=$APP_MEDIAN latency_p95_ms=$APP_P95 shown_fps=$APP_FPS full_res_s=$APP_FULL cpu_core_share=$APP_CPU"
echo "receiver=chromium latency_median_ms=$BR_MEDIAN latency_p95_ms=$BR_P95 shown_fps=$BR_FPS full_res_s=$BR_FULL cpu_core_share=$BR_CPU"
