#!/usr/bin/env bash
# Fuzzes the calculation server's handling of one connection's bytes: builds the libFuzzer
# target with clang (AddressSanitizer and UndefinedBehaviorSanitizer) in build-fuzz/ and runs it
# for a bounded time (default 60 seconds; first argument: other seconds). Exit code 0 when the
# fuzzer found nothing; a crash input is left in build-fuzz/fuzz/.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-60}
dir=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTESSRA_SANITIZE=address -DTESSRA_BUILD_FUZZ=ON -DTESSRA_BUILD_BENCH=OFF \
  -DTESSRA_BUILD_FLTK=OFF >/dev/null
cmake --build "$dir" -j "$(nproc)" --target calcserver_fuzz
mkdir -p "$dir/fuzz/corpus"
CALCSERVER_FUZZ_SEEDS="$dir/fuzz/corpus" "$dir/bin/calcserver_fuzz"
cd "$dir/fuzz"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ../bin/calcserver_fuzz -max_total_time="$seconds" -max_len=4096 -timeout=10 \
  -dict=../../tests/server/fuzz.dict -print_final_stats=1 corpus
