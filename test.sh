#!/usr/bin/env bash
# Installs what is missing, builds and runs every test: the normal build (build/), the same
# tests under AddressSanitizer + UndefinedBehaviorSanitizer (build-asan/), and the threaded
# tests under ThreadSanitizer (build-tsan/). End-to-end tests run on an Xvfb display started
# here on a display number the server chooses. Every build runs even when one before it
# failed; the closing line "all builds: N passed, N failed" is always printed, and the exit
# code is non-zero when anything failed (a test, a build that did not compile, the fuzzing).
set -uo pipefail
cd "$(dirname "$0")"
. tests/e2e/xvfb.sh
jobs=$(nproc)

total_passed=0
total_failed=0
# A step that is not a ctest run (deps, a build, the display, a fuzzing run) counts as one.
step_result() { # exit status of the step
    if [ "$1" -eq 0 ]; then
        total_passed=$((total_passed + 1))
    else
        total_failed=$((total_failed + 1))
    fi
}
finish() {
    stop_xvfb
    echo "all builds: ${total_passed} passed, ${total_failed} failed"
    [ "$total_failed" -eq 0 ] || exit 1
}
trap finish EXIT

bash tools/deps.sh || { step_result 1; exit 1; }
start_xvfb 1280x1024x24 || step_result 1

build_and_test() { # folder, sanitizer, ctest arguments...
    local dir=$1 san=$2
    shift 2
    echo "=== $dir (${san:-no sanitizer}) ==="
    local type=Release
    [ -n "$san" ] && type=RelWithDebInfo
    if ! cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=$type -DTESSRA_SANITIZE="$san" >/dev/null ||
        ! cmake --build "$dir" -j "$jobs"; then
        echo "=== $dir: the build failed, its tests did not run ==="
        step_result 1
        return
    fi
    if [ -n "$xvfb_pid" ] && ! xvfb_alive; then
        echo "the Xvfb of $DISPLAY has ended: $(tail -5 "$xvfb_log")"
        step_result 1
    fi
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" "$@" 2>&1 | tee "$dir/ctest.log"
    local status=${PIPESTATUS[0]}
    # "N% tests passed, F tests failed out of T"
    local line failed total
    line=$(grep -E 'tests failed out of' "$dir/ctest.log" | tail -1)
    if [ -n "$line" ]; then
        failed=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$line")
        total=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\2/' <<<"$line")
        total_passed=$((total_passed + total - failed))
        total_failed=$((total_failed + failed))
        # ctest failing without a failed test (a test it could not start, a time-out of its own)
        [ "$status" -ne 0 ] && [ "$failed" -eq 0 ] && step_result 1
    elif [ "$status" -ne 0 ]; then
        step_result 1
    fi
}

build_and_test build ""
ASAN_OPTIONS=detect_stack_use_after_return=1:detect_leaks=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  build_and_test build-asan address -LE no-asan
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  build_and_test build-tsan thread -L threaded

echo "=== fuzzing the calculation server's connection handling (build-fuzz/) ==="
bash tests/server/fuzz.sh 60
step_result $?
echo "=== fuzzing the picture reader (build-fuzz/) ==="
bash tests/picture/fuzz.sh 60
step_result $?
