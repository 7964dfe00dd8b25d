#!/usr/bin/env bash
# Screen latency: the shipped application against a browser, both receiving the same 1280x720@30
# stream from a headless Chromium "phone" (bench/pages/sender.html: a canvas carrying its clock as a
# time code), timed where the user sees them: on the X display.
#   app       build/app/kavelo as users run it (its own server started beside it, home screen, big
#             button, call screen with both views), default window 1024x768, under Xvfb
#   chromium  bench/pages/receiver.html in a real (not headless) Chromium window of the same size on
#             the same X screen
# bench/screen_grabber reads the time code off the display (XShm) in each window at GRAB_HZ and
# notes when each code first shows. See bench/README.md for what each printed figure means.
#
# Usage: bench/screen-latency.sh [build-dir]
# Environment: MODE   phone-offers (the phone calls the waiting call screen, default), pc-invites
#                     (the call screen invites the phone that was there first), or both (one run each)
#              BUILD_DIR (when no argument; default <repo>/build), MEASURE_S (25), CODEC (vp8|h264),
#              GRAB_HZ (120), APP_CAPTURE (none: the PC has no camera; test: it sends a test pattern),
#              FULL_RES_TIMEOUT_S (60), JOBS (2), KEEP_WORK=1 keeps the logs, SCREENSHOT=<file.png> saves
#              the screen as the measuring starts, PERF_RECORD=<file> samples the app with perf meanwhile.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR=${1:-${BUILD_DIR:-$ROOT/build}}
MODE=${MODE:-phone-offers}
MEASURE_S=${MEASURE_S:-25}
CODEC=${CODEC:-vp8}
GRAB_HZ=${GRAB_HZ:-120}
APP_CAPTURE=${APP_CAPTURE:-none}
FULL_RES_TIMEOUT_S=${FULL_RES_TIMEOUT_S:-60}
JOBS=${JOBS:-2}
PHONE_AUDIO=${PHONE_AUDIO:-0}
LOAD=${LOAD:-0}
SIZE=${SIZE:-720}
WIDTH=1024
HEIGHT=768
RECEIVER_ID=200002
SENDER_ID=100001
SENDER_BROWSER_ID=100003 # the phone page's second client: one call per client

log() { echo "[screen-latency] $*" >&2; }
die() {
    log "error: $*"
    exit 1
}

case $MODE in
phone-offers | pc-invites) ;;
both)
    MODE=phone-offers "$0" "$BUILD_DIR"
    exec env MODE=pc-invites SKIP_BUILD=1 "$0" "$BUILD_DIR"
    ;;
*) die "MODE must be phone-offers, pc-invites or both" ;;
esac
trap 'log "error: line $LINENO failed"' ERR
# The phone's sound, and which of its tracks it adds first (sender.html's "audio").
case $PHONE_AUDIO in
0) SENDER_AUDIO=none ;;
1 | after) SENDER_AUDIO=after ;;
before) SENDER_AUDIO=before ;;
*) die "PHONE_AUDIO must be 0, 1 (picture first), after (the same) or before (sound first)" ;;
esac
case $SIZE in
720) PHONE_SIZE=1280x720 ;;
1080) PHONE_SIZE=1920x1080 ;;
*) die "SIZE must be 720 or 1080" ;;
esac
[[ $LOAD =~ ^[0-9]+$ ]] || die "LOAD must be a number of busy loops"

# --- build ----------------------------------------------------------------------------------------
if [[ ${SKIP_BUILD:-0} != 1 ]]; then
    if [[ ! -f $BUILD_DIR/CMakeCache.txt ]]; then
        cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >&2
    fi
    cmake --build "$BUILD_DIR" --target kavelo KAVELO_Server screen_grabber -j "$JOBS" >&2
fi
APP=${APP_BINARY:-$BUILD_DIR/app/kavelo}
SERVER=$BUILD_DIR/app/Server/KAVELO_Server
GRABBER=$BUILD_DIR/bench/screen_grabber
for program in "$APP" "$SERVER" "$GRABBER"; do [[ -x $program ]] || die "missing $program"; done
CHROMIUM=$(command -v chromium || true)
[[ -n $CHROMIUM ]] || die "chromium not found"
command -v xdotool >/dev/null || die "xdotool not found (scripts/install-deps.sh installs it)"

