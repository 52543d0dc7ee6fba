#!/usr/bin/env bash
# End-to-end test of the viewer `client` on a real X display, driven with xdotool as a user
# would. Every picture on the screen is compared pixel for pixel, through the display palette,
# with the picture refPicture computes with the real plug-ins for the parameters the user's
# actions must give.
#
#   client_e2e.sh SCENARIO CLIENT REFPICTURE WMDELETE PLUGINS.LST CALCSERVER WORKDIR
#
# Scenarios:
#   start     the first picture, then the window manager's close button ends the program
#   zoom      a drag, "Zoom - New Window", closing that window; a turned drag, "Zoom - Old
#             Window"
#   settings  new coordinates and iterations typed into "Settings"; an invalid number and
#             Cancel; the other plug-in chosen in the list
#   remote    the picture computed by two clients through calcserver (CALCSERVER) on a
#             private pipe, also after a turned zoom; the server stopped with SIGTERM
#   chooser   the file chooser of Save and Open Picture by typed names
#   livezoom  Z held down (the server's key repeat on) and let go, X likewise, the middle
#             button held still: each zooms on while held, stops when let go (the picture
#             then stays put) and is one step of Back, which shows the default picture again
#   tools     the default view's colours; "Cycle Colours", a palette from the "Palette"
#             submenu and "Save Picture..." through the real file chooser, all by the pointer
# Exit code 77 (skipped) only when DISPLAY is unset.
set -u
e2e_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

scenario=$1 client=$2 refpicture=$3 wmdelete=$4 plugins=$5 calcserver=$6 work=$7

if [ -z "${DISPLAY:-}" ]; then
    echo "DISPLAY is not set: the viewer test is skipped"
    exit 77
fi

