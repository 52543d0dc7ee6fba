#!/usr/bin/env bash
# Installs what is missing, builds and runs every test: the normal build (build/), the same
# tests under AddressSanitizer + UndefinedBehaviorSanitizer (build-asan/), and the threaded
# tests under ThreadSanitizer (build-tsan/). End-to-end tests run on an Xvfb display started
# here on a free display number.
set -euo pipefail
cd "$(dirname "$0")"
bash tools/deps.sh
jobs=$(nproc)

xvfb_pid=""
stop_xvfb() { [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true; }
trap stop_xvfb EXIT
start_xvfb() {
  local n
  for n in $(seq 90 140); do
    [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] && continue
    Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
    xvfb_pid=$!
    for _ in $(seq 50); do
      if xdpyinfo -display ":$n" >/dev/null 2>&1; then export DISPLAY=":$n"; return 0; fi
      sleep 0.1
    done
    kill "$xvfb_pid" 2>/dev/null || true
  done
  echo "could not start Xvfb" >&2
  return 1
}
start_xvfb

build_and_test() { # folder, sanitizer, ctest arguments...
  local dir=$1 san=$2
  shift 2
  echo "=== $dir (${san:-no sanitizer}) ==="
  local type=Release
  [ -n "$san" ] && type=RelWithDebInfo
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=$type -DTESSRA_SANITIZE="$san" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" "$@" 2>&1 | tee "$dir/ctest.log"
  local status=${PIPESTATUS[0]}
  # "N% tests passed, F tests failed out of T"
  local line
  line=$(grep -E 'tests failed out of' "$dir/ctest.log" | tail -1)
  if [ -n "$line" ]; then
    local failed total
    failed=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$line")
    total=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\2/' <<<"$line")
    total_passed=$((total_passed + total - failed))
    total_failed=$((total_failed + failed))
  fi
  return "$status"
}
total_passed=0
total_failed=0

build_and_test build ""
ASAN_OPTIONS=detect_stack_use_after_return=1:detect_leaks=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  build_and_test build-asan address -LE no-asan
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  build_and_test build-tsan thread -L threaded

echo "=== fuzzing the calculation server's connection handling (build-fuzz/) ==="
bash tests/server/fuzz.sh 60

echo "all builds: ${total_passed} passed, ${total_failed} failed"
