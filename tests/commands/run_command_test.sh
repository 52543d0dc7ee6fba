#!/usr/bin/env bash
# ./run.sh on a fresh copy of the sources, then every command of the README that needs no
# display: the renderer from scratch and from a saved picture, a calculation server on a pipe
# of a private runtime folder, and the installation to a prefix of its own with the installed
# programs. Before run.sh built every program these stopped at a missing program.
# Argument: the source folder.
set -uo pipefail
source=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/tessra-runcmd.XXXXXX")
server_pid=""
cleanup() {
    [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
# A viewer started here keeps its choices in the work folder, never in the user's.
export XDG_CONFIG_HOME=$work/config
fail() { echo "FAIL: $*"; exit 1; }

# The sources as a fresh clone has them: what git tracks, and new files not yet committed.
mkdir "$work/clone"
if git -C "$source" rev-parse --git-dir >/dev/null 2>&1; then
    git -C "$source" ls-files -z --cached --others --exclude-standard |
        (cd "$source" && xargs -0 cp --parents -t "$work/clone" 2>/dev/null)
else
    (cd "$source" && tar cf - --exclude='./build*' .) | tar xf - -C "$work/clone"
fi
cd "$work/clone" || fail "no copy"
[ -e build ] && fail "the copy has a build folder already"

out=$(CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-4} ./run.sh --version 2>&1) ||
    fail "./run.sh --version failed: $(tail -20 <<<"$out")"
[ "$(tail -1 <<<"$out")" = "client (Tessra) $(sed -n 's/^project(Tessra VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)" ] ||
    fail "./run.sh --version did not end with the viewer's version: $(tail -3 <<<"$out")"

# README: pictures larger than the screen (smaller here).
build/bin/tessra-render --size 64x48 --iterations 200 --quiet poster.png ||
    fail "build/bin/tessra-render --size 64x48 poster.png"
build/bin/tessra-render --from poster.png --size 96x54 --quiet large.png ||
    fail "build/bin/tessra-render --from poster.png"
[ -s poster.png ] && [ -s large.png ] || fail "the renderer wrote no pictures"

# README: a calculation server on \PIPE\CALC, in a runtime folder of the test's own.
export XDG_RUNTIME_DIR=$work/runtime
mkdir -m 700 "$XDG_RUNTIME_DIR"
build/bin/calcserver --instances 2 '\PIPE\CALC' build/share/tessra/plugins.lst 2>"$work/server.log" &
server_pid=$!
for _ in $(seq 100); do
    [ -S "$XDG_RUNTIME_DIR/tessra/pipe/CALC" ] && break
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.05
done
[ -S "$XDG_RUNTIME_DIR/tessra/pipe/CALC" ] ||
    fail "build/bin/calcserver made no pipe: $(cat "$work/server.log")"
printf '%s\n' '\PIPE\CALC' '\PIPE\CALC' >pipes.lst
build/bin/tessra-render --pipes pipes.lst --size 64x48 --quiet remote.png ||
    fail "build/bin/tessra-render --pipes pipes.lst"
[ -s remote.png ] || fail "no remote picture"

# README: the installation and the installed viewer.
cmake --install build --prefix "$work/prefix" >/dev/null || fail "cmake --install build --prefix"
"$work/prefix/bin/client" --version >/dev/null || fail "the installed client"
[ -f "$work/prefix/share/tessra/plugins.lst" ] || fail "no installed plug-in list"
"$work/prefix/bin/tessra-render" --size 32x24 --quiet "$work/installed.png" ||
    fail "the installed tessra-render"
echo "./run.sh and the README's commands work on a fresh copy"