mkdir -p "$work"
cd "$work" || exit 1
rm -rf ./*.png ./*.ppm ./*.txt ./pipes.lst ./runtime ./config
# The viewer's remembered choices live here, never in the user's folder.
export XDG_CONFIG_HOME=$work/config

pid="" server_pid=""
failures=0
checks=0

# shellcheck source=e2elib.sh
source "$e2e_dir/e2elib.sh"

cleanup() {
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
        kill "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    fi
    if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
        kill "$server_pid" 2>/dev/null
        wait "$server_pid" 2>/dev/null
    fi
}
trap cleanup EXIT

dump() {
    echo "--- client errors:"
    cat err.txt 2>/dev/null
    if [ -f server.txt ]; then
        echo "--- server messages:"
        cat server.txt
    fi
}

read -r sw sh <<<"$(xdpyinfo | awk '/dimensions:/ {split($2, a, "x"); print a[1], a[2]}')"
[ -n "${sw:-}" ] || die "cannot read the screen size"

# ---- windows ---------------------------------------------------------------------------------
viewer_windows() { xdotool search --onlyvisible --name '^Tessra$' 2>/dev/null | sort; }
# Waits for a visible window titled "Tessra" that is not among the ids given.
new_viewer_window() {
    local i id
    for i in $(seq 1 200); do
        for id in $(viewer_windows); do
            case " $* " in *" $id "*) ;; *)
                echo "$id"
                return 0
                ;;
            esac
        done
        sleep 0.05
    done
    return 1
}
eventually() { # command...: succeeds within 5 seconds (a repaint may take a moment)
    local until=$((SECONDS + 5))
    until "$@"; do
        [ "$SECONDS" -lt "$until" ] || return 1
        sleep 0.1
    done
}
window_shown() { xwininfo -id "$1" 2>/dev/null | grep -q "IsViewable"; }
size_of() { geometry "$1" | cut -d' ' -f3,4; }
running() { kill -0 "$pid" 2>/dev/null; }

# Opens the pop-up menu with the right button at X Y (window coordinates, top-left origin)
# and clicks its item N (0 "Zoom - Old Window", 1 "Zoom - New Window", 2 "Settings").
# The pop-up menu's rows, top to bottom (the separator after Settings takes no row), the
# last "Colouring".
menu_rows=12
# The rows of the Palette submenu: the six built-in palettes and "Load...".
palette_rows=7
choose() { # window id, x, y, item (row from 0)
    local mx my mw mh
    xdotool mousemove --window "$1" "$2" "$3" click 3
    read -r mx my mw mh <<<"$(menu_open)" || return 1
    [ -n "${mh:-}" ] || return 1
    xdotool mousemove $((mx + mw / 2)) $((my + 3 + (mh - 6) * (2 * $4 + 1) / (2 * menu_rows))) click 1
    menu_closed
}
# A drag with button 1 from A to E, in client coordinates (bottom-left origin), as a user does
# it: press, a few moves on the way, release.
drag() { # window id, ax, ay, ex, ey
    local h
    h=$(size_of "$1" | cut -d' ' -f2)
    xdotool mousemove --window "$1" "$2" $((h - 1 - $3)) mousedown 1
    sleep 0.05
    xdotool mousemove --window "$1" $((($2 + $4) / 2)) $((h - 1 - ($3 + $5) / 2))
    sleep 0.05
    xdotool mousemove --window "$1" "$4" $((h - 1 - $5))
    sleep 0.05
    xdotool mouseup 1
    sleep 0.2
}

# ---- pictures --------------------------------------------------------------------------------
# The reference picture NAME.ppm for the screen, for the steps given (see refPicture).
reference() { # name, [--remote] [--inverted], steps...
    local name=$1
    shift
    local options=()
    while [ "${1:-}" = --remote ] || [ "${1:-}" = --inverted ]; do
        options+=("$1")
        shift
    done
    "$refpicture" "${options[@]}" "$plugins" "$sw" "$sh" "$name.ppm" "$@" >"$name.txt" ||
        die "refPicture failed for $name"
    echo "  reference $name: $(cat "$name.txt")"
}
# The bottom-left part of a reference, as large as the window: NAME-W-H.ppm.
cropped() { # reference name, width, height
    [ -f "$1-$2-$3.ppm" ] ||
        convert "$1.ppm" -gravity SouthWest -crop "${2}x${3}+0+0" +repage "$1-$2-$3.ppm"
    echo "$1-$2-$3.ppm"
}
# Pixels in which the window differs from the bottom-left part of the reference of its size.
# Screenshots are shot-NAME.ppm, apart from the references NAME.ppm.
pixel_difference() { # window id, reference name, shot name
    local w h
    read -r w h <<<"$(size_of "$1")"
    import -window "$1" "shot-$3.ppm" 2>/dev/null || { echo 999999; return; }
    compare -metric AE "shot-$3.ppm" "$(cropped "$2" "$w" "$h")" null: 2>&1 | cut -d' ' -f1
}
# Waits until the window shows the reference exactly. Gives up when the screen has not changed
# for 20 seconds (the picture is complete but different; the calculation runs at idle-time
# priority, so a busy machine may hold it for a while) or after 90 seconds.
shows() { # window id, reference name, shot name
    local d sum last="" since=$SECONDS until=$((SECONDS + 90))
    while [ "$SECONDS" -lt "$until" ]; do
        d=$(pixel_difference "$1" "$2" "$3")
        [ "$d" = 0 ] && return 0
        sum=$(md5sum <"shot-$3.ppm")
        if [ "$sum" != "$last" ]; then
            since=$SECONDS
            last=$sum
        fi
        [ $((SECONDS - since)) -ge 20 ] && break
        sleep 0.1
    done
    convert "shot-$3.ppm" "shot-$3.png"
    echo "  $d pixels differ (see $work/shot-$3.png and $2.ppm); the viewer's threads:"
    ps -L -o tid,stat,cls,rtprio,ni,pcpu,time,wchan:24 -p "$pid" | sed 's/^/    /'
    # A pointer move only wakes the viewer's message loop: WM_MOUSEMOVE outside a drag does
    # nothing, but pending paints then run.
    xdotool mousemove --window "$1" 5 5
    sleep 0.1
    xdotool mousemove --window "$1" 7 7
    sleep 0.5
    echo "  after waking the message loop: $(pixel_difference "$1" "$2" "$3-woken")" \
        "pixels differ"
    # Whether the bitmap holds the picture and only the screen missed it: a resize repaints
    # the whole window from the bitmap.
    local w h
    read -r w h <<<"$(size_of "$1")"
    xdotool windowsize "$1" $((w - 1)) "$h"
    sleep 0.3
    xdotool windowsize "$1" "$w" "$h"
    sleep 0.5
    echo "  after a repaint of the whole window: $(pixel_difference "$1" "$2" "$3-repainted")" \
        "pixels differ"
    return 1
}
# The bounding box "W H X Y" (window coordinates) of the pixels in which the window differs
# from the reference.
difference_box() { # window id, reference name, shot name
    local w h
    read -r w h <<<"$(size_of "$1")"
    import -window "$1" "shot-$3.ppm" 2>/dev/null
    compare "shot-$3.ppm" "$(cropped "$2" "$w" "$h")" -compose Src -highlight-color white \
        -lowlight-color black "shot-$3-diff.png" 2>/dev/null
    convert "shot-$3-diff.png" -format "%@" info: | tr 'x+' '  '
}

start_client() { # arguments
    "$client" "$@" >out.txt 2>err.txt &
    pid=$!
    win=$(new_viewer_window) || die "no window titled 'Tessra'"
    read -r wx wy ww wh <<<"$(geometry "$win")"
    echo "window $win at $wx,$wy size ${ww}x$wh on a ${sw}x$sh screen"
}
# The window manager's close button on the last window: the program ends with exit code 0.
close_last() { # window id
    local rc=0
    "$wmdelete" "$1"
    for _ in $(seq 1 200); do
        running || break
        sleep 0.05
    done
    if running; then
        check "WM_DELETE_WINDOW on the last window ends the program" false
        return
    fi
    wait "$pid" || rc=$?
    pid=""
    check "closing the last window ends the program with exit code 0 (got $rc)" test "$rc" = 0
    check "nothing was written to the error stream" test ! -s err.txt
}

# The window with its decorations ("X Y W H"): the content widened by the window manager's
# frame extents (none without a window manager).
frame_of() { # window id
    local l=0 r=0 t=0 b=0 x y w h
    read -r x y w h <<<"$(geometry "$1")"
    read -r l r t b <<<"$(xprop -id "$1" _NET_FRAME_EXTENTS 2>/dev/null |
        sed -n 's/.*= *\([0-9]*\), *\([0-9]*\), *\([0-9]*\), *\([0-9]*\).*/\1 \2 \3 \4/p')"
    echo $((x - ${l:-0})) $((y - ${t:-0})) $((w + ${l:-0} + ${r:-0})) $((h + ${t:-0} + ${b:-0}))
}
# The work area "X Y W H": the window manager's, else the screen.
work_area() {
    local a
    a=$(xprop -root _NET_WORKAREA 2>/dev/null | sed -n 's/.*= *\([0-9]*\), *\([0-9]*\), *\([0-9]*\), *\([0-9]*\).*/\1 \2 \3 \4/p')
    echo "${a:-0 0 $sw $sh}"
}
inside_work_area() { # "X Y W H"
    local x y w h ax ay aw ah
    read -r x y w h <<<"$1"
    read -r ax ay aw ah <<<"$(work_area)"
    [ "$x" -ge "$ax" ] && [ "$y" -ge "$ay" ] && [ $((x + w)) -le $((ax + aw)) ] &&
        [ $((y + h)) -le $((ay + ah)) ]
}

