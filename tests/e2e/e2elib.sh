# Helpers shared by the end-to-end scripts: checks that count their failures (the script
# defines dump, which die calls), finding windows, their geometry, and the pop-up menus that
# are open. Sourced, not run.

die() {
    echo "FAIL: $*"
    dump
    exit 1
}
check() { # description, then a command that must succeed
    local what=$1
    shift
    checks=$((checks + 1))
    if "$@"; then
        echo "ok: $what"
    else
        echo "FAIL: $what"
        failures=$((failures + 1))
    fi
}

find_window() { # exact title
    local i id
    for i in $(seq 1 100); do
        id=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -1)
        [ -n "$id" ] && { echo "$id"; return 0; }
        sleep 0.05
    done
    return 1
}
window_gone() { # window id
    local i
    for i in $(seq 1 60); do
        xwininfo -id "$1" 2>/dev/null | grep -q "IsViewable" || return 0
        sleep 0.05
    done
    return 1
}
geometry() { # window id -> "X Y W H" of its content on the screen
    xwininfo -id "$1" | awk '/Absolute upper-left X/ {x=$4} /Absolute upper-left Y/ {y=$4}
        /^ *Width:/ {w=$2} /^ *Height:/ {h=$2} END {print x, y, w, h}'
}
# Open pop-up menus: mapped override-redirect windows larger than a window manager's 1x1
# check window; one "X Y W H" per line.
menu_windows() {
    local id g
    for id in $(xwininfo -root -children | awk '/^ +0x/ {print $1}'); do
        xwininfo -id "$id" 2>/dev/null | grep -q "Override Redirect State: yes" || continue
        xwininfo -id "$id" | grep -q "IsViewable" || continue
        g=$(geometry "$id")
        set -- $g
        [ "$3" -gt 2 ] && [ "$4" -gt 2 ] && echo "$g"
    done
}
menu_open() {
    local i g
    for i in $(seq 1 40); do
        g=$(menu_windows | tail -1)
        [ -n "$g" ] && { echo "$g"; return 0; }
        sleep 0.05
    done
    return 1
}
menu_closed() {
    local i
    for i in $(seq 1 40); do
        [ -z "$(menu_windows)" ] && return 0
        sleep 0.05
    done
    return 1
}
