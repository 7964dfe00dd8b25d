#!/usr/bin/env bash
# The mirror over a shop's Wi-Fi: the shipped application against a browser, both receiving the same
# time-coded 1280x720@30 stream from a headless Chromium "phone" (bench/pages/sender.html), each call
# through its own impairment relay with the same profile (bench/impairment_relay, the tests' relay),
# both read off the X display by bench/screen_grabber as in screen-latency.sh.
#
# Usage: bench/impaired-network.sh [profile|all] [build-dir]
#   profiles: clean, loss2 (2 % random), burst (Gilbert-Elliott, ~3 % in bursts), jitter (30 +- 20 ms,
#   reordered), cap1500 (1.5 Mbit/s, 300 ms queue), outage3 (3 s without any packet every 30 s);
#   all: each once. Environment: MEASURE_S (60), SEED (1), GRAB_HZ (60), CODEC (vp8|h264),
#   JOBS (2), KEEP_WORK=1 keeps the logs (kept anyway when a call ended), BUILD_DIR (when no argument; default <repo>/build),
#   APP_DIR (default <build-dir>/app: the application to measure, e.g. a saved copy of an older
#   build's app/ folder for an A/B comparison).
#
# Prints one line per receiver:
#   receiver=<app|chromium> profile=<name> age_median_ms=.. age_p95_ms=.. frozen_pct=.. broken_frames=..
#   shown_fps=.. calls_ended=..
# age: how old the picture on screen is, sampled on the grab grid (a frozen picture keeps ageing);
# frozen_pct: share of the window in which the picture had not changed for more than 200 ms;
# broken_frames: grabs whose time code could not be read; calls_ended: calls ended from the start of
# the calls to the end of the window;
# outage3 adds live_again_max_ms (of the drop-outs that ended in the window, the longest time from the
# link's return to the first picture sent after it on screen) and outages (how many there were).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
PROFILE=${1:-clean}
BUILD_DIR=$(realpath "${2:-${BUILD_DIR:-$ROOT/build}}")
MEASURE_S=${MEASURE_S:-60}
SEED=${SEED:-1}
GRAB_HZ=${GRAB_HZ:-60}
CODEC=${CODEC:-vp8}
JOBS=${JOBS:-2}
WIDTH=1024
HEIGHT=768
RECEIVER_ID=200002
SENDER_ID=100001

log() { echo "[impaired-network] $*" >&2; }
die() {
    log "error: $*"
    exit 1
}

if [[ $PROFILE == all ]]; then
    for profile in clean loss2 burst jitter cap1500 outage3; do
        "$0" "$profile" "$BUILD_DIR"
        export SKIP_BUILD=1
    done
    exit 0
fi
case $PROFILE in
clean | loss2 | burst | jitter | cap1500 | outage3) ;;
*) die "unknown profile $PROFILE" ;;
esac
trap 'log "error: line $LINENO failed"' ERR

if [[ ${SKIP_BUILD:-0} != 1 ]]; then
    if [[ ! -f $BUILD_DIR/CMakeCache.txt ]]; then
        cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >&2
    fi
    cmake --build "$BUILD_DIR" --target kavelo KAVELO_Server screen_grabber impairment_relay -j "$JOBS" >&2
fi
APP_DIR=$(realpath "${APP_DIR:-$BUILD_DIR/app}")
APP=$APP_DIR/kavelo
SERVER=$APP_DIR/Server/KAVELO_Server
GRABBER=$BUILD_DIR/bench/screen_grabber
RELAY=$BUILD_DIR/bench/impairment_relay
for program in "$APP" "$SERVER" "$GRABBER" "$RELAY"; do [[ -x $program ]] || die "missing $program"; done
CHROMIUM=$(command -v chromium || true)
[[ -n $CHROMIUM ]] || die "chromium not found"
command -v xdotool >/dev/null || die "xdotool not found (scripts/install-deps.sh installs it)"

WORK=$(mktemp -d /tmp/impaired-network.XXXXXX)
log "profile $PROFILE; app $APP; logs in $WORK"