# Whether window A is stacked above window B (their top-level windows among the root's
# children, which xwininfo lists from the top down).
above() { # window a, window b
    local order ta tb
    top_of() {
        local id=$1 parent
        while :; do
            parent=$(xwininfo -children -id "$id" 2>/dev/null | awk '/Parent window id:/ {print $4}')
            [ -z "$parent" ] || [ "$parent" = "$(xwininfo -root | awk '/Window id:/ {print $4}')" ] && break
            id=$parent
        done
        printf '0x%x\n' "$id"
    }
    ta=$(top_of "$1")
    tb=$(top_of "$2")
    order=$(xwininfo -root -children | awk '/^ +0x/ {print $1}')
    local ia ib
    ia=$(grep -n -x "$ta" <<<"$order" | cut -d: -f1)
    ib=$(grep -n -x "$tb" <<<"$order" | cut -d: -f1)
    [ -n "$ia" ] && [ -n "$ib" ] && [ "$ia" -lt "$ib" ]
}

# ---- the scenarios -----------------------------------------------------------------------------
scenario_start() {
    reference default
    start_client "$plugins"
    check "the window fits on the screen" test $((wx + ww)) -le "$sw" -a $((wy + wh)) -le "$sh" \
        -a "$wx" -ge 0 -a "$wy" -ge 0
    sleep 0.5
    local frame area
    frame=$(frame_of "$win")
    area=$(work_area)
    check "the window with its title bar and borders ($frame) is inside the work area ($area)" \
        inside_work_area "$frame"
    check "the window with its frame fills the work area ($frame, $area)" \
        test "$(cut -d' ' -f3,4 <<<"$frame")" = "$(cut -d' ' -f3,4 <<<"$area")"
    check "the window shows the bottom-left part of the screen-sized picture" \
        shows "$win" default start
    [ -f shot-start.ppm ] && convert shot-start.ppm shot-start.png
    check "the picture does not change once complete" test "$(pixel_difference "$win" default again)" = 0
    close_last "$win"
}

