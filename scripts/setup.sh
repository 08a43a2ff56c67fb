#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the benchmarks need, and the fonts
# the page's five languages need (Noto CJK for Chinese, Japanese and Korean).
# Idempotent; run as root (or with sudo available).
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config lld
  libcurl4-openssl-dev nlohmann-json3-dev libssl-dev libpng-dev libarchive-dev
  libgtest-dev libgmock-dev libcpp-httplib-dev libbenchmark-dev
  curl ca-certificates openssl coreutils time nginx-light util-linux
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libbrotli-dev libx11-dev
  webkit2gtk-driver xvfb xauth xdotool dbus dbus-daemon libglib2.0-bin
  fonts-noto-cjk
  default-jdk-headless
)
# node and npm: Debian's packages, unless a node that brings its own npm is installed already.
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)

# The page's packages (ui/node_modules), installed from the lock file when it changed.
page_packages() {
  local ui
  ui="$(cd "$(dirname "$0")/../ui" && pwd)"
  if [ ! -f "$ui/node_modules/.package-lock.json" ] || [ "$ui/package-lock.json" -nt "$ui/node_modules/.package-lock.json" ]; then
    (cd "$ui" && flock .npm-ci.lock npm ci --no-audit --no-fund --loglevel=error && touch node_modules/.package-lock.json)
  fi
}

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  page_packages
  exit 0
fi

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
page_packages
