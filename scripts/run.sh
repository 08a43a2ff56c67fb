#!/usr/bin/env bash
# Set-up, build, and start the launcher's command core: one "NAME {json-args}" per line.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"
exec build/ostrel-invoke "$@"