scenario_zoom() {
    reference default
    start_client "$plugins"
    shows "$win" default start || die "the first picture is not the default one"

    # A plain drag to the right: centre A, right-hand edge middle E.
    local ax=$((ww * 2 / 5)) ay=$((wh / 2)) ex=$((ww * 2 / 5 + ww / 6)) ey=$((wh / 2))
    drag "$win" "$ax" "$ay" "$ex" "$ey"
    # The outline as drawn: corners (2A - E, A - half height) and (E, A + half height), the
    # half height ((H - 1) * length / (W - 1)) / 2, inverted on the picture.
    local len=$((2 * (ex - ax))) half
    half=$((((sh - 1) * len / (sw - 1)) / 2))
    local box="$((len + 1)) $((2 * half + 1)) $((2 * ax - ex)) $((wh - 1 - ay - half))"
    outline_is() { test "$(difference_box "$win" default "$1")" = "$box"; }
    check "the zoom outline is drawn around A with the picture's proportions ($box)" \
        eventually outline_is outline
    # Where the window differs from the picture it shows each slot's partner under inversion.
    reference inverted --inverted
    convert "$(cropped default "$ww" "$wh")" "$(cropped inverted "$ww" "$wh")" \
        shot-outline-diff.png -composite outline-expected.ppm
    check "the outline inverts every pixel it covers through the palette" \
        test "$(compare -metric AE shot-outline.ppm outline-expected.ppm null: 2>&1)" = 0
    reference zoom1 "zoom=$ax,$ay,$ex,$ey"
    choose "$win" 20 20 1 || die "the pop-up menu did not open"
    local win2
    win2=$(new_viewer_window "$win") || die "'Zoom - New Window' opened no window"
    check "'Zoom - New Window' shows the zoomed picture in a new window" shows "$win2" zoom1 zoom-new
    [ -f shot-zoom-new.ppm ] && convert shot-zoom-new.ppm shot-zoom-new.png

    "$wmdelete" "$win2"
    check "closing the new window destroys it" window_gone "$win2"
    sleep 0.3
    check "closing one of two windows leaves the program running" running
    check "the first window is still shown" window_shown "$win"
    # The new window lay over the first one: what it uncovers is painted again, outline too.
    check "the first window keeps its picture and its outline" eventually outline_is outline2

    # A turned drag (up and to the right) in the first window, shown in place.
    local bx=$((ww / 2)) by=$((wh / 2)) fx=$((ww / 2 + ww / 8)) fy=$((wh / 2 + wh / 10))
    drag "$win" "$bx" "$by" "$fx" "$fy"
    reference zoom2 "zoom=$bx,$by,$fx,$fy"
    choose "$win" 20 20 0 || die "the pop-up menu did not open"
    check "'Zoom - Old Window' after a turned drag shows the turned picture in place" \
        shows "$win" zoom2 zoom-old
    [ -f shot-zoom-old.ppm ] && convert shot-zoom-old.ppm shot-zoom-old.png
    check "'Zoom - Old Window' opened no window" test "$(viewer_windows | wc -l)" = 1
    close_last "$win"
}

# Opens "Settings" from the pop-up menu of the window; sets dlg.
open_settings() {
    choose "$win" 30 30 2 || return 1
    dlg=$(find_window "Settings") || return 1
    sleep 0.2
}
# Field centres in the dialog (2 pixels per dialog unit, origin at the dialog's bottom left,
# 143 units high).
field_at() { # x y cx cy (dialog units) -> window coordinates of the centre
    echo $((2 * $1 + $3)) $((2 * (143 - $2) - $4))
}
type_into() { # x y cx cy text
    local fx fy
    read -r fx fy <<<"$(field_at "$1" "$2" "$3" "$4")"
    xdotool mousemove --window "$dlg" "$fx" "$fy" click 1
    xdotool key ctrl+a
    xdotool type --delay 15 -- "$5"
}
press_ok() {
    local bx by
    read -r bx by <<<"$(field_at 24 16 51 14)"
    xdotool mousemove --window "$dlg" "$bx" "$by" click 1
}

scenario_settings() {
    reference default
    start_client "$plugins"
    shows "$win" default start || die "the first picture is not the default one"

    open_settings || die "'Settings' opened no dialog"
    import -window "$dlg" settings.png
    type_into 72 64 64 12 "-1.5"    # horizontal Begin (203)
    type_into 144 64 64 12 "0.5"    # horizontal End (204)
    type_into 72 48 64 12 "-0.65"   # vertical Begin (205)
    type_into 144 48 64 12 "-0.45"  # vertical End (206): a turned picture
    type_into 232 56 65 12 "400"    # maximal number of iterations (208)
    press_ok
    check "OK with valid fields closes the dialog" window_gone "$dlg"
    reference typed "dialog:xa=-1.5,xe=0.5,ya=-0.65,ye=-0.45,iterations=400"
    check "the picture follows the typed coordinates and iterations" shows "$win" typed typed

    # A border that is not a number keeps the dialog open; Cancel then changes nothing.
    open_settings || die "'Settings' opened no dialog the second time"
    type_into 231 101 65 12 "1e2x"
    press_ok
    sleep 0.5
    check "OK with an invalid border keeps the dialog open" window_shown "$dlg"

    # The pop-up menu on the viewer leaves the dialog above its owner.
    xdotool mousemove --window "$win" $((ww - 30)) $((wh - 30)) click 3
    menu_open >/dev/null || die "the pop-up menu did not open"
    xdotool key Escape
    menu_closed
    sleep 0.3
    check "the Settings dialog stays above the viewer after its pop-up menu" above "$dlg" "$win"
    local cx cy
    read -r cx cy <<<"$(field_at 80 16 51 14)"
    xdotool mousemove --window "$dlg" "$cx" "$cy" click 1
    check "Cancel closes the dialog" window_gone "$dlg"
    sleep 0.5
    check "after Cancel the picture is unchanged" shows "$win" typed cancelled

    # The other plug-in chosen in the drop-down list.
    open_settings || die "'Settings' opened no dialog the third time"
    xdotool mousemove --window "$dlg" 200 52 click 1
    # The keys belong to the list's open menu; before it is open Enter would press OK.
    menu_open >/dev/null || die "the drop-down list did not open"
    xdotool key Down Return
    sleep 0.2
    press_ok
    check "OK after choosing a plug-in closes the dialog" window_gone "$dlg"
    reference julia "dialog:xa=-1.5,xe=0.5,ya=-0.65,ye=-0.45,iterations=400" "dialog:plugin=1"
    check "the picture is computed with 'simple Julia set' from the fields' texts" \
        shows "$win" julia julia
    [ -f shot-julia.ppm ] && convert shot-julia.ppm shot-julia.png
    close_last "$win"
}

