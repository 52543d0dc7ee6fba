#!/usr/bin/env bash
# Runs a command on a private Xvfb display with a window manager (openbox) on it, so that the
# X11 display is also tested under a window manager: decorations, reparenting, activation
# through _NET_ACTIVE_WINDOW. The server and the window manager are ended by their process ids.
#   with_wm.sh WINDOW-MANAGER COMMAND...
set -u
wm=$1
shift
xvfb_pid="" wm_pid=""
stop() {
    [ -n "$wm_pid" ] && kill "$wm_pid" 2>/dev/null
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
    wait 2>/dev/null
}
trap stop EXIT
for n in $(seq 160 220); do
    [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] && continue
    Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
    xvfb_pid=$!
    for _ in $(seq 50); do
        xdpyinfo -display ":$n" >/dev/null 2>&1 && break
        sleep 0.1
    done
    if xdpyinfo -display ":$n" >/dev/null 2>&1; then
        export DISPLAY=":$n"
        break
    fi
    kill "$xvfb_pid" 2>/dev/null
    xvfb_pid=""
done
[ -n "$xvfb_pid" ] || { echo "could not start Xvfb"; exit 1; }
"$wm" >/dev/null 2>&1 &
wm_pid=$!
for _ in $(seq 100); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && break
    sleep 0.05
done
xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id" || { echo "$wm did not start"; exit 1; }
echo "display $DISPLAY with $wm"
"$@"
