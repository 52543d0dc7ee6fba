#!/usr/bin/env bash
# The include check on a small tree of parts: each case writes one include into one file and
# expects the check to accept it, or to refuse it naming that file and line.
# Argument: the tessra-include-check program.
set -euo pipefail
check=$1
work=$(mktemp -d /tmp/tessra-include-check-XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0

# The tree: lib/ (a public header, a private one, internal/ shared by its parts, the part
# lib/part/, the part lib/probe/ with a test API), other/, tests/ with two test parts and their shared support/, and a build folder
# whose bad include is never read.
make_tree() {
  local t=$1
  mkdir -p "$t"/lib/include/lib "$t"/lib/internal "$t"/lib/part "$t"/lib/probe/include/lib \
           "$t"/other \
           "$t"/tests/a "$t"/tests/b "$t"/tests/support "$t"/build
  touch "$t"/CMakeLists.txt "$t"/lib/CMakeLists.txt "$t"/lib/part/CMakeLists.txt \
        "$t"/lib/probe/CMakeLists.txt "$t"/other/CMakeLists.txt "$t"/tests/CMakeLists.txt "$t"/tests/a/CMakeLists.txt \
        "$t"/tests/b/CMakeLists.txt "$t"/build/CMakeCache.txt
  for h in lib/include/lib/api.hpp lib/probe/include/lib/probe.hpp lib/private.hpp lib/internal/shared.hpp lib/part/own.hpp \
           tests/a/harness.hpp tests/support/common.hpp; do
    echo '#pragma once' >"$t/$h"
  done
  printf '#include "../lib/private.hpp"\n' >"$t"/build/bad.cpp
}

# case EXPECT FILE INCLUDE [OPTIONS...]: EXPECT is ok or refused.
case_() {
  local expect=$1 file=$2 include=$3
  shift 3
  local t
  t=$(mktemp -d "$work/tree-XXXXXX")
  make_tree "$t"
  local line=3
  [ -f "$t/$file" ] && line=$(($(wc -l <"$t/$file") + 3))
  printf '// a case\n\n%s\n' "$include" >>"$t/$file"
  local out rc=0
  out=$("$check" --root "$t" --tests tests "$@" 2>&1) || rc=$?
  if [ "$expect" = ok ] && [ $rc -ne 0 ]; then
    echo "FAIL: $file: '$include' refused: $out" >&2
    failures=$((failures + 1))
  elif [ "$expect" = refused ]; then
    if [ $rc -ne 1 ]; then
      echo "FAIL: $file: '$include' accepted (exit $rc)" >&2
      failures=$((failures + 1))
    elif ! grep -qF "$t/$file:$line: error: $include" <<<"$out"; then
      echo "FAIL: $file: '$include' refused without naming $file:$line: $out" >&2
      failures=$((failures + 1))
    elif [ "$(grep -c ': error: ' <<<"$out")" -ne 1 ]; then
      echo "FAIL: $file: '$include': more than the one refusal: $out" >&2
      failures=$((failures + 1))
    fi
  fi
}

access=(--test-access tests/a=tests/a)
probe=(--test-only lib/probe/include)
#     expect  file              include
case_ ok      other/x.cpp       '#include "lib/api.hpp"'
case_ ok      other/x.cpp       '#include <lib/api.hpp>'
case_ ok      other/x.cpp       '#include <vector>'
case_ refused other/x.cpp       '#include "../lib/private.hpp"'
case_ refused other/x.cpp       '#include <../lib/part/own.hpp>'
case_ refused other/x.cpp       '#include "lib/include/../private.hpp"'
case_ refused other/x.cpp       '#include "/tmp/private.hpp"'
case_ refused other/x.cpp       '#include "private.hpp"'
case_ refused other/x.cpp       '#include "lib/private.hpp"'
case_ refused other/x.cpp       '#include "shared.hpp"'
case_ refused lib/include/lib/api.hpp '#include "internal/shared.hpp"'
case_ ok      lib/z.cpp         '  #  include "private.hpp"'
case_ ok      lib/part/y.cpp    '#include "own.hpp"'
case_ ok      lib/part/y.cpp    '#include "shared.hpp"'
case_ refused lib/z.cpp         '#include "part/own.hpp"'
case_ refused lib/part/y.hpp    '#include <../internal/shared.hpp>'
case_ ok      tests/b/t.cpp     '#include "common.hpp"'
case_ ok      tests/b/t.cpp     '#include "lib/api.hpp"'
case_ refused tests/b/t.cpp     '#include "harness.hpp"'
case_ ok      tests/b/t.cpp     '#include "harness.hpp"' "${access[@]}"
case_ refused tests/b/t.cpp     '#include "tests/a/harness.hpp"' "${access[@]}"
case_ refused tests/b/t.cpp     '#include "../a/harness.hpp"' "${access[@]}"
case_ refused other/x.cpp       '#include "harness.hpp"' "${access[@]}"
case_ ok      other/x.cpp       '#include "lib/probe.hpp"'
case_ refused other/x.cpp       '#include "lib/probe.hpp"' "${probe[@]}"
case_ refused lib/include/lib/api.hpp '#include "lib/probe.hpp"' "${probe[@]}"
case_ ok      lib/probe/p.cpp   '#include "lib/probe.hpp"' "${probe[@]}"
case_ ok      tests/b/t.cpp     '#include "lib/probe.hpp"' "${probe[@]}"

# A refusal writes no stamp; an accepted tree does.
t=$(mktemp -d "$work/tree-XXXXXX")
make_tree "$t"
printf '#include "private.hpp"\n' >"$t"/other/x.cpp
if "$check" --root "$t" --stamp "$t/stamp" 2>/dev/null || [ -e "$t/stamp" ]; then
  echo "FAIL: a refused tree passed or left a stamp" >&2
  failures=$((failures + 1))
fi
printf '#include "lib/api.hpp"\n' >"$t"/other/x.cpp
if ! "$check" --root "$t" --stamp "$t/stamp" || [ ! -e "$t/stamp" ]; then
  echo "FAIL: an accepted tree failed or left no stamp" >&2
  failures=$((failures + 1))
fi

[ $failures -eq 0 ] || { echo "$failures case(s) failed" >&2; exit 1; }
echo "include check: every case as expected"
