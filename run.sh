#!/usr/bin/env bash
# Installs what is missing, builds, and starts the application from the build output folder
# (build/app), where Server/KAVELO_Server sits beside it.
set -euo pipefail
cd "$(dirname "$0")"

scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target kavelo KAVELO_Server
cd build/app
exec ./kavelo "$@"