# Every process started here, stopped on exit (with their children).
PIDS=()
descendants() { # pid: the pid and every process below it
    local pid=$1 child
    echo "$pid"
    for child in $(cat /proc/"$pid"/task/*/children 2>/dev/null); do descendants "$child"; done
}
cleanup() {
    local status=$? pid all=()
    set +e
    trap - ERR
    for pid in "${PIDS[@]}"; do all+=($(descendants "$pid")); done
    [[ ${#all[@]} -gt 0 ]] && kill "${all[@]}" 2>/dev/null
    sleep 1
    [[ ${#all[@]} -gt 0 ]] && kill -9 "${all[@]}" 2>/dev/null
    # A run in which a call ended keeps its logs too: such a failure is rare, and its cause is in them.
    if [[ ${KEEP_WORK:-0} != 1 && ${APP_ENDED:-0} == 0 && ${BR_ENDED:-0} == 0 ]]; then
        rm -rf "$WORK"
    else
        log "logs kept in $WORK"
    fi
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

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

# --- the two links: one relay per receiver, the same profile, seeds apart -----------------------------
start_relay() { # name, seed
    "$RELAY" "$PROFILE" "$2" >"$WORK/relay-$1.log" 2>&1 &
    PIDS+=($!)
    wait_for 10 grep -q '^relay ' "$WORK/relay-$1.log" || die "the $1 relay did not start"
}
relay_port() { sed -n "s/^relay .*$2=\([0-9]*\).*/\1/p" "$WORK/relay-$1.log"; }
start_relay app "$SEED"
start_relay chromium "$((SEED + 100))"

# --- X server, the application, the browser receiver, the sender ----------------------------------------
Xvfb -displayfd 3 -screen 0 "$((2 * WIDTH))x${HEIGHT}x24" -nolisten tcp 3>"$WORK/display" >"$WORK/xvfb.log" 2>&1 &
PIDS+=($!)
wait_for 15 test -s "$WORK/display" || die "Xvfb did not start"
export DISPLAY=:$(head -n1 "$WORK/display")

PORT=$(free_port)
mkdir -p "$WORK/app/Server" "$WORK/home" "$WORK/config"
cp "$SERVER" "$WORK/app/Server/KAVELO_Server"
ln -s "$APP_DIR/assets" "$WORK/app/assets"
(cd "$WORK/app" && exec env -u DBUS_SESSION_BUS_ADDRESS QT_QPA_PLATFORM=xcb KAVELO_CAPTURE=none KAVELO_ICE_LOOPBACK=1 \
    KAVELO_SERVER_ADDRESS=127.0.0.1 KAVELO_SERVER_PORT="$PORT" KAVELO_SIGNALING_PORT="$PORT" \
    KAVELO_SERVER_CERT_DIR="$WORK/app/Server" KAVELO_SERVER_CERT="$WORK/app/Server/kavelo-server.crt" \
    HOME="$WORK/home" XDG_CONFIG_HOME="$WORK/config" \
    "$APP" >"$WORK/app.log" 2>&1) &
APP_PID=$!
PIDS+=("$APP_PID")
wait_for 30 grep -q '\[server\] listening on' "$WORK/app.log" || die "the app's server did not start"
URL="wss://127.0.0.1:$PORT/ws"

nice -n -10 "$GRABBER" --rate "$GRAB_HZ" "app:pid=$APP_PID" >"$WORK/grabs-app.txt" 2>"$WORK/grabber-app.log" &
PIDS+=($!)
wait_for 20 xdotool search --onlyvisible --pid "$APP_PID" >/dev/null || die "the app shows no window"
window=$(xdotool search --onlyvisible --pid "$APP_PID" | head -n1)
eval "$(xdotool getwindowgeometry --shell "$window")"
xdotool mousemove "$((X + WIDTH / 2))" "$((Y + HEIGHT / 2))" click 1
wait_for 30 grep -q 'Received data: peers' "$WORK/app.log" || die "the call screen did not register"

# The browser receiver and its sender meet on a server of their own: on the app's, the call screen
# would invite the browser receiver itself.
BROWSER_PORT=$(free_port)
mkdir -p "$WORK/browser-server"
(cd "$WORK/browser-server" && exec env KAVELO_SERVER_ADDRESS=127.0.0.1 KAVELO_SERVER_PORT="$BROWSER_PORT" \
    KAVELO_SERVER_CERT_DIR="$WORK/browser-server" "$SERVER" >"$WORK/browser-server.log" 2>&1) &
PIDS+=($!)
wait_for 30 grep -q 'listening on' "$WORK/browser-server.log" || die "the browser's server did not start"
BROWSER_URL="wss://127.0.0.1:$BROWSER_PORT/ws"

CHROMIUM_FLAGS=(--no-sandbox --disable-gpu --disable-quic --no-first-run --no-default-browser-check
    --disable-background-networking --disable-component-update --disable-sync --disable-translate
    --password-store=basic --use-fake-ui-for-media-stream
    --allow-loopback-in-peer-connection --disable-features=WebRtcHideLocalIpsWithMdns,Translate
    --autoplay-policy=no-user-gesture-required --ignore-certificate-errors
    --allow-file-access-from-files --disable-background-timer-throttling
    --disable-renderer-backgrounding --disable-backgrounding-occluded-windows
    --enable-logging=stderr --v=0)
"$CHROMIUM" "${CHROMIUM_FLAGS[@]}" --window-position="$WIDTH,0" --window-size="$WIDTH,$HEIGHT" \
    --user-data-dir="$WORK/chromium-receiver-profile" \
    --app="file://$ROOT/bench/pages/receiver.html?server=$BROWSER_URL&id=$RECEIVER_ID" \
    >"$WORK/chromium-receiver.log" 2>&1 &
BROWSER_PID=$!
PIDS+=("$BROWSER_PID")
nice -n -10 "$GRABBER" --rate "$GRAB_HZ" "chromium:pid=$BROWSER_PID" >"$WORK/grabs-chromium.txt" \
    2>"$WORK/grabber-chromium.log" &
PIDS+=($!)
wait_for 40 grep -q 'RECEIVER connected' "$WORK/chromium-receiver.log" || die "the browser receiver did not connect"

# One sender page per receiver, as one phone per PC. Each call crosses its receiver's relay: the sender stands for the phone, is told the relay's
# phone-facing port as the receiver's address, and the receiver the app-facing one as the sender's.
APP_ID=$(sed -n 's/.*registered \([0-9]*\) .*the application.s client.*/\1/p' "$WORK/app.log" | head -n1)
[[ -n $APP_ID ]] || die "the app's client id is not in its log"
start_sender() { # name, server URL, sender id, receiver id
    env -u DISPLAY "$CHROMIUM" "${CHROMIUM_FLAGS[@]}" --headless --window-size=1280,720 \
        --use-fake-device-for-media-stream=fps=30 --user-data-dir="$WORK/chromium-sender-$1-profile" \
        "file://$ROOT/bench/pages/sender.html?server=$2&id=$3&codec=$CODEC&offerTo=$4&link=$4:$(relay_port "$1" app):$(relay_port "$1" phone)" \
        >"$WORK/chromium-sender-$1.log" 2>&1 &
    PIDS+=($!)
    wait_for 40 grep -qs 'SENDER connected' "$WORK/chromium-sender-$1.log" || die "the $1 sender did not connect"
}
# Calls ended are counted from here, before the calls start: one that ends while starting up counts too.
APP_ENDED0=$(grep -c 'Android以外' "$WORK/app.log" || true)
BR_ENDED0=0
start_sender chromium "$BROWSER_URL" "$SENDER_ID" "$RECEIVER_ID"
start_sender app "$URL" "$((SENDER_ID + 1))" "$APP_ID"

shows_picture() { grep -q '^frame app ' "$WORK/grabs-app.txt" && grep -q '^frame chromium ' "$WORK/grabs-chromium.txt"; }
wait_for 60 shows_picture || log "not both receivers show the picture yet; measuring anyway"
sleep 5 # past the start-up: the figures are for a call going on

# --- measuring window --------------------------------------------------------------------------------------
T0=$(now_ms)
log "measuring for ${MEASURE_S}s"
sleep "$MEASURE_S"
T1=$(now_ms)
APP_ENDED=$(($(grep -c 'Android以外' "$WORK/app.log" || true) - APP_ENDED0))
BR_ENDED=$(($(grep -c "ice peer=$RECEIVER_ID state=\(failed\|closed\)\|call ended peer=$RECEIVER_ID" "$WORK/chromium-sender-chromium.log" || true) - BR_ENDED0))

# "<age median> <age p95> <frozen %> <broken grabs> <shown fps>" for one receiver over the window.
summarize() {
    awk -v who="$1" -v t0="$T0" -v t1="$T1" -v hz="$GRAB_HZ" '
        $1 == "frame" && $2 == who { seen[++n] = $3; code[n] = $4 }
        $1 == "unreadable" && $2 == who && $3 >= t0 && $3 <= t1 { broken++ }
        END {
            # The age of the picture on screen on the grab grid: now less the newest code shown by then.
            step = 1000 / hz; k = 1; m = 0; last = ""
            for (t = t0; t <= t1; t += step) {
                while (k <= n && seen[k] <= t) { last = code[k]; k++ }
                if (last != "") age[++m] = t - last
            }
            # Time in which the picture had not changed for more than 200 ms.
            frozen = 0; prev = t0; shown = 0
            for (i = 1; i <= n; i++) {
                if (seen[i] < t0 || seen[i] > t1) continue
                gap = seen[i] - prev; if (gap > 200) frozen += gap - 200
                prev = seen[i]; shown++
            }
            gap = t1 - prev; if (gap > 200) frozen += gap - 200
            if (m == 0) { printf "NA NA 100.0 %d 0.00\n", broken; exit }
            for (i = 2; i <= m; i++) { x = age[i]; j = i - 1; while (j > 0 && age[j] > x) { age[j + 1] = age[j]; j-- } age[j + 1] = x }
            p = int(m * 0.95); if (p < m * 0.95) p++; if (p < 1) p = 1
            printf "%.0f %.0f %.1f %d %.2f\n", age[int((m + 1) / 2)], age[p], 100 * frozen / (t1 - t0), broken,
                shown / ((t1 - t0) / 1000)
        }' "$WORK/grabs-$1.txt"
}
# After each timed drop-out that ends in the window: how long until the screen shows a picture sent
# after the link came back. Prints the longest (ms), or nothing for a profile without drop-outs.
live_again_after_outages() { # receiver
    [[ $PROFILE == outage3 ]] || return 0
    local start
    start=$(sed -n 's/^relay .*start_ms=\([0-9]*\).*/\1/p' "$WORK/relay-$1.log")
    awk -v who="$1" -v t0="$T0" -v t1="$T1" -v start="$start" -v every=30000 -v outage=3000 '
        $1 == "frame" && $2 == who { seen[++n] = $3; code[n] = $4 }
        END {
            worst = -1; count = 0
            for (end = start + every; end <= t1; end += every) {
                if (end - outage < t0) continue
                recovered = -1
                for (i = 1; i <= n; i++) if (code[i] >= end) { recovered = seen[i] - end; break }
                if (recovered < 0) recovered = t1 - end
                if (recovered > worst) worst = recovered
                count++
            }
            if (count) printf " live_again_max_ms=%.0f outages=%d", worst, count
        }' "$WORK/grabs-$1.txt"
}

read -r APP_AGE APP_P95 APP_FROZEN APP_BROKEN APP_FPS < <(summarize app)
read -r BR_AGE BR_P95 BR_FROZEN BR_BROKEN BR_FPS < <(summarize chromium)
echo "window $(((T1 - T0) / 1000)) s, codec $CODEC, seed $SEED; relays: app $(tail -n1 "$WORK/relay-app.log"), chromium $(tail -n1 "$WORK/relay-chromium.log"); load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "receiver=app profile=$PROFILE age_median_ms=$APP_AGE age_p95_ms=$APP_P95 frozen_pct=$APP_FROZEN broken_frames=$APP_BROKEN shown_fps=$APP_FPS calls_ended=$APP_ENDED$(live_again_after_outages app)"
echo "receiver=chromium profile=$PROFILE age_median_ms=$BR_AGE age_p95_ms=$BR_P95 frozen_pct=$BR_FROZEN broken_frames=$BR_BROKEN shown_fps=$BR_FPS calls_ended=$BR_ENDED$(live_again_after_outages chromium)"