scenario_remote() {
    [ "$calcserver" != none ] || die "calcserver is not built"
    mkdir -m 700 runtime
    export XDG_RUNTIME_DIR=$work/runtime
    local pipe='\PIPE\TESSRAE2E'
    "$calcserver" --instances 2 "$pipe" "$plugins" 2>server.txt &
    server_pid=$!
    for _ in $(seq 1 100); do
        [ -S runtime/tessra/pipe/TESSRAE2E ] && break
        sleep 0.05
    done
    [ -S runtime/tessra/pipe/TESSRAE2E ] || die "the server made no pipe"
    printf '%s\n%s\n' "$pipe" "$pipe" >pipes.lst

    reference remote --remote
    reference local
    echo "  the local and the remote picture differ in" \
        "$(compare -metric AE remote.ppm local.ppm null: 2>&1) pixels"
    start_client "$plugins" pipes.lst
    check "two remote clients compute the picture with line starts by multiplication" \
        shows "$win" remote remote
    [ -f shot-remote.ppm ] && convert shot-remote.ppm shot-remote.png

    local bx=$((ww / 3)) by=$((wh / 2)) fx=$((ww / 3 + ww / 9)) fy=$((wh / 2 - wh / 12))
    drag "$win" "$bx" "$by" "$fx" "$fy"
    reference remote-zoom --remote "zoom=$bx,$by,$fx,$fy"
    choose "$win" 20 20 0 || die "the pop-up menu did not open"
    check "after a turned 'Zoom - Old Window' the new connections compute the zoomed picture" \
        shows "$win" remote-zoom remote-zoom
    close_last "$win"

    # One log line per connection, written when the server has seen it end; a slow
    # (instrumented) server may still be writing them when the viewer has gone. A client may
    # end either way: by closing, or killed by the zoom while it waited for a duplicate of a
    # last line that the other client had already delivered.
    served() { test "$(grep -c '"simple Mandelbrot", [0-9]* lines, ' server.txt)" -ge 4; }
    local until=$((SECONDS + 20))
    until served || [ "$SECONDS" -ge "$until" ]; do sleep 0.1; done
    kill -TERM "$server_pid"
    local rc=0
    wait "$server_pid" || rc=$?
    server_pid=""
    check "the server ends on SIGTERM with exit code 0 (got $rc)" test "$rc" = 0
    check "the server removed its pipe" test ! -e runtime/tessra/pipe/TESSRAE2E
    check "the server served the planeset description on new connections" served
    echo "  server: $(grep -c 'connection' server.txt) connection lines"
}

# Whether every pattern after the first argument is a line part of it.
has_all() { # text, patterns...
    local text=$1 p
    shift
    for p in "$@"; do
        grep -qF -- "$p" <<<"$text" || return 1
    done
}
# Opens the pop-up menu of $win and the Palette submenu beside it; the submenu's geometry in
# sx sy sw2 sh2 (sh2 empty when it did not open).
open_palette_submenu() {
    local mx my mw mh i
    xdotool mousemove --window "$win" 20 20 click 3
    read -r mx my mw mh <<<"$(menu_open)" || die "the pop-up menu did not open"
    xdotool mousemove $((mx + mw / 2)) $((my + 3 + (mh - 6) * 9 / (2 * menu_rows)))
    sleep 0.2
    xdotool mousemove $((mx + mw - 8)) $((my + 3 + (mh - 6) * 9 / (2 * menu_rows)))
    for i in $(seq 1 40); do
        [ "$(menu_windows | wc -l)" -ge 2 ] && break
        sleep 0.05
    done
    read -r sx sy sw2 sh2 <<<"$(menu_windows | awk -v x="$mx" '$1 != x' | tail -1)"
}
# Clicks row N (from 0) of the open Palette submenu, reached across from its parent row.
choose_palette_row() { # N
    xdotool mousemove $((sx + 10)) $((sy + sh2 / 2)) sleep 0.1 \
        mousemove $((sx + sw2 / 2)) $((sy + 3 + (sh2 - 6) * (2 * $1 + 1) / (2 * palette_rows))) click 1
    menu_closed
}

