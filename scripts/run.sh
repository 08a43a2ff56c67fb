#!/usr/bin/env bash
# Set-up, build what it starts (the launcher and the demo services, not the tests), then start the
# launcher's window against the local demo services (build/ostrel-demo: a small catalogue, a
# version mirror with a tiny playable game, a Java runtime, a fake sign-in), with its own data
# folder (build/demo-home), so the whole road works without a network.
#   OSTREL_DEMO_PORT              port of the demo services (default 18480)
#   OSTREL_DEMO_HOME              the demo's data folder (default build/demo-home)
#   OSTREL_DEMO_GAME_SECONDS      how long the demo game runs (default 30)
#   OSTREL_DEMO_FAIL              requests to fail, "PATH[=TIMES] ..." (e.g. /api/versions/101/manifest=2)
#   OSTREL_DEMO_LAUNCHER_VERSION  the launcher version the demo publishes (e.g. 2.2 offers an update)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target ostrel-launcher ostrel-demo

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "run.sh: no display (DISPLAY or WAYLAND_DISPLAY) to open the launcher's window on" >&2
    exit 2
fi

home="${OSTREL_DEMO_HOME:-$PWD/build/demo-home}"
mkdir -p "$home"
demo_args=(--port "${OSTREL_DEMO_PORT:-18480}" --data-home "$home" --install-path "$home/Games/Ostrel")
for spec in ${OSTREL_DEMO_FAIL:-}; do demo_args+=(--fail "$spec"); done
[ -z "${OSTREL_DEMO_LAUNCHER_VERSION:-}" ] || demo_args+=(--launcher-version "$OSTREL_DEMO_LAUNCHER_VERSION")
env_file="$(mktemp)"
build/ostrel-demo "${demo_args[@]}" >"$env_file" &
demo=$!
trap 'kill "$demo" 2>/dev/null || true; rm -f "$env_file"' EXIT
until grep -q '^# ready' "$env_file"; do
    kill -0 "$demo" 2>/dev/null || { echo "run.sh: the demo services did not start (see above)" >&2; exit 1; }
    sleep 0.1
done
# shellcheck disable=SC1090
source "$env_file"
export XDG_DATA_HOME="$home"
export OSTREL_DEMO_GAME_SECONDS="${OSTREL_DEMO_GAME_SECONDS:-30}"
echo "Demo services on ${OSTREL_DEMO_API_BASE%/api}; data folder $home"
echo "Close the window (or press Ctrl+C here) to stop the launcher and the demo services."
build/ostrel-launcher "$@"
