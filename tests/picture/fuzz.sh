#!/usr/bin/env bash
# Fuzzes the picture reader: builds the libFuzzer target with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) in build-fuzz/ (the server's fuzz build) and runs it for a bounded
# time (default 60 seconds; first argument: other seconds). Exit code 0 when the fuzzer found
# nothing; a crash input is left in build-fuzz/fuzz-picture/.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-60}
dir=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTESSRA_SANITIZE=address -DTESSRA_BUILD_FUZZ=ON -DTESSRA_BUILD_BENCH=OFF \
  -DTESSRA_BUILD_FLTK=OFF >/dev/null
cmake --build "$dir" -j "$(nproc)" --target picture_fuzz
mkdir -p "$dir/fuzz-picture/corpus"
PICTURE_FUZZ_SEEDS="$dir/fuzz-picture/corpus" "$dir/bin/picture_fuzz"
cd "$dir/fuzz-picture"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ../bin/picture_fuzz -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
  -dict=../../tests/picture/fuzz.dict -print_final_stats=1 corpus
