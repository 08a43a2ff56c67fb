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

# Every test runs, and a test that did not run fails the command. The window tests need Xvfb,
# dbus-daemon, WebKitWebDriver and xdotool; a machine that cannot have them may leave them out only
# by setting OSTREL_SKIP_WINDOW_TESTS=1 itself (this script never sets it).
ctest_args=()
if [ "${OSTREL_SKIP_WINDOW_TESTS:-}" = 1 ]; then
    echo "!! OSTREL_SKIP_WINDOW_TESTS=1: the window tests are left out on this machine"
    ctest_args+=(-LE window)
fi
run_tests() {  # run_tests DIR TIMEOUT
    local dir=$1 timeout=$2
    (cd "$dir" && ctest -j "$jobs" --output-on-failure --timeout "$timeout" "${ctest_args[@]}") | tee "$dir/ctest.log" || return 1
    if grep -q "tests did not run" "$dir/ctest.log"; then
        echo "!! tests that did not run count as failures (listed above)"
        return 1
    fi
}
status=0
echo "== tests (normal build)"
run_tests build 600 || status=1
echo "== tests (sanitizer build)"
run_tests build-asan 900 || status=1
exit $status