WORK=$(mktemp -d /tmp/screen-latency.XXXXXX)
log "mode $MODE; logs in $WORK"

# --- processes we start, all stopped on exit ---------------------------------------------------------
PIDS=()

# The process table as "<pid> <parent> <utime+stime ticks>" lines.
process_table() {
    # A process may end between the glob and the read: that is no failure here.
    { cat /proc/[0-9]*/stat 2>/dev/null || true; } |
        awk '{ line = $0; sub(/^[0-9]+ \(.*\) /, "", line); split(line, f, " "); print $1, f[2], f[12] + f[13] }'
}

# The pids of a process tree (root and descendants), or with "ticks" their CPU ticks summed; from
# the present process table, or with a third argument ("from") from the table on stdin.
tree() {
    local table
    if (($# >= 3)); then table=$(cat); else table=$(process_table); fi
    awk -v root="$1" -v what="${2:-pids}" '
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
        }' <<<"$table"
}

cleanup() {
    local status=$? pid all=()
    set +e
    trap - ERR
    for pid in "${PIDS[@]}"; do
        all+=($(tree "$pid"))
    done
    [[ ${#all[@]} -gt 0 ]] && kill "${all[@]}" 2>/dev/null
    for _ in 1 2 3 4 5 6; do
        local alive=0
        for pid in "${all[@]}"; do kill -0 "$pid" 2>/dev/null && alive=1; done
        ((alive)) || break
        sleep 0.5
    done
    [[ ${#all[@]} -gt 0 ]] && kill -9 "${all[@]}" 2>/dev/null
    if [[ ${KEEP_WORK:-0} != 1 ]]; then rm -rf "$WORK"; else log "logs kept in $WORK"; fi
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Polls a command for up to $1 seconds.
wait_for() {
    local timeout=$1 start=$SECONDS
    shift
    until "$@"; do
        ((SECONDS - start < timeout)) || return 1
        sleep 0.2
    done
}
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
now_ms() { date +%s%3N; }

# --- X server: the two windows side by side -----------------------------------------------------------
Xvfb -displayfd 3 -screen 0 "$((2 * WIDTH))x${HEIGHT}x24" -nolisten tcp 3>"$WORK/display" >"$WORK/xvfb.log" 2>&1 &
XVFB_PID=$!
PIDS+=("$XVFB_PID")
wait_for 15 test -s "$WORK/display" || die "Xvfb did not start"
export DISPLAY=:$(head -n1 "$WORK/display")

# --- a busy machine: LOAD busy loops, started before the call and running until the end ------------
for ((i = 0; i < LOAD; i++)); do
    bash -c 'while :; do :; done' &
    PIDS+=($!)
done
((LOAD == 0)) || log "$LOAD busy loops running"

# --- the application, in a folder of its own as installed: Server/ beside it ---------------------------
PORT=$(free_port)
mkdir -p "$WORK/app/Server" "$WORK/home" "$WORK/config"
cp "$SERVER" "$WORK/app/Server/KAVELO_Server"
ln -s "$BUILD_DIR/app/assets" "$WORK/app/assets"
(cd "$WORK/app" && exec env -u DBUS_SESSION_BUS_ADDRESS QT_QPA_PLATFORM=xcb KAVELO_CAPTURE="$APP_CAPTURE" KAVELO_ICE_LOOPBACK=1 \
    KAVELO_SERVER_ADDRESS=127.0.0.1 KAVELO_SERVER_PORT="$PORT" KAVELO_SIGNALING_PORT="$PORT" \
    KAVELO_SERVER_CERT_DIR="$WORK/app/Server" KAVELO_SERVER_CERT="$WORK/app/Server/kavelo-server.crt" \
    HOME="$WORK/home" XDG_CONFIG_HOME="$WORK/config" \
    "$APP" >"$WORK/app.log" 2>&1) &
APP_PID=$!
PIDS+=("$APP_PID")
wait_for 30 grep -q '\[server\] listening on' "$WORK/app.log" || die "the app's server did not start: $(tail -5 "$WORK/app.log")"
URL="wss://127.0.0.1:$PORT/ws"
SERVER_PID=$(for p in $(tree "$APP_PID"); do
    if [[ $(readlink "/proc/$p/exe" 2>/dev/null) == "$WORK/app/Server/KAVELO_Server" ]]; then echo "$p"; fi
done | head -n1)
log "app $APP_PID with its server $SERVER_PID on $URL, X display $DISPLAY"

# Presses the home screen's big button: the call screen opens and registers.
open_call_screen() {
    local window
    wait_for 20 xdotool search --onlyvisible --pid "$APP_PID" >/dev/null || die "the app shows no window"
    window=$(xdotool search --onlyvisible --pid "$APP_PID" | head -n1)
    eval "$(xdotool getwindowgeometry --shell "$window")"
    xdotool mousemove "$((X + WIDTH / 2))" "$((Y + HEIGHT / 2))" click 1
    wait_for 30 grep -q 'Received data: peers' "$WORK/app.log" || die "the call screen did not register: $(tail -5 "$WORK/app.log")"
}

# --- the browser receiver, the sender, the grabber ------------------------------------------------------
CHROMIUM_FLAGS=(--no-sandbox --disable-gpu --disable-quic --no-first-run --no-default-browser-check
    --disable-background-networking --disable-component-update --disable-sync --disable-translate
    --password-store=basic --use-fake-ui-for-media-stream
    --allow-loopback-in-peer-connection --disable-features=WebRtcHideLocalIpsWithMdns,Translate
    --autoplay-policy=no-user-gesture-required --ignore-certificate-errors
    --allow-file-access-from-files --disable-background-timer-throttling
    --disable-renderer-backgrounding --disable-backgrounding-occluded-windows
    --enable-logging=stderr --v=0)

start_receiver() {
    "$CHROMIUM" "${CHROMIUM_FLAGS[@]}" --window-position="$WIDTH,0" --window-size="$WIDTH,$HEIGHT" \
        --user-data-dir="$WORK/chromium-receiver-profile" \
        --app="file://$ROOT/bench/pages/receiver.html?server=$URL&id=$RECEIVER_ID" \
        >"$WORK/chromium-receiver.log" 2>&1 &
    BROWSER_PID=$!
    PIDS+=("$BROWSER_PID")
    start_grabber chromium "$BROWSER_PID"
    wait_for 40 grep -q 'RECEIVER connected' "$WORK/chromium-receiver.log" || die "the browser receiver did not connect"
}

start_sender() { # [ids to offer to]
    local query="server=$URL&id=$SENDER_ID&browser=$RECEIVER_ID:$SENDER_BROWSER_ID&codec=$CODEC&audio=$SENDER_AUDIO&size=$PHONE_SIZE&trace=${TRACE:-0}"
    [[ $# -gt 0 ]] && query+="&offerTo=$1"
    env -u DISPLAY "$CHROMIUM" "${CHROMIUM_FLAGS[@]}" --headless --window-size=1280,720 \
        --use-fake-device-for-media-stream=fps=30 --user-data-dir="$WORK/chromium-sender-profile" ${SENDER_FLAGS:-} \
        "file://$ROOT/bench/pages/sender.html?$query" >"$WORK/chromium-sender.log" 2>&1 &
    PIDS+=($!)
    wait_for 40 grep -q 'SENDER connected' "$WORK/chromium-sender.log" || die "the sender did not connect"
}

# One grabber per receiver window, started with the window's process: it finds the window and
# the picture in it by itself, so it sees the first picture.
GRABBER_PIDS=()
start_grabber() { # name, pid
    # The eye goes first when the machine is busy (where allowed): a starved grabber sees late.
    nice -n -10 "$GRABBER" --rate "$GRAB_HZ" "$1:pid=$2" >"$WORK/grabs-$1.txt" 2>"$WORK/grabber-$1.log" &
    GRABBER_PIDS+=($!)
    PIDS+=($!)
}
start_grabber app "$APP_PID"

if [[ $MODE == phone-offers ]]; then
    # The call screen waits first; the phone comes and calls it, then the browser comes and the
    # phone calls it too. (A client that has not called the call screen within 3 s is invited by it:
    # the browser receiver must not be there first.)
    open_call_screen
    start_sender
    start_receiver
else
    # The phone is there first (it calls the browser itself); the call screen opens and invites it.
    start_sender "$RECEIVER_ID"
    start_receiver
    open_call_screen
fi
log "call started; waiting for both receivers to get $PHONE_SIZE"

# The app's client id: the sender's peer other than the browser receiver.
app_id() {
    { grep -o 'SENDER \(offer\|answer\) sent to=[0-9]*' "$WORK/chromium-sender.log" || true; } |
        sed 's/.*to=//' | grep -v "^$RECEIVER_ID\$" | tail -n1
}
# When the sender's encoder first sent its full size to a peer (ms), if it did.
full_size_at() {
    { grep -o "SENDER size peer=$1 $PHONE_SIZE at=[0-9]*" "$WORK/chromium-sender.log" || true; } | head -n1 | sed 's/.*at=//'
}
both_full_size() {
    local id
    id=$(app_id)
    [[ -n $id && -n $(full_size_at "$id") && -n $(full_size_at "$RECEIVER_ID") ]]
}
if ! wait_for "$FULL_RES_TIMEOUT_S" both_full_size; then
    log "the sender did not reach $PHONE_SIZE towards both within ${FULL_RES_TIMEOUT_S}s; measuring anyway"
fi
kill -0 "$APP_PID" 2>/dev/null || die "the app ended: $(tail -5 "$WORK/app.log")"
APP_ID=$(app_id)

# --- measuring window -----------------------------------------------------------------------------------
TICKS_PER_S=$(getconf CLK_TCK)
LOAD0=$(cut -d' ' -f1-3 /proc/loadavg)
# One snapshot of the process table, then "<ms> <app without its server> <server> <browser> <Xvfb>
# <grabbers>" from it, the time taken with the snapshot.
sample_ticks() {
    local table ms app server grabbers=0 pid
    table=$(process_table)
    ms=$(now_ms)
    app=$(tree "$APP_PID" ticks from <<<"$table")
    server=0
    [[ -n $SERVER_PID ]] && server=$(tree "$SERVER_PID" ticks from <<<"$table")
    for pid in "${GRABBER_PIDS[@]}"; do grabbers=$((grabbers + $(tree "$pid" ticks from <<<"$table"))); done
    echo "$ms $((app - server)) $server $(tree "$BROWSER_PID" ticks from <<<"$table") $(tree "$XVFB_PID" ticks from <<<"$table") $grabbers"
}
read -r T0 APP0 SRV0 BR0 X0 GR0 < <(sample_ticks)
log "measuring for ${MEASURE_S}s"
if [[ -n ${SCREENSHOT:-} ]]; then "$GRABBER" --snapshot "$SCREENSHOT" || log "no screenshot"; fi
if [[ -n ${PERF_RECORD:-} ]]; then
    # Sampling costs the app a little CPU of its own: compare CPU figures only between runs without it.
    perf record -F 499 -g -o "$PERF_RECORD" -p "$APP_PID" -- sleep "$MEASURE_S" >"$WORK/perf.log" 2>&1 &
    PIDS+=($!)
fi
sleep "$MEASURE_S"
read -r T1 APP1 SRV1 BR1 X1 GR1 < <(sample_ticks)
LOAD1=$(cut -d' ' -f1-3 /proc/loadavg)

cpu_share() { awk -v a="$1" -v b="$2" -v hz="$TICKS_PER_S" -v t0="$T0" -v t1="$T1" \
    'BEGIN { printf "%.3f", (b - a) / hz / ((t1 - t0) / 1000) }'; }

# "<median> <p95> <fps> <frames>" for one receiver over the window: each time code once, at the
# grab that first showed it.
summarize() {
    awk -v who="$1" -v t0="$T0" -v t1="$T1" '
        $1 == "frame" && $2 == who && $3 >= t0 && $3 <= t1 { print $3 - $4 }' "$WORK/grabs-$1.txt" |
        sort -n | awk -v t0="$T0" -v t1="$T1" '
        { v[++n] = $1 }
        END {
            if (n == 0) { print "NA NA 0.00 0"; exit }
            k = int(n * 0.95); if (k < n * 0.95) k++; if (k < 1) k = 1
            printf "%.1f %.1f %.2f %d\n", v[int((n + 1) / 2)], v[k], n / ((t1 - t0) / 1000), n
        }'
}
# "<median> <p95> <max> <unreadable share>" for one receiver over the window: the age of the
# picture on the screen at every grab (grab time minus the time code it shows), so a picture that
# stays, a frame dropped and a frozen screen all count for as long as the user sees them.
summarize_age() {
    awk -v who="$1" -v t0="$T0" -v t1="$T1" '
        $2 == who && $3 >= t0 && $3 <= t1 && $1 == "shown" { print $3 - $4 }
        $2 == who && $3 >= t0 && $3 <= t1 && $1 == "unreadable" { print "unreadable" }' "$WORK/grabs-$1.txt" |
        sort -n | awk '
        $1 == "unreadable" { bad++; next }
        { v[++n] = $1 }
        END {
            if (n == 0) { print "NA NA NA NA"; exit }
            k = int(n * 0.95); if (k < n * 0.95) k++; if (k < 1) k = 1
            printf "%.1f %.1f %.1f %.3f\n", v[int((n + 1) / 2)], v[k], v[n], bad / (n + bad)
        }'
}
first_picture_at() {
    awk -v who="$1" '$1 == "frame" && $2 == who { printf "%.0f\n", $3; exit }' "$WORK/grabs-$1.txt"
}
# When the sender's encoder last went to its full size before the end of the window (ms): a first
# full-size frame followed by a fall to a smaller size does not count as full size.
full_size_for_good_at() {
    { grep -o "SENDER size peer=$1 [0-9]*x[0-9]* at=[0-9]*" "$WORK/chromium-sender.log" || true; } |
        awk -v full="$PHONE_SIZE" -v t1="$T1" '{ at = substr($5, 4) } at <= t1 { since = ($4 == full ? at : "") }
            END { print since }'
}
full_res_after_first() { # receiver name, sender's peer id
    local first full
    first=$(first_picture_at "$1")
    full=$([[ -n $2 ]] && full_size_for_good_at "$2" || true)
    if [[ -z $first || -z $full ]]; then
        echo NA
        return
    fi
    awk -v a="$first" -v b="$full" 'BEGIN { d = (b - a) / 1000; if (d < 0) d = 0; printf "%.2f", d }'
}

read -r APP_MEDIAN APP_P95 APP_FPS APP_FRAMES < <(summarize app)
read -r BR_MEDIAN BR_P95 BR_FPS BR_FRAMES < <(summarize chromium)
read -r APP_AGE APP_AGE_P95 APP_AGE_MAX APP_UNREADABLE < <(summarize_age app)
read -r BR_AGE BR_AGE_P95 BR_AGE_MAX BR_UNREADABLE < <(summarize_age chromium)
APP_FULL=$(full_res_after_first app "$APP_ID")
BR_FULL=$(full_res_after_first chromium "$RECEIVER_ID")
APP_CPU=$(cpu_share "$APP0" "$APP1")
BR_CPU=$(cpu_share "$BR0" "$BR1")
SERVER_CPU=$(cpu_share "$SRV0" "$SRV1")
XVFB_CPU=$(cpu_share "$X0" "$X1")
GRABBERS_CPU=$(cpu_share "$GR0" "$GR1")
WINDOW_S=$(awk -v t0="$T0" -v t1="$T1" 'BEGIN { printf "%.1f", (t1 - t0) / 1000 }')
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "NA" || b == "NA" || b + 0 == 0) print "NA"; else printf "%.2f", a / b }'; }

# Frames the sender drew per second in the window, from its "frames drawn=<n> at=<ms>" lines.
SENDER_FPS=$({ grep -o 'SENDER frames drawn=[0-9]* at=[0-9]*' "$WORK/chromium-sender.log" || true; } | tr '=' ' ' |
    awk -v t0="$T0" -v t1="$T1" '$6 >= t0 && $6 <= t1 { if (first == "") { first = $6; n0 = $4 } last = $6; n1 = $4 }
        END { if (last > first) printf "%.1f", (n1 - n0) / ((last - first) / 1000); else print "NA" }')
GRAB_RATE=$(awk -v t0="$T0" -v t1="$T1" '$1 == "ticks" { split($5, a, "="); if (a[2] >= t0 && a[2] <= t1) { if (f == "") { f = a[2]; n0 = $2; l0 = $4 } t = a[2]; n = $2; l = $4 } }
    END { if (t > f) printf "%.0f Hz, %d late", (n - n0) / ((t - f) / 1000), l - l0; else print "NA" }' "$WORK/grabs-app.txt")

picture_of() { awk '$1 == "picture" { p = $5 "x" $6 " at " $3 "," $4 } END { print (p == "" ? "not found" : p) }' "$WORK/grabs-$1.txt"; }
echo "pictures on the screen: app $(picture_of app), chromium $(picture_of chromium)"
echo "mode $MODE, window ${WINDOW_S}s, codec $CODEC, sender $PHONE_SIZE drawing $SENDER_FPS fps," \
    "sound $SENDER_AUDIO, busy loops $LOAD, loopback, windows ${WIDTH}x${HEIGHT}, grabs $GRAB_RATE; load average $LOAD0 before, $LOAD1 after"
for id in "$APP_ID" "$RECEIVER_ID"; do
    name=app
    [[ $id == "$RECEIVER_ID" ]] && name=chromium
    stats=$({ grep -o "SENDER stats peer=$id [^\"]*" "$WORK/chromium-sender.log" || true; } | tail -n1 |
        sed "s/^SENDER stats peer=$id //")
    echo "sender towards $name, last 5 s: ${stats:-no stats}"
done
for id in "$APP_ID" "$RECEIVER_ID"; do
    name=app
    [[ $id == "$RECEIVER_ID" ]] && name=chromium
    first=$(first_picture_at "$name")
    sizes=$({ grep -o "SENDER size peer=$id [0-9]*x[0-9]* at=[0-9]*" "$WORK/chromium-sender.log" || true; } |
        awk -v first="${first:-0}" '{ printf "%s %s@%+.2fs", sep, $4, (substr($5, 4) - first) / 1000; sep = "," }')
    echo "sender sizes towards $name, from its first picture:${sizes:- none}"
done
echo "not counted above: the app's server $SERVER_CPU, Xvfb $XVFB_CPU, the grabbers $GRABBERS_CPU (cores)"
echo "receiver=app age_median_ms=$APP_AGE age_p95_ms=$APP_AGE_P95 age_max_ms=$APP_AGE_MAX first_seen_median_ms=$APP_MEDIAN first_seen_p95_ms=$APP_P95 shown_fps=$APP_FPS unreadable_grabs=$APP_UNREADABLE full_res_after_first_s=$APP_FULL cpu_core_share=$APP_CPU"
echo "receiver=chromium age_median_ms=$BR_AGE age_p95_ms=$BR_AGE_P95 age_max_ms=$BR_AGE_MAX first_seen_median_ms=$BR_MEDIAN first_seen_p95_ms=$BR_P95 shown_fps=$BR_FPS unreadable_grabs=$BR_UNREADABLE full_res_after_first_s=$BR_FULL cpu_core_share=$BR_CPU"
echo "ratios app/chromium age_median=$(ratio "$APP_AGE" "$BR_AGE") age_p95=$(ratio "$APP_AGE_P95" "$BR_AGE_P95") first_seen_median=$(ratio "$APP_MEDIAN" "$BR_MEDIAN") cpu=$(ratio "$APP_CPU" "$BR_CPU")"
