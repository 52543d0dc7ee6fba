#!/usr/bin/env bash
# Runs a command on a private Xvfb display with a window manager (openbox) on it, so that the
# X11 display is also tested under a window manager: decorations, reparenting, activation
# through _NET_ACTIVE_WINDOW. The display number is the one Xvfb chose itself; the server and
# the window manager are checked alive before the command and ended by their process ids.
#   with_wm.sh WINDOW-MANAGER COMMAND...
# The command finds the window manager's process id in TESSRA_WM_PID.
set -u
wm=$1
shift
. "$(dirname "$0")/xvfb.sh"
wm_pid="" wm_log=""
stop() {
    stop_wm
    [ -n "$wm_log" ] && rm -f "$wm_log"
    stop_xvfb
}
trap stop EXIT
wm_alive() { [ -n "$wm_pid" ] && kill -0 "$wm_pid" 2>/dev/null; }
stop_wm() {
    [ -n "$wm_pid" ] && kill "$wm_pid" 2>/dev/null && wait "$wm_pid" 2>/dev/null
    wm_pid=""
}
# A private display with the window manager on it; says why not and answers 1 when either did
# not come up.
start_display() {
    start_xvfb 1280x1024x24 || return 1
    [ -n "$wm_log" ] || wm_log=$(mktemp "${TMPDIR:-/tmp}/tessra-wm.XXXXXX")
    "$wm" >"$wm_log" 2>&1 &
    wm_pid=$!
    for _ in $(seq 200); do
        wm_alive && xvfb_alive || break
        xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && break
        sleep 0.05
    done
    if ! xvfb_alive; then
        echo "Xvfb on $DISPLAY ended: $(tail -5 "$xvfb_log")"
        return 1
    fi
    if ! wm_alive || ! xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"; then
        echo "$wm did not start on $DISPLAY ($(wm_alive && echo running || echo ended)): $(tail -5 "$wm_log")"
        return 1
    fi
}
# Other X servers on the machine (of other file-system namespaces, whose lock files this one
# cannot see) may answer the number Xvfb chose through the abstract socket of the same name;
# a window manager that cannot connect is tried on a fresh display, three times at most.
for attempt in 1 2 3; do
    start_display && break
    stop_wm
    stop_xvfb
    [ "$attempt" = 3 ] && exit 1
    echo "trying a fresh display"
done
echo "display $DISPLAY with $wm"
# The command may need to know which process is the window manager.
export TESSRA_WM_PID=$wm_pid
"$@"
status=$?
wm_alive || { echo "$wm ended during the test: $(tail -5 "$wm_log")"; [ $status -eq 0 ] && status=1; }
exit $status