scenario_tools() {
    reference default
    start_client "$plugins"
    shows "$win" default start || die "the first picture is not the default one"
    local n
    n=$(convert shot-start.ppm -posterize 4 -unique-colors -format %w info:)
    check "the default view shows at least 12 clearly different colours ($n)" test "$n" -ge 12
    convert shot-start.ppm shot-default.png

    # "Cycle Colours": the colours move while the picture stays; chosen again, they stop.
    choose "$win" 20 20 5 || die "the pop-up menu did not open"
    sleep 0.3
    import -window "$win" shot-cycle-a.ppm
    sleep 0.3
    import -window "$win" shot-cycle-b.ppm
    check "cycling moves the colours" \
        test "$(compare -metric AE shot-cycle-a.ppm shot-cycle-b.ppm null: 2>&1)" != 0
    choose "$win" 20 20 5 || die "the pop-up menu did not open"
    sleep 0.3
    import -window "$win" shot-cycle-c.ppm
    sleep 0.3
    import -window "$win" shot-cycle-d.ppm
    check "cycling stops when chosen again" \
        test "$(compare -metric AE shot-cycle-c.ppm shot-cycle-d.ppm null: 2>&1)" = 0

    # A click on "Palette" itself opens its submenu and keeps the menu; Escape closes both.
    local pmx pmy pmw pmh
    xdotool mousemove --window "$win" 20 20 click 3
    read -r pmx pmy pmw pmh <<<"$(menu_open)" || die "the pop-up menu did not open"
    xdotool mousemove $((pmx + 20)) $((pmy + 3 + (pmh - 6) * 9 / (2 * menu_rows))) sleep 0.1 click 1
    local opened=0
    for i in $(seq 1 40); do
        [ "$(menu_windows | wc -l)" -ge 2 ] && { opened=1; break; }
        sleep 0.05
    done
    check "a click on Palette opens its submenu" test "$opened" = 1
    xdotool key Escape
    sleep 0.2
    xdotool key Escape
    menu_closed || xdotool key Escape
    menu_closed
    check "Escape closes the menus" menu_closed

    # "Palette": the submenu opens beside its row; its fourth palette (Neon).
    local sx sy sw2 sh2 i
    open_palette_submenu
    check "the Palette submenu opens" test -n "${sh2:-}"
    if [ -n "${sh2:-}" ]; then
        choose_palette_row 3
        sleep 0.5
        # compare may write large counts as 1.03e+06.
        local d
        d=$(printf '%.0f' "$(pixel_difference "$win" default neon)")
        check "another palette shows the picture in other colours ($d pixels differ)" \
            test "$d" -gt $((ww * wh / 2))
        convert shot-neon.ppm shot-neon.png
    fi

    # "Save Picture...": the real file chooser, a typed name and Enter.
    choose "$win" 20 20 6 || die "the pop-up menu did not open"
    local chooser=""
    for i in $(seq 1 100); do
        chooser=$(xdotool search --onlyvisible --name '^Save Picture$' 2>/dev/null | head -1)
        [ -n "$chooser" ] && break
        sleep 0.05
    done
    check "Save Picture shows a file chooser" test -n "$chooser"
    if [ -n "$chooser" ]; then
        sleep 0.3
        # The chooser shows the folder and "tessra.png": the name goes, the folder stays.
        xdotool key End
        for i in $(seq 1 10); do xdotool key BackSpace; done
        xdotool type --delay 30 -- "saved.png"
        sleep 0.2
        xdotool key Return
        for i in $(seq 1 100); do
            [ -s saved.png ] && break
            sleep 0.05
        done
        check "the picture is saved where the user typed" test -s saved.png
        local info
        info=$(identify -verbose saved.png 2>/dev/null)
        check "the saved file is a palette PNG of the screen's size" \
            has_all "$info" 'Type: Palette' "Geometry: ${sw}x$sh+0+0"
        check "the saved file names Tessra, the plug-in and the palette" \
            has_all "$info" 'Software: Tessra' 'Tessra-Plugin: simple Mandelbrot' \
            'Tessra-Palette: Neon'
        check "no temporary file is left" test -z "$(ls saved.png.* 2>/dev/null)"
    fi

    # "Palette", "Load...": the chooser, a colour map typed by its path; the window shows its
    # colours and the choice is kept in the private preferences folder.
    local v
    for v in $(seq 0 255); do echo "$v $((255 - v)) $(((v * 7) % 256))"; done >ramp.map
    open_palette_submenu
    chooser=""
    if [ -n "${sh2:-}" ]; then
        choose_palette_row 6
        chooser=$(find_window "Load Palette")
    fi
    check "Load... shows a file chooser" test -n "$chooser"
    if [ -n "$chooser" ]; then
        sleep 0.3
        xdotool type --delay 15 -- "$PWD/ramp.map"
        sleep 0.2
        xdotool key Return
        for i in $(seq 1 100); do
            grep -qs "^palette $PWD/ramp.map\$" "$XDG_CONFIG_HOME/tessra/preferences" && break
            sleep 0.05
        done
        check "the loaded palette is kept in the private preferences file" \
            grep -qs "^palette $PWD/ramp.map\$" "$XDG_CONFIG_HOME/tessra/preferences"
        sleep 0.5
        import -window "$win" shot-ramp.ppm 2>/dev/null
        d=$(printf '%.0f' "$(compare -metric AE shot-ramp.ppm shot-neon.ppm null: 2>&1 |
            cut -d' ' -f1)")
        check "the colour map shows the picture in its colours ($d pixels differ from Neon)" \
            test "$d" -gt $((ww * wh / 2))
    fi
    close_last "$win"
}

