#!/usr/bin/env bash
# Installed programs load plug-ins only from installed folders and the paths the user gives,
# never from the build tree they were built in: the installed platform library does not hold
# the build tree's plug-in folder, and a module placed there is found by the build's renderer
# but not by the installed renderer and calcserver.
# Arguments: the build folder.
set -euo pipefail
build=$(cd "$1" && pwd)
stage=$(mktemp -d /tmp/tessra-installed-XXXXXX)
module=tessra-build-only-$$
trap 'rm -rf "$stage"; rm -f "$build/lib/tessra/$module.so"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

DESTDIR=$stage cmake --install "$build" >/dev/null
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
root=$stage$prefix

# (Debug information may name the build's folders; the plug-in folder is what must not be
# there.)
for library in "$root"/lib*/libtessraplatform.so*; do
  [ -f "$library" ] || continue
  if grep -qaF "$build/lib/tessra" "$library"; then
    fail "$library holds the build tree's plug-in folder $build/lib/tessra"
  fi
done

cp "$build/lib/tessra/planeset.so" "$build/lib/tessra/$module.so"
printf '%s\n' "$module" >"$stage/list.lst"
"$build/bin/tessra-render" --quiet --plugins "$stage/list.lst" --size 8x8 "$stage/built.png" ||
  fail "the build's renderer does not load $module from the build tree's plug-in folder"
if out=$("$root/bin/tessra-render" --quiet --plugins "$stage/list.lst" --size 8x8 \
  "$stage/installed.png" 2>&1); then
  fail "the installed renderer loaded $module from the build tree"
fi
grep -qF "cannot load the plug-in $module" <<<"$out" || fail "unexpected failure: $out"
# The installed calcserver reads its plug-in list at its start and refuses one it cannot load.
if out=$(timeout 10 "$root/bin/calcserver" "$stage/pipe.sock" "$stage/list.lst" 2>&1); then
  fail "the installed calcserver started with $module from the build tree"
fi
grep -qiF "$module" <<<"$out" || fail "the installed calcserver did not name $module: $out"
echo "installed programs load nothing from the build tree"
