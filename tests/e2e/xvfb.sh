# Starts a private Xvfb on a display number the server chooses itself (-displayfd), so that
# two runs at the same moment never take the same number. Sourced, not run.
#   start_xvfb WIDTHxHEIGHTxDEPTH  -> sets xvfb_pid and exports DISPLAY and TESSRA_XVFB_PID
#                                     (the server's process, for checks that it is gone);
#                                     1 when it failed
#   xvfb_alive                     -> 0 while that server still runs
# Its messages stay in xvfb_log, for a failure message; stop_xvfb ends it and removes both.
xvfb_pid=""
xvfb_log=""
xvfb_folder=""
start_xvfb() {
    local screen=${1:-1280x1024x24} folder number i
    folder=$(mktemp -d "${TMPDIR:-/tmp}/tessra-xvfb.XXXXXX") || return 1
    xvfb_folder=$folder
    xvfb_log="$folder/xvfb.log"
    # -noreset: by default the server resets when its last client goes, and a client that
    # connects during the reset (the next test's first program) is dropped before it is
    # accepted, so its XOpenDisplay fails.
    Xvfb -displayfd 3 -screen 0 "$screen" -nolisten tcp -noreset 3>"$folder/display" \
        >"$xvfb_log" 2>&1 &
    xvfb_pid=$!
    # The server writes its number and a line feed once it accepts connections.
    for i in $(seq 200); do
        if [ "$(wc -l <"$folder/display")" -ge 1 ] &&
            grep -q '^[0-9][0-9]*$' "$folder/display"; then
            number=$(head -1 "$folder/display")
            break
        fi
        xvfb_alive || break
        sleep 0.05
    done
    if [ -z "${number:-}" ] || ! xvfb_alive; then
        echo "could not start Xvfb: $(tail -5 "$xvfb_log" 2>/dev/null)" >&2
        stop_xvfb
        return 1
    fi
    export DISPLAY=":$number"
    export TESSRA_XVFB_PID=$xvfb_pid
}
xvfb_alive() {
    [ -n "$xvfb_pid" ] && kill -0 "$xvfb_pid" 2>/dev/null
}
stop_xvfb() {
    if [ -n "$xvfb_pid" ]; then
        kill "$xvfb_pid" 2>/dev/null
        wait "$xvfb_pid" 2>/dev/null
    fi
    xvfb_pid=""
    [ -n "$xvfb_folder" ] && rm -rf "$xvfb_folder"
    xvfb_folder=""
    return 0
}
