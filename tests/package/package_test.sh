#!/usr/bin/env bash
# Installs the build into a temporary prefix and builds the consumer project (consumer/)
# against it with find_package(Tessra) alone, then runs it on the installed plug-in. Checks that
# the installed headers hold no test API and that CLASSKIT's options reach the consumer.
# Arguments: the build folder, the consumer's source folder, the C++ compiler.
set -euo pipefail
build=$1
consumer=$2
compiler=$3
work=$(mktemp -d /tmp/tessra-package-XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
[ -f "$prefix/include/tessra/plugin.hpp" ] || fail "tessra/plugin.hpp is not installed"
[ -f "$prefix/include/classkit/object.hpp" ] || fail "classkit/object.hpp is not installed"
[ ! -e "$prefix/include/platform/headless.hpp" ] || fail "the headless display's test API is installed"
package=$(find "$prefix" -name TessraConfig.cmake)
[ -n "$package" ] || fail "no TessraConfig.cmake under $prefix"

# Only the prefix: no package registry, no source or build tree of ours.
cmake -S "$consumer" -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER="$compiler" \
      -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
      -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log" >&2; fail "the consumer does not configure"; }
cmake --build "$work/build" --verbose >"$work/build.log" 2>&1 ||
  { cat "$work/build.log" >&2; fail "the consumer does not build"; }
compile=$(grep -- ' -c .*consumer.cpp' "$work/build.log") || fail "no compile line in the build log"
# Every include folder of the compile is the installed one.
folders=$(grep -oE -- '(-I|-isystem )[^ ]+' <<<"$compile" | sed -E 's/^(-I|-isystem )//')
[ -n "$folders" ] || fail "the consumer got no include folder: $compile"
for f in $folders; do
  [ "$f" = "$prefix/include" ] || fail "the consumer compiled against $f, not the installation"
done
if "$compiler" --version | grep -qi 'gcc\|g++\|free software foundation'; then
  grep -q -- '-flifetime-dse=1' <<<"$compile" || fail "CLASSKIT's -flifetime-dse=1 did not reach the consumer: $compile"
fi
plugin=$(find "$prefix" -path '*/tessra/planeset.so')
[ -n "$plugin" ] || fail "planeset.so is not installed"
out=$("$work/build/consumer" "$plugin") || fail "the consumer failed: $out"
echo "$out"
grep -q '^consumer: simple Mandelbrot, line 0 0 ' <<<"$out" || fail "unexpected output: $out"
echo "package: the consumer builds and runs against the installed Tessra"
