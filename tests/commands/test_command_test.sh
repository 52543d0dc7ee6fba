#!/usr/bin/env bash
# The test command (test.sh) on a copy of itself with stand-ins for cmake, ctest, the package
# check and the fuzzing run: whatever fails where, every build runs, the closing line is
# printed with the right counts, and the exit code is non-zero exactly when something failed.
# Its Xvfb is a real one on a number it chose; it must be gone afterwards.
# Argument: the source folder.
set -uo pipefail
source=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/tessra-testcmd.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

mkdir -p "$work/tree/tools" "$work/tree/tests/server" "$work/tree/tests/picture" "$work/tree/tests/e2e" \
  "$work/fake"
cp "$source/test.sh" "$work/tree/"
cp "$source/tests/e2e/xvfb.sh" "$work/tree/tests/e2e/"
echo 'exit 0' >"$work/tree/tools/deps.sh"
echo 'echo "fuzz ran"; exit ${FAKE_FUZZ_STATUS:-0}' >"$work/tree/tests/server/fuzz.sh"
# The picture reader's fuzzing run passes (one more passed step in every row below).
echo 'echo "picture fuzz ran"' >"$work/tree/tests/picture/fuzz.sh"
# cmake: configuring always works; building fails for the folder named in FAKE_BUILD_FAILS.
cat >"$work/fake/cmake" <<'END'
#!/usr/bin/env bash
if [ "$1" = --build ]; then
    mkdir -p "$2"
    echo "built $2"
    [ "$2" = "${FAKE_BUILD_FAILS:-}" ] && exit 2
    exit 0
fi
exit 0
END
# ctest: 10 tests a folder; FAKE_CTEST_FAILS names the folder where 2 fail; it records which
# display the tests saw.
cat >"$work/fake/ctest" <<'END'
#!/usr/bin/env bash
dir=$2
echo "$dir $DISPLAY ${TESSRA_XVFB_PID:-}" >>"$FAKE_RECORD"
xdpyinfo >/dev/null 2>&1 || echo "$dir no display" >>"$FAKE_RECORD"
if [ "$dir" = "${FAKE_CTEST_FAILS:-}" ]; then
    echo "80% tests passed, 2 tests failed out of 10"
    exit 8
fi
echo "100% tests passed, 0 tests failed out of 10"
END
chmod +x "$work/fake/cmake" "$work/fake/ctest"

# Case: what fails, then the expected closing line and exit status (0 or non-zero).
cases=(
    "nothing||||all builds: 32 passed, 0 failed|0"
    "a test of the first build|build|||all builds: 30 passed, 2 failed|1"
    "a test under ThreadSanitizer|build-tsan|||all builds: 30 passed, 2 failed|1"
    "the first build does not compile||build||all builds: 22 passed, 1 failed|1"
    "the fuzzing run||build-asan|3|all builds: 21 passed, 2 failed|1"
)
for entry in "${cases[@]}"; do
    IFS='|' read -r what ctest_fails build_fails fuzz_status closing expect_status <<<"$entry"
    record=$work/record
    : >"$record"
    out=$(cd "$work/tree" && PATH="$work/fake:$PATH" FAKE_RECORD=$record \
        FAKE_CTEST_FAILS=$ctest_fails FAKE_BUILD_FAILS=$build_fails \
        FAKE_FUZZ_STATUS=${fuzz_status:-0} bash test.sh 2>&1)
    status=$?
    last=$(tail -1 <<<"$out")
    [ "$last" = "$closing" ] || fail "$what: closing line '$last', expected '$closing'"
    if [ "$expect_status" -eq 0 ]; then
        [ "$status" -eq 0 ] || fail "$what: exit code $status, expected 0"
    else
        [ "$status" -ne 0 ] || fail "$what: exit code 0, expected a failure"
    fi
    for dir in build build-asan build-tsan; do
        grep -q "^built $dir\$" <<<"$out" || fail "$what: $dir was not built"
        [ "$dir" = "$build_fails" ] && continue
        grep -q "^$dir :[0-9]" "$record" || fail "$what: the tests of $dir did not run on a display"
    done
    grep -q "no display" "$record" && fail "$what: a test run found no X server on its DISPLAY"
    grep -q "^fuzz ran\$" <<<"$out" || fail "$what: the fuzzing did not run"
    # The server the run started is gone (another may take its display number since: look at
    # the process).
    xvfb=$(awk 'NR == 1 {print $3}' "$record")
    [ -n "$xvfb" ] || fail "$what: the tests were not told their Xvfb"
    if [ -n "$xvfb" ] && kill -0 "$xvfb" 2>/dev/null; then
        fail "$what: the Xvfb ($xvfb) still runs"
    fi
    echo "done: $what"
done
[ "$failures" -eq 0 ] || exit 1
echo "all cases passed"
