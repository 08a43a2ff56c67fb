#!/usr/bin/env bash
# Set-up, build and every test: a normal build and one with AddressSanitizer and
# UndefinedBehaviorSanitizer; every test runs in both, and any sanitizer report fails.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
jobs=$(nproc)

build() {  # build DIR [cmake options...]
    local dir=$1; shift
    cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
    cmake --build "$dir" -j "$jobs"
}

build build -DCMAKE_BUILD_TYPE=RelWithDebInfo
build build-asan -DCMAKE_BUILD_TYPE=Debug -DOSTREL_SANITIZE=ON -DOSTREL_BENCH=OFF

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:halt_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0
echo "== tests (normal build)"
(cd build && ctest -j "$jobs" --output-on-failure --timeout 600) || status=1
echo "== tests (sanitizer build)"
(cd build-asan && ctest -j "$jobs" --output-on-failure --timeout 900) || status=1
exit $status