# The file chooser by real key events: whatever is typed lands exactly as typed, a full path, a
# path from the home folder, a bare name over the preselected one, the preselected name kept;
# Open takes a bare name; a name too long for the platform is said and loses nothing.
file_appears() { # path
    local i
    for i in $(seq 1 100); do
        [ -s "$1" ] && return 0
        sleep 0.05
    done
    return 1
}
# The keys go to the focused window: the viewer's is given the focus first (without a window
# manager nobody gives it back when another window closes).
key_to_viewer() { # key
    xdotool mousemove --window "$win" 30 30 windowfocus --sync "$win" key "$1"
}
save_typed() { # what to type (empty: nothing), then Return; the chooser's id in chooser
    key_to_viewer ctrl+s
    chooser=$(find_window "Save Picture") || return 1
    sleep 0.3
    [ -n "$1" ] && xdotool type --delay 15 -- "$1"
    sleep 0.2
    xdotool key Return
}
scenario_chooser() {
    export HOME=$work/home
    rm -rf "$work/home" "$work/sub" "$work/files"
    mkdir -p "$work/home/Pictures" "$work/sub" "$work/files"
    start_client "$plugins"
    sleep 1

    save_typed "$work/sub/full.png" || die "Ctrl+S shows no chooser"
    check "a full path typed lands there" file_appears "$work/sub/full.png"
    save_typed "~/Pictures/saved1.png" || die "Ctrl+S shows no chooser"
    check "a path from the home folder (~/) lands there" file_appears "$work/home/Pictures/saved1.png"
    save_typed "bare.png" || die "Ctrl+S shows no chooser"
    check "a bare name typed over the preselected one lands in the folder shown" \
        file_appears "$work/bare.png"
    save_typed "" || die "Ctrl+S shows no chooser"
    check "Return keeps the preselected name" file_appears "$work/tessra.png"
    save_typed "files/in folder.png" || die "Ctrl+S shows no chooser"
    check "a name with a folder and a blank lands there" file_appears "$work/files/in folder.png"
    local stray
    stray=$(find "$work" /tmp -maxdepth 1 -newer "$work/sub" -name '*.png' 2>/dev/null |
        grep -v -e "^$work/bare.png\$" -e "^$work/tessra.png\$")
    check "nothing was written under another name ($stray)" test -z "$stray"

    # Open by a bare name: a second window with the picture's view.
    local before chooser second
    before=$(viewer_windows)
    key_to_viewer ctrl+o
    chooser=$(find_window "Open Picture")
    check "Ctrl+O shows a chooser" test -n "$chooser"
    if [ -n "$chooser" ]; then
        sleep 0.3
        xdotool type --delay 15 -- "bare.png"
        sleep 0.2
        xdotool key Return
        second=$(new_viewer_window $before)
        check "Open of a bare name opens its picture in a new window" test -n "$second"
        check "no message box" test -z "$(find_window "Open Picture" 2>/dev/null)"
        [ -n "$second" ] && "$wmdelete" "$second" && window_gone "$second"
    fi

    # A name longer than the platform takes: a message, the chooser stays with the text.
    local long
    long=$work/$(printf 'x%.0s' $(seq 1 300)).png
    key_to_viewer ctrl+s
    chooser=$(find_window "Save Picture") || die "Ctrl+S shows no chooser"
    sleep 0.3
    xdotool type --delay 5 -- "$long"
    xdotool key Return
    local box=""
    for i in $(seq 1 60); do
        box=$(xdotool search --onlyvisible --name '^Save Picture$' 2>/dev/null | grep -v "^$chooser\$" | head -1)
        [ -n "$box" ] && break
        sleep 0.05
    done
    check "a name too long gives a message" test -n "$box"
    [ -n "$box" ] && xdotool key Return && window_gone "$box"
    check "the chooser stays after the message" window_shown "$chooser"
    xdotool key Escape
    check "Escape closes the chooser" window_gone "$chooser"
    check "nothing was saved under the long name" test -z "$(ls "$work" | grep xxxxxxxxxx)"

    # A failed save with a long path: the message box wraps its text inside the work area, is
    # centred on the viewer window and closes with its OK button.
    local failed
    failed=$work/no-such-folder/$(printf 'a%.0s' $(seq 1 150)).png
    save_typed "$failed" || die "Ctrl+S shows no chooser"
    # The box has the chooser's title: it is the window of that title once the chooser is gone.
    window_gone "$chooser" || die "the chooser stays after a name was typed"
    box=$(find_window "Save Picture")
    check "a failed save shows a message box" test -n "$box"
    if [ -n "$box" ]; then
        sleep 0.3
        local bx by bw bh vx vy vw vh
        read -r bx by bw bh <<<"$(frame_of "$box")"
        read -r vx vy vw vh <<<"$(geometry "$win")"
        check "the message box is on the screen ($bw x $bh)" test "${bw:-0}" -gt 100 -a "${bh:-0}" -gt 50
        check "the message box ($bx $by $bw $bh) is inside the work area ($(work_area))" \
            inside_work_area "$bx $by $bw $bh"
        check "the message box is no wider than 700 pixels ($bw)" test "$bw" -le 700
        local dx=$((bx + bw / 2 - vx - vw / 2)) dy=$((by + bh / 2 - vy - vh / 2))
        check "the message box is centred on the viewer window (off by $dx,$dy)" \
            test "${dx#-}" -le 30 -a "${dy#-}" -le 30
        import -window "$box" shot-box.png 2>/dev/null
        read -r bx by bw bh <<<"$(geometry "$box")"
        xdotool mousemove --window "$box" $((bw - 12 - 45)) $((bh - 12 - 13)) click 1
        check "its OK button closes it" window_gone "$box"
        window_shown "$box" && xdotool key Return
    fi
    check "the viewer is still there" window_shown "$win"
    close_last "$win"
}

