#!/usr/bin/env bash
# Installs what is missing, builds Tessra (Release, in build/) and starts the viewer on the
# shipped plug-in list. Extra arguments go to the viewer (for example a pipe list file).
set -euo pipefail
cd "$(dirname "$0")"
bash tools/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "$(nproc)"
if [ ! -x build/bin/client ]; then
  echo "Built Tessra; the viewer is not part of this build yet." >&2
  exit 0
fi
exec build/bin/client build/share/tessra/plugins.lst "$@"
