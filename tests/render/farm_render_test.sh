#!/usr/bin/env bash
# farm-render end to end with GNU parallel on this machine: the joined picture is the one-machine
# file; a job killed mid-part is run again; a runner stopped mid-way and resumed with
# --resume-failed computes only the parts it had not finished; a zoom video's key pictures in
# parts.
#   farm_render_test.sh FARM-RENDER TESSRA-RENDER SLOW-LINES-MODULE
set -euo pipefail
farm=$1
render=$2
slow=$3
tmp=$(mktemp -d /tmp/tessra-farm-test-XXXXXX)
runner=""
cleanup() {
    if [ -n "$runner" ]; then kill -KILL -- "-$runner" 2>/dev/null || true; fi
    rm -rf "$tmp"
}
trap cleanup EXIT
cd "$tmp"
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
# Waits up to 60 s for a command to succeed.
waitFor() {
    for _ in $(seq 1 600); do
        if eval "$1"; then return 0; fi
        sleep 0.1
    done
    fail "timed out waiting for: $1"
}

# A plug-in whose lines take 10 ms each, so that a part is still computing when it is killed.
echo "$slow" > slow.lst
view=(--plugins slow.lst --size 64x160 --threads 2)
"$render" --quiet --plugins slow.lst --size 64x160 --threads 8 one.png

# The renderer as the jobs run it: each start logged ("PART"), and with KILL_STRIP set, the
# first run of that part killed once the renderer has begun writing it.
cat > wrapper <<'EOF'
#!/usr/bin/env bash
part=""
prev=""
for a in "$@"; do
    [ "$prev" = "--part" ] && part=${a%%/*}
    prev=$a
done
out=${!#}
[ -z "$part" ] || echo "$part" >> "$START_LOG"
if [ -n "${KILL_STRIP:-}" ] && [ "$part" = "$KILL_STRIP" ] && [ ! -e "$START_LOG.killed" ]; then
    touch "$START_LOG.killed"
    "$REAL_RENDER" "$@" &
    pid=$!
    dir=$(dirname "$out")
    base=$(basename "$out")
    for _ in $(seq 1 600); do
        ls -a "$dir" | grep -q "^\.$base\." && break
        sleep 0.05
    done
    kill -KILL "$pid"
    wait "$pid" || true
    exit 137
fi
exec "$REAL_RENDER" "$@"
EOF
chmod +x wrapper
export REAL_RENDER="$render"

# 1. Straight through, over GNU parallel's ssh login ":" (this machine): four strips, two at once.
echo ":" > machines
START_LOG=$tmp/log1 "$farm" --strips 4 --jobs 2 --sshloginfile machines --render ./wrapper \
    -- "${view[@]}" a.png
cmp one.png a.png || fail "the joined picture is not the one-machine file"
[ "$(sort log1 | tr '\n' ' ')" = "1 2 3 4 " ] || fail "parts run: $(cat log1)"
[ ! -e a.png.parts/p-1-1.part ] || fail "the parts were kept"

# 2. The third strip killed mid-way: run again, the picture the same, no temporary file left.
START_LOG=$tmp/log2 KILL_STRIP=3 "$farm" --strips 4 --retries 2 --render ./wrapper --keep \
    -- "${view[@]}" b.png
cmp one.png b.png || fail "the picture after a killed part is not the one-machine file"
[ "$(sort log2 | tr '\n' ' ')" = "1 2 3 3 4 " ] || fail "parts run: $(cat log2)"
for f in b.png.parts/.[!.]*; do
    [ ! -e "$f" ] || fail "temporary file left: $f"
done

# 3. The runner stopped once two strips are done, then resumed: those two are not run again.
export START_LOG=$tmp/log3
setsid "$farm" --strips 4 --jobs 1 --render ./wrapper -- "${view[@]}" c.png > /dev/null 2>&1 &
runner=$!
waitFor '[ "$(ps -o pgid= -p $runner 2>/dev/null | tr -d " ")" = "$runner" ]'
# Two parts logged done, the third started.
waitFor '[ -f c.png.parts/joblog ] && [ "$(tail -n +2 c.png.parts/joblog | wc -l)" -ge 2 ] &&
         [ "$(wc -l < log3)" -ge 3 ]'
kill -TERM -- "-$runner"
waitFor '! kill -0 -- "-$runner" 2>/dev/null'
runner=""
[ ! -e c.png ] || fail "a picture from a stopped run"
done_before=$(tail -n +2 c.png.parts/joblog | awk -F'\t' '$7 == 0 { print $NF }' | awk '{ print $NF }' | sort | tr '\n' ' ')
: > log3
"$farm" --strips 4 --jobs 1 --resume-failed --render ./wrapper -- "${view[@]}" c.png
cmp one.png c.png || fail "the resumed picture is not the one-machine file"
for k in $done_before; do
    grep -qx "$k" log3 && fail "part $k was computed again after the resume ($(cat log3))"
done
[ -n "$done_before" ] || fail "no part was done before the stop"
[ "$(wc -l < log3)" -le 2 ] || fail "parts run after the resume: $(cat log3)"

# 4. A zoom video's key pictures in parts, then the frames here.
"$farm" --strips 3 --jobs 3 --render "$render" -- --zoom-video --size 48x36 --to-width 0.4 \
    --length 0.5 --fps 8 --threads 1 --frames frames
[ "$(ls frames | wc -l)" = 4 ] || fail "frames: $(ls frames)"
[ "$(ls frames.parts/keys | wc -l)" = 3 ] || fail "keys: $(ls frames.parts/keys)"
"$render" --quiet --zoom-video --size 48x36 --to-width 0.4 --length 0.5 --fps 8 --frames frames2
for f in frames/*; do
    cmp "$f" "frames2/$(basename "$f")" || fail "frame $f differs from the one-machine video"
done
echo "farm-render: all cases passed"
