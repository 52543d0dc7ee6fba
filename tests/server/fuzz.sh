#!/usr/bin/env bash
# Fuzzes the calculation server's handling of one connection's bytes for a bounded time
# (default 60 seconds; first argument: other seconds) with tests/fuzzTarget.sh. Exit code 0 when
# the fuzzer found nothing; a crash input is left in build-fuzz/calcserver_fuzz/.
set -euo pipefail
exec bash "$(dirname "$0")/../fuzzTarget.sh" calcserver_fuzz CALCSERVER_FUZZ_SEEDS "${1:-60}" \
  tests/server/fuzz.dict -max_len=4096
