#!/usr/bin/env bash
# End-to-end test of the X11 display with the small platform program displayApp, driven with
# xdotool as a user would and checked through its event log and screenshots.
#
#   display_e2e.sh session APP WMDELETE WORKDIR   the whole scenario on $DISPLAY
#   display_e2e.sh nodisplay APP WORKDIR          the program without an X display
#
# Exit code 77 (skipped) only when DISPLAY is unset for the session.
set -u
e2e_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

mode=$1
shift

if [ "$mode" = nodisplay ]; then
    app=$1 work=$2
    mkdir -p "$work"
    for display in ":999" ""; do
        rc=0
        if [ -n "$display" ]; then
            DISPLAY=$display timeout 10 "$app" >"$work/out.txt" 2>"$work/err.txt" || rc=$?
        else
            env -u DISPLAY timeout 10 "$app" >"$work/out.txt" 2>"$work/err.txt" || rc=$?
        fi
        if [ "$rc" = 0 ] || [ "$rc" = 124 ]; then
            echo "FAIL: without a display ('$display') the program exited with $rc"
            exit 1
        fi
        if ! grep -q "cannot open display" "$work/err.txt" ||
            ! grep -qF "\"$display\"" "$work/err.txt"; then
            echo "FAIL: without a display ('$display') the program wrote:"
            cat "$work/err.txt"
            exit 1
        fi
        echo "no display '$display': exit code $rc, $(cat "$work/err.txt")"
    done
    echo "1 passed, 0 failed"
    exit 0
fi

if [ -z "${DISPLAY:-}" ]; then
    echo "DISPLAY is not set: the X11 display test is skipped"
    exit 77
fi

