#!/usr/bin/env bash
# Fuzzes the picture reader for a bounded time (default 60 seconds; first argument: other
# seconds) with tests/fuzzTarget.sh. Exit code 0 when the fuzzer found nothing; a crash input is
# left in build-fuzz/picture_fuzz/.
set -euo pipefail
exec bash "$(dirname "$0")/../fuzzTarget.sh" picture_fuzz PICTURE_FUZZ_SEEDS "${1:-60}" \
  tests/picture/fuzz.dict -max_len=65536 -rss_limit_mb=2048
