#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the app and the tests need.
# Idempotent: does nothing when every package is already present.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config clang-format ccache
  qt6-base-dev qt6-base-dev-tools qt6-httpserver-dev qt6-websockets-dev qcoro-qt6-dev
  libqt6network6 libgl-dev
  libwslay-dev nlohmann-json3-dev libqrencode-dev libzxing-dev libssl-dev
  libgtest-dev libgmock-dev
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev libnice-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
  gstreamer1.0-plugins-ugly gstreamer1.0-nice gstreamer1.0-libav gstreamer1.0-tools
  chromium xvfb xauth openbox fonts-noto-cjk openssl iproute2 procps
  libx11-dev libxext-dev xdotool libyuv-dev
  dbus-daemon dbus-session-bus-common libglib2.0-bin
  clang-14 libclang-rt-14-dev coturn
  firefox-esr libnss3-tools
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