app=$1 wmdelete=$2 work=$3
mkdir -p "$work"
cd "$work" || exit 1
rm -f ./*.png ./*.ppm log.txt err.txt

"$app" expected.ppm >log.txt 2>err.txt &
pid=$!
failures=0
checks=0

# shellcheck source=e2elib.sh
source "$e2e_dir/e2elib.sh"

cleanup() {
    if kill -0 "$pid" 2>/dev/null; then
        kill "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    fi
}
trap cleanup EXIT

dump() {
    echo "--- program output:"
    cat log.txt
    echo "--- program errors:"
    cat err.txt
}

# Waits until the program's log has a line matching the pattern (extended regex).
wait_log() { # pattern [seconds]
    local i
    for i in $(seq 1 $((${2:-10} * 20))); do
        grep -Eq -- "$1" log.txt && return 0
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.05
    done
    grep -Eq -- "$1" log.txt
}
wait_log_since() { # N pattern [seconds]
    local i
    for i in $(seq 1 $((${3:-10} * 20))); do
        since_has "$1" "$2" && return 0
        sleep 0.05
    done
    return 1
}
log_has() { grep -Eq -- "$1" log.txt; }
log_lacks() { ! grep -Eq -- "$1" log.txt; }
lines_now() { wc -l <log.txt; }
# The log after line N.
log_since() { tail -n +"$(($1 + 1))" log.txt; }
since_has() { log_since "$1" | grep -Eq -- "$2"; }
since_lacks() { ! log_since "$1" | grep -Eq -- "$2"; }


# Number of pixels in which the window differs from the bitmap's bottom-left part.
pixel_difference() { # window id, output name
    local g w h
    g=$(geometry "$1")
    w=$(echo "$g" | cut -d' ' -f3)
    h=$(echo "$g" | cut -d' ' -f4)
    import -window "$1" "$2.png" 2>/dev/null || { echo 999999; return; }
    convert expected.ppm -gravity SouthWest -crop "${w}x${h}+0+0" +repage "$2-expected.png"
    compare -metric AE "$2.png" "$2-expected.png" null: 2>&1 | cut -d' ' -f1
}
shows_bitmap() { # window id, output name: waits until the window shows the bitmap exactly
    local i d
    for i in $(seq 1 40); do
        d=$(pixel_difference "$1" "$2")
        [ "$d" = 0 ] && return 0
        sleep 0.1
    done
    echo "  $d pixels differ (see $work/$2.png and $2-expected.png)"
    return 1
}

# ---- start: a window, painted line by line by a worker ----------------------------------------
wait_log '^ready ' || die "the program did not start"
win=$(find_window "Tessra e2e") || die "no window titled 'Tessra e2e'"
read -r wx wy ww wh <<<"$(geometry "$win")"
read -r sw sh <<<"$(xdpyinfo | awk '/dimensions:/ {split($2, a, "x"); print a[1], a[2]}')"
echo "window $win at $wx,$wy size ${ww}x$wh on a ${sw}x$sh screen"
check "the window fits on the screen" test $((wx + ww)) -le "$sw" -a $((wy + wh)) -le "$sh" \
    -a "$wx" -ge 0 -a "$wy" -ge 0
check "the core knows the window's size" log_has "^ready $ww $wh\$"
wait_log '^painted$' 20 || die "the worker did not finish"
check "every line the worker painted is on the screen, through the palette, bottom-left origin" \
    shows_bitmap "$win" start

# ---- button 1: press, drag (also out of the window), release ---------------------------------
# The first window fills the work area; the drag needs room outside it on every side.
xdotool windowsize "$win" $((sw * 3 / 4)) $((sh * 3 / 4))
xdotool windowmove "$win" $((sw / 8)) $((sh / 8))
for _ in $(seq 50); do
    read -r wx wy ww wh <<<"$(geometry "$win")"
    [ "$ww" -eq $((sw * 3 / 4)) ] && [ "$wx" -ge 1 ] && break
    sleep 0.1
done
sleep 0.3
n=$(lines_now)
xdotool mousemove --window "$win" 100 100 mousedown 1
sleep 0.1
xdotool mousemove --window "$win" 150 120
sleep 0.1
xdotool mousemove --window "$win" $((ww + 40)) $((wh + 30))
sleep 0.1
xdotool mousemove 2 2
sleep 0.1
xdotool mouseup 1
wait_log "^up " 5
check "button 1 down in client coordinates (bottom-left origin)" since_has "$n" "^down 100 $((wh - 1 - 100))\$"
check "moves while button 1 is held" since_has "$n" "^move 150 $((wh - 1 - 120))\$"
check "moves outside the window (right, below) keep coming" \
    since_has "$n" "^move $((ww + 40)) $((wh - 1 - wh - 30))\$"
check "moves outside the window (left, above) keep coming" \
    since_has "$n" "^move $((2 - wx)) $((wh - 1 - (2 - wy)))\$"
check "the release outside the window arrives" since_has "$n" "^up $((2 - wx)) $((wh - 1 - (2 - wy)))\$"
check "the click gave the window the focus" wait_log "^focus 1\$" 3

# ---- keys: Escape is a key like any other, never a close ------------------------------------
n=$(lines_now)
xdotool mousemove --window "$win" 200 200 key Escape
xdotool key a
wait_log "^char 97 " 3
check "Escape reaches the window as a key" since_has "$n" "^char 27 "
check "Escape does not close the window" since_lacks "$n" "^close"

# ---- the pop-up menu: at the pointer, disabled item greyed and not choosable ---------------
n=$(lines_now)
xdotool mousemove --window "$win" 50 60 click 3
check "button 2 reaches the window" wait_log "^menu 50 $((wh - 1 - 60))\$" 3
read -r mx my mw mh <<<"$(menu_open)"
check "the menu opens at the pointer" test "${mx:-0}" -ge $((wx + 40)) -a "${mx:-0}" -le $((wx + 60)) \
    -a "${my:-0}" -ge $((wy + 50)) -a "${my:-0}" -le $((wy + 70))
import -window root menu.png
item_y() { echo $((my + 3 + (mh - 6) * (2 * $1 + 1) / 6)); } # centre of item 0, 1 or 2
xdotool mousemove $((mx + mw / 2)) "$(item_y 1)" click 1
sleep 0.3
check "clicking the disabled item chooses nothing" since_lacks "$n" "^command"
xdotool key Escape
check "Escape dismisses the menu" menu_closed
check "a dismissed menu sends no command" since_lacks "$n" "^command"

n=$(lines_now)
xdotool mousemove --window "$win" 50 60 click 3
read -r mx my mw mh <<<"$(menu_open)"
xdotool mousemove $((mx + mw / 2)) "$(item_y 0)" click 3
check "an item chosen with button 2 arrives as its command" wait_log "^command 103\$" 3
check "the menu closed after the choice" menu_closed

# ---- the dialog from the menu, with the keyboard -------------------------------------------
open_dialog() {
    local before
    before=$(lines_now)
    xdotool mousemove --window "$win" 50 60 click 3
    menu_open >/dev/null || return 1
    # Down goes to the first enabled item, Down again skips the disabled one.
    xdotool key Down Down Return
    wait_log "^command 101\$" 3 || return 1
    since_has "$before" "^command 101\$" || return 1
    dlg=$(find_window "Settings") || return 1
    sleep 0.2
}
n=$(lines_now)
open_dialog || die "the keyboard did not open the dialog through the menu"
check "the keyboard chose 'Settings', skipping the disabled item" since_lacks "$n" "^command 102"
read -r dx dy dw dh <<<"$(geometry "$dlg")"
check "the dialog has the template's size in dialog units" test "$dw" = 460 -a "$dh" = 200
import -window root dialog.png
n=$(lines_now)
xdotool key Return
check "Enter answers the default button; the field shows the core's text" \
    wait_log "^ok -2.000000e\+00 0\$" 3
check "OK destroyed the dialog" window_gone "$dlg"
check "the focus went back to the window" wait_log_since "$n" "^focus 1\$" 3

# Typing into the field, choosing in the drop-down list, pressing OK with the mouse.
open_dialog || die "the dialog did not open again"
n=$(lines_now)
xdotool mousemove --window "$dlg" 280 108 click 1
xdotool key ctrl+a
xdotool type --delay 20 -- "1.5e2"
xdotool mousemove --window "$dlg" 200 52 click 1
sleep 0.3
xdotool key Down Return
sleep 0.2
xdotool mousemove --window "$dlg" 83 166 click 1
check "typed text and the chosen item come back through OK" wait_log "^ok 1.5e2 1\$" 3

# Tab order: OK, Cancel, the list, the field.
open_dialog || die "the dialog did not open a third time"
xdotool key Tab space
check "Tab moves from OK to Cancel" wait_log "^cancel\$" 3
check "Cancel destroyed the dialog" window_gone "$dlg"
open_dialog || die "the dialog did not open a fourth time"
n=$(lines_now)
xdotool key Tab Tab Tab
xdotool type --delay 20 -- "42"
xdotool key Return
check "three Tabs reach the entry field" wait_log "^ok 42 0\$" 3

# Escape is Cancel (the core's default dialog procedure), and so is the window manager's close
# button.
open_dialog || die "the dialog did not open a fifth time"
n=$(lines_now)
xdotool key Escape
check "Escape cancels the dialog" wait_log_since "$n" "^cancel\$" 3
check "Escape destroyed the dialog" window_gone "$dlg"
check "the focus went back to the window after Escape" wait_log_since "$n" "^focus 1\$" 3
open_dialog || die "the dialog did not open a sixth time"
n=$(lines_now)
"$wmdelete" "$dlg"
check "the close button of the dialog is Cancel" wait_log "^cancel\$" 3
check "the dialog window is gone" window_gone "$dlg"

# ---- resizing and exposure repaint from the bitmap -------------------------------------------
xdotool windowsize "$win" 500 400
sleep 0.3
check "after shrinking, the window shows the bitmap's bottom-left part" shows_bitmap "$win" small
xdotool windowsize "$win" $((sw - wx - 20)) $((sh - wy - 20))
sleep 0.3
check "after enlarging, the new area is painted from the bitmap" shows_bitmap "$win" large
read -r wx wy ww wh <<<"$(geometry "$win")"

# ---- the menu is kept on the screen wherever it opens -----------------------------------------
# The window is made as large as the screen, so that it reaches the screen's corners as far as
# the window manager lets it; the menu opens at the four corners and along the bottom edge, and
# all of it must lie on the screen.
xdotool windowmove "$win" 0 0
xdotool windowsize "$win" "$sw" "$sh"
sleep 0.3
read -r wx wy ww wh <<<"$(geometry "$win")"
clamp() { # value low high
    if [ "$1" -lt "$2" ]; then echo "$2"; elif [ "$1" -gt "$3" ]; then echo "$3"; else echo "$1"; fi
}
xl=$(clamp 0 "$wx" $((wx + ww - 1)))
xr=$(clamp $((sw - 1)) "$wx" $((wx + ww - 1)))
yt=$(clamp 0 "$wy" $((wy + wh - 1)))
yb=$(clamp $((sh - 1)) "$wy" $((wy + wh - 1)))
for point in "$xl $yt" "$xr $yt" "$xl $yb" "$xr $yb" "$((sw / 2)) $yb" "$((sw / 2)) $((yb - 20))" \
    "$((sw / 2)) $((yb - 50))"; do
    read -r px py <<<"$point"
    xdotool mousemove "$px" "$py" click 3
    read -r mx my mw mh <<<"$(menu_open)"
    check "a menu opened at ($px, $py) of the screen lies on it (${mw:-?}x${mh:-?} at $mx,$my)" \
        test "${mw:-0}" -gt 0 -a "${mx:--1}" -ge 0 -a "${my:--1}" -ge 0 -a \
        $((mx + mw)) -le "$sw" -a $((my + mh)) -le "$sh"
    xdotool key Escape
    menu_closed
done

# ---- the window manager's close button ends the program ---------------------------------------
"$wmdelete" "$win"
rc=0
for _ in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
done
if kill -0 "$pid" 2>/dev/null; then
    check "WM_DELETE_WINDOW ends the program" false
else
    wait "$pid" || rc=$?
    check "WM_DELETE_WINDOW reaches the window as WM_CLOSE" log_has "^close\$"
    check "the program ended with exit code 0" test "$rc" = 0
fi
check "nothing was written to the error stream" test ! -s err.txt

echo "$((checks - failures)) passed, $failures failed"
[ "$failures" = 0 ] || dump
[ "$failures" = 0 ]