# Two shots a moment apart, the same: the picture stands still.
still() { # window id, shot name
    import -window "$1" "shot-$2-a.ppm" 2>/dev/null
    sleep 0.6
    import -window "$1" "shot-$2-b.ppm" 2>/dev/null
    test "$(compare -metric AE "shot-$2-a.ppm" "shot-$2-b.ppm" null: 2>&1 | cut -d' ' -f1)" = 0
}
changed_from_default() { # window id, shot name
    test "$(pixel_difference "$1" default "$2")" != 0
}
scenario_livezoom() {
    reference default
    start_client "$plugins"
    shows "$win" default start || die "the first picture is not the default one"
    xset r on 2>/dev/null
    local key
    for key in z x; do
        xdotool mousemove --window "$win" $((ww / 3)) $((wh / 2)) windowfocus --sync "$win"
        xdotool keydown "$key"
        check "$key held zooms on: the picture changes while it is held" \
            eventually changed_from_default "$win" "held-$key"
        xdotool keyup "$key"
        sleep 0.3
        check "$key let go: the zoom stops and its run ends, the picture stands still" \
            eventually still "$win" "stopped-$key"
        key_to_viewer BackSpace
        check "Back after $key shows the default picture again" shows "$win" default "back-$key"
    done
    xdotool mousemove --window "$win" $((ww / 2)) $((wh / 2)) mousedown 2
    check "the middle button held still zooms on" \
        eventually changed_from_default "$win" held-middle
    xdotool mouseup 2
    sleep 0.3
    check "letting the middle button go stops the zoom" eventually still "$win" stopped-middle
    key_to_viewer BackSpace
    check "Back after the middle button shows the default picture again" \
        shows "$win" default back-middle
    close_last "$win"
}

case "$scenario" in
start) scenario_start ;;
livezoom) scenario_livezoom ;;
chooser) scenario_chooser ;;
tools) scenario_tools ;;
zoom) scenario_zoom ;;
settings) scenario_settings ;;
remote) scenario_remote ;;
*) die "unknown scenario $scenario" ;;
esac

echo "$((checks - failures)) passed, $failures failed"
[ "$failures" = 0 ] || dump
[ "$failures" = 0 ]
