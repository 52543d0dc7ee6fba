#!/usr/bin/env bash
# Builds one libFuzzer target with clang (AddressSanitizer and UndefinedBehaviorSanitizer) in
# build-fuzz/ and runs it for a bounded time, from a start corpus the target writes itself.
# Arguments: the target, the environment variable that makes it write its seeds, the seconds,
# the dictionary (from the source folder), then the fuzzer's own options. Exit code 0 when the
# fuzzer found nothing; a crash input is left in build-fuzz/TARGET/.
set -euo pipefail
target=$1 seeds_variable=$2 seconds=$3 dictionary=$4
shift 4
cd "$(dirname "$0")/.."
dir=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTESSRA_SANITIZE=address -DTESSRA_BUILD_FUZZ=ON -DTESSRA_BUILD_BENCH=OFF \
  -DTESSRA_BUILD_FLTK=OFF >/dev/null
cmake --build "$dir" -j "$(nproc)" --target "$target"
mkdir -p "$dir/$target/corpus"
env "$seeds_variable=$dir/$target/corpus" "$dir/bin/$target"
cd "$dir/$target"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  "../bin/$target" -max_total_time="$seconds" -timeout=10 -dict="../../$dictionary" \
  -print_final_stats=1 "$@" corpus
