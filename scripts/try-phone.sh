#!/usr/bin/env bash
# Plays the smartphone against a running application, without a phone: opens our browser phone
# page in Chromium with its fake camera. Start the application first (./run.sh) and press the
# home button, so that the call screen is waiting; the phone then calls the PC and the PC window
# shows the phone's picture.
#
#   scripts/try-phone.sh [--host H] [--port P] [--headless] [--mode auto|offer|answer]
#
# The page logs its progress ("PHONE ...") to the browser console; with --headless it is printed here.
set -euo pipefail
cd "$(dirname "$0")/.."

host=localhost
port=8086
mode=auto
headless=()
while [ $# -gt 0 ]; do
  case "$1" in
    --host) host="$2"; shift ;;
    --port) port="$2"; shift ;;
    --mode) mode="$2"; shift ;;
    --headless) headless=(--headless) ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
  shift
done

browser="${KAVELO_CHROMIUM:-$(command -v chromium || command -v chromium-browser || true)}"
if [ -z "$browser" ]; then
  echo "Chromium is needed (Debian: apt-get install chromium)" >&2
  exit 1
fi

sandbox=()
[ "$(id -u)" = 0 ] && sandbox=(--no-sandbox) # Chromium refuses to run as root with its sandbox

profile="$(mktemp -d)"
trap 'rm -rf "$profile"' EXIT
page="file://$PWD/tests/support/phone/phone.html?server=wss://$host:$port/ws&mode=$mode"
echo "phone page: $page"

# The local server's certificate is self-signed, hence --ignore-certificate-errors (this profile only).
"$browser" "${headless[@]}" "${sandbox[@]}" --no-first-run --user-data-dir="$profile" \
  --use-fake-device-for-media-stream=fps=30 --use-fake-ui-for-media-stream \
  --allow-loopback-in-peer-connection --disable-features=WebRtcHideLocalIpsWithMdns \
  --autoplay-policy=no-user-gesture-required --ignore-certificate-errors --allow-file-access-from-files \
  --enable-logging=stderr --v=0 "$page" 2>&1 | sed -un 's/.*"\(PHONE [^"]*\)".*/\1/p'
