#!/usr/bin/env bash
# Installs what is missing, builds every program, library and plug-in (Release, in build/:
# client, calcserver, tessra-render, planeset, orbitset, the X11 display; tests and benchmarks
# are built by ./test.sh), so that every command of the README works afterwards, and starts the
# viewer on the shipped plug-in list. Extra arguments go to the viewer (for example a pipe list
# file, or --version).
set -euo pipefail
cd "$(dirname "$0")"
bash tools/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target programs
exec build/bin/client build/share/tessra/plugins.lst "$@"
