#!/usr/bin/env bash
# Set-up, build, and start the launcher's desktop window.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "run.sh: no display to open the window on (DISPLAY is not set)." >&2
    echo "        Commands can still be tried without a window: build/ostrel-invoke NAME '{json}'" >&2
    exit 1
fi
exec build/ostrel-launcher "$@"
