#!/usr/bin/env bash
# Installs what is missing, builds what the viewer needs (Release, in build/: the viewer, its
# libraries and the plug-ins; tests and benchmarks are built by ./test.sh) and starts the viewer
# on the shipped plug-in list. Extra arguments go to the viewer (for example a pipe list file).
set -euo pipefail
cd "$(dirname "$0")"
bash tools/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)" --target client planeset orbitset
exec build/bin/client build/share/tessra/plugins.lst "$@"
