#!/usr/bin/env bash
# tests/e2e/with_wm.sh: runs at the same moment get displays of their own, a window manager
# that does not start or that ends during the command fails the run with its own output, and
# the server and the window manager are gone afterwards.
# Arguments: with_wm.sh, the window manager (openbox).
set -uo pipefail
withwm=$1
wm=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/tessra-withwm.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Four at once: each reports its display and that the window manager is there.
for i in 1 2 3 4; do
    bash "$withwm" "$wm" sh -c 'echo "$DISPLAY" > "$1"; echo "$TESSRA_XVFB_PID" > "$1.pid";
                               xprop -root _NET_SUPPORTING_WM_CHECK' \
        sh "$work/display$i" >"$work/out$i" 2>&1 &
done
wait
for i in 1 2 3 4; do
    grep -q "window id" "$work/out$i" || fail "run $i saw no window manager: $(cat "$work/out$i")"
done
displays=$(cat "$work"/display? | sort -u | wc -l)
[ "$displays" -eq 4 ] || fail "four runs at once shared displays: $(cat "$work"/display?)"
# Each run's own server is gone (a later run may take its display number: look at the process).
for i in 1 2 3 4; do
    p=$(cat "$work/display$i.pid" 2>/dev/null)
    [ -n "$p" ] || fail "run $i did not name its Xvfb"
    [ -n "$p" ] && kill -0 "$p" 2>/dev/null && fail "the Xvfb of run $i ($p) still runs"
done

# A window manager that says something and ends at once.
cat >"$work/badwm" <<'END'
#!/bin/sh
echo "badwm: no screen for me" >&2
exit 3
END
chmod +x "$work/badwm"
out=$(bash "$withwm" "$work/badwm" true 2>&1)
status=$?
[ "$status" -ne 0 ] || fail "a window manager that ended at once gave exit code 0"
grep -q "did not start" <<<"$out" && grep -q "badwm: no screen for me" <<<"$out" ||
    fail "the failure does not say that it did not start, with its output: $out"

# The window manager ends while the command runs: the run fails even when the command passes.
out=$(bash "$withwm" "$wm" sh -c 'kill "$TESSRA_WM_PID"; sleep 0.5; exit 0' 2>&1)
status=$?
[ "$status" -ne 0 ] || fail "a window manager that ended during the command gave exit code 0: $out"
grep -q "ended during the test" <<<"$out" || fail "no message that the window manager ended: $out"

[ "$failures" -eq 0 ] || exit 1
echo "all cases passed"
