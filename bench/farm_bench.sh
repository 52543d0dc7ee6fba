#!/usr/bin/env bash
# Benchmarks of the parts, the join and the zoom video (docs/farm.md has the figures).
#   farm_bench.sh TESSRA-RENDER [parts|join|video|psnr|psnr-frames|all]
# Sizes from the environment (the defaults are the full figures):
#   SIZE=16384x16384 ITERATIONS=50000 PARTS=4 THREADS=12 PAIRS=5
#   VIDEO_SIZE=1920x1080 VIDEO_LENGTH=60 VIDEO_FPS=60 VIDEO_HALVINGS=40 VIDEO_ITERATIONS=5000
#   PSNR_SAMPLES=8 KEYS (the key pictures of an earlier run) VIDEO_FILE (psnr: the video made before, instead of making it again)
# Each case prints its medians with the smallest and largest run, and the load average.
set -euo pipefail
render=$1
what=${2:-all}
SIZE=${SIZE:-16384x16384}
ITERATIONS=${ITERATIONS:-50000}
PARTS=${PARTS:-4}
THREADS=${THREADS:-12}
PAIRS=${PAIRS:-5}
VIDEO_SIZE=${VIDEO_SIZE:-1920x1080}
VIDEO_LENGTH=${VIDEO_LENGTH:-60}
VIDEO_FPS=${VIDEO_FPS:-60}
VIDEO_HALVINGS=${VIDEO_HALVINGS:-40}
VIDEO_ITERATIONS=${VIDEO_ITERATIONS:-5000}
PSNR_SAMPLES=${PSNR_SAMPLES:-8}
CENTRE=-0.743643887037158704752191506114774,0.131825904205311970493132056385139

tmp=$(mktemp -d /tmp/tessra-farm-bench-XXXXXX)
trap 'rm -rf "$tmp"' EXIT
# KEYS: the key pictures' folder of an earlier run of the same video, to be used again.
KEYS=${KEYS:-$tmp/keys}
export BC_LINE_LENGTH=0
now() { date +%s.%N; }
# median, smallest and largest of the numbers on stdin
stats() { sort -g | awk '{ a[NR] = $1 } END { m = NR % 2 ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2;
                                         printf "%.3f (%.3f .. %.3f)", m, a[1], a[NR] }'; }
load() { echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"; }

parts() {
    echo "== $SIZE at $ITERATIONS iterations: one process of $THREADS threads against $PARTS" \
         "processes of $((THREADS / PARTS)) threads at once, then the join ($PAIRS pairs, alternating)"
    load
    : > "$tmp/one" ; : > "$tmp/farm"; : > "$tmp/ratio"; : > "$tmp/slowest"; : > "$tmp/join"
    for _ in $(seq 1 "$PAIRS"); do
        t0=$(now)
        "$render" --quiet --size "$SIZE" --iterations "$ITERATIONS" --threads "$THREADS" "$tmp/one.png"
        t1=$(now)
        echo "$t1 - $t0" | bc >> "$tmp/one"
        pids=()
        for k in $(seq 1 "$PARTS"); do
            ( s=$(now); "$render" --quiet --part "$k/$PARTS" --size "$SIZE" --iterations "$ITERATIONS" \
                  --threads $((THREADS / PARTS)) "$tmp/p$k.part"; e=$(now)
              echo "$e - $s" | bc > "$tmp/t$k" ) &
            pids+=($!)
        done
        for p in "${pids[@]}"; do wait "$p"; done
        t2=$(now)
        "$render" --join "$tmp/joined.png" "$tmp"/p*.part
        t3=$(now)
        cmp "$tmp/one.png" "$tmp/joined.png" || { echo "NOT THE SAME BYTES"; exit 1; }
        slowest=$(cat "$tmp"/t? | sort -g | tail -1)
        join=$(echo "$t3 - $t2" | bc)
        echo "$t3 - $t1" | bc >> "$tmp/farm"
        echo "$slowest" >> "$tmp/slowest"
        echo "$join" >> "$tmp/join"
        echo "($t3 - $t1) / ($slowest + $join)" | bc -l >> "$tmp/ratio"
    done
    echo "same bytes: yes ($(stat -c %s "$tmp/one.png") bytes)"
    echo "one process:                 $(stats < "$tmp/one") s"
    echo "parts at once and the join:  $(stats < "$tmp/farm") s"
    echo "slowest part:                $(stats < "$tmp/slowest") s"
    echo "join:                        $(stats < "$tmp/join") s"
    echo "whole over slowest + join:   $(stats < "$tmp/ratio") (target <= 1.1)"
    load
}

join() {
    echo "== --join of $SIZE ($PARTS parts), $PAIRS runs"
    load
    for k in $(seq 1 "$PARTS"); do
        "$render" --quiet --part "$k/$PARTS" --size "$SIZE" --iterations "$ITERATIONS" \
            --threads "$THREADS" "$tmp/p$k.part"
    done
    # Timed in one process (a shell's date calls cost a millisecond each), alternating with
    # the join to a pipe (no temporary file, no sync, no rename) and the program's start alone.
    python3 - "$render" "$PAIRS" "$tmp" <<'PY'
import os, statistics, subprocess, sys, time
render, pairs, tmp = sys.argv[1], int(sys.argv[2]), sys.argv[3]
parts = sorted(os.path.join(tmp, f) for f in os.listdir(tmp) if f.endswith(".part"))
out = os.path.join(tmp, "joined.png")
times = {"to a file": [], "to a pipe": [], "start alone (--version)": []}
for _ in range(pairs):
    for name, args, sink in (("to a file", ["--join", out] + parts, None),
                             ("to a pipe", ["--join", "-"] + parts, subprocess.DEVNULL),
                             ("start alone (--version)", ["--version"], subprocess.DEVNULL)):
        t = time.perf_counter()
        subprocess.run([render] + args, stdout=sink, check=True)
        times[name].append(time.perf_counter() - t)
size = os.path.getsize(out)
for name, v in times.items():
    m = statistics.median(v)
    print("%-24s %.4f s (%.4f .. %.4f), %.2f GB/s of output (%.2f .. %.2f)" %
          (name, m, min(v), max(v), size / m / 1e9, size / max(v) / 1e9, size / min(v) / 1e9))
PY
    echo "output: $(stat -c %s "$tmp/joined.png") bytes"
    load
}

videoArgs() {
    echo --zoom-video --size "$VIDEO_SIZE" --centre "$CENTRE" --width 3 \
        --to-width "0x3p-$VIDEO_HALVINGS" --length "$VIDEO_LENGTH" --fps "$VIDEO_FPS" \
        --iterations "$VIDEO_ITERATIONS"
}

video() {
    echo "== zoom video $VIDEO_SIZE, $VIDEO_LENGTH s at $VIDEO_FPS fps, 2^$VIDEO_HALVINGS," \
         "$VIDEO_ITERATIONS iterations, all threads, to MP4"
    load
    t0=$(now)
    # shellcheck disable=SC2046
    "$render" --quiet $(videoArgs) --keys "$tmp/keys" "$tmp/zoom.mp4"
    t1=$(now)
    echo "whole run (keys, frames, ffmpeg): $(echo "$t1 - $t0" | bc) s (target <= 90)"
    t0=$(now)
    # shellcheck disable=SC2046
    "$render" --quiet $(videoArgs) --keys "$tmp/keys" "$tmp/zoom2.mp4"
    t1=$(now)
    echo "again with the key pictures there (frames and ffmpeg only): $(echo "$t1 - $t0" | bc) s"
    load
}

# The PSNR of the frame $1 against the view of width $2 rendered one by one: at twice the size
# and scaled down by the video's filter (a one-frame video of that view) into p2, at the
# frame's size into p1.
againstViewAt() {
    rm -rf "$tmp/one"
    "$render" --quiet --zoom-video --size "$VIDEO_SIZE" --centre "$CENTRE" --width "$2" \
        --to-width "$2" --length 1 --fps 1 --iterations "$VIDEO_ITERATIONS" --frames "$tmp/one"
    "$render" --quiet --size "$VIDEO_SIZE" --centre "$CENTRE" --width "$2" \
        --iterations "$VIDEO_ITERATIONS" "$tmp/direct.png"
    p2=$(ffmpeg -v info -i "$1" -i "$tmp/one/frame-000001.png" -lavfi psnr -f null - 2>&1 |
         sed -n 's/.*average:\([0-9.inf]*\).*/\1/p')
    p1=$(ffmpeg -v info -i "$1" -i "$tmp/direct.png" -lavfi "[1]format=rgb24[b];[0][b]psnr" \
         -f null - 2>&1 | sed -n 's/.*average:\([0-9.inf]*\).*/\1/p')
}

# Sampled frames of the MP4 against the same frames rendered one by one: each frame's own view
# at twice the size, scaled down by the same filter (a one-frame video of that view), and the
# view rendered directly at the frame's size (one sample a pixel).
psnr() {
    # VIDEO_FILE: a video made before with the same settings (else made here).
    if [ -n "${VIDEO_FILE:-}" ]; then cp "$VIDEO_FILE" "$tmp/zoom.mp4"; fi
    [ -f "$tmp/zoom.mp4" ] || video
    echo "== PSNR of $PSNR_SAMPLES sampled frames of the MP4 against single renders"
    frames=$(echo "$VIDEO_LENGTH * $VIDEO_FPS" | bc | cut -d. -f1)
    : > "$tmp/p2"; : > "$tmp/p1"
    for s in $(seq 0 $((PSNR_SAMPLES - 1))); do
        n=$(( (frames - 1) * s / (PSNR_SAMPLES - 1) ))
        [ "$s" = "$((PSNR_SAMPLES - 1))" ] || n=$((n + 7)) # off the key pictures but the last
        t=$(echo "$VIDEO_HALVINGS * $n / ($frames - 1)" | bc -l)
        w=$(echo "scale=80; 3 * e(-$t * l(2))" | bc -l)
        ffmpeg -v error -y -i "$tmp/zoom.mp4" -vf "select=eq(n\\,$n)" -frames:v 1 "$tmp/f.png"
        againstViewAt "$tmp/f.png" "$w"
        echo "frame $n (t = $(printf %.3f "$t") halvings): $p2 dB against its view at twice the size" \
             "scaled down, $p1 dB against its view rendered at the frame's size"
        echo "$p2" >> "$tmp/p2"
        echo "$p1" >> "$tmp/p1"
    done
    echo "PSNR, own view at 2x scaled down: $(grep -v inf "$tmp/p2" | stats) dB (target >= 35)"
    echo "PSNR, own view at 1x:             $(grep -v inf "$tmp/p1" | stats) dB"
}

# The video's frames themselves (before H.264) at the sampled zoom depths: a video of the same
# zoom with PSNR_SAMPLES frames (frame k at t = T k / (PSNR_SAMPLES - 1), computed as in any
# video of that zoom) against each frame's view rendered one by one, at twice the size and
# scaled down by the same filter, and at the frame's size.
psnrFrames() {
    echo "== PSNR of the frames (PNG, before H.264) at $PSNR_SAMPLES zoom depths against single renders"
    # shellcheck disable=SC2046
    "$render" --quiet $(videoArgs | sed -e "s/--length [^ ]*/--length $PSNR_SAMPLES/" \
        -e "s/--fps [^ ]*/--fps 1/") --keys "$KEYS" --frames "$tmp/frames"
    : > "$tmp/q2"; : > "$tmp/q1"
    for k in $(seq 0 $((PSNR_SAMPLES - 1))); do
        t=$(echo "scale=60; $VIDEO_HALVINGS * $k / ($PSNR_SAMPLES - 1)" | bc -l)
        w=$(echo "scale=80; 3 * e(-$t * l(2))" | bc -l)
        againstViewAt "$(printf '%s/frame-%06d.png' "$tmp/frames" $((k + 1)))" "$w"
        echo "t = $(printf %.3f "$t") halvings: $p2 dB against its view at twice the size scaled" \
             "down, $p1 dB against its view at the frame's size"
        echo "$p2" >> "$tmp/q2"
        echo "$p1" >> "$tmp/q1"
    done
    echo "frames, own view at 2x scaled down: $(grep -v inf "$tmp/q2" | stats) dB without the" \
         "frames at key pictures (inf: the same pixels): $(grep -c inf "$tmp/q2") of $PSNR_SAMPLES"
    echo "frames, own view at 1x:             $(grep -v inf "$tmp/q1" | stats) dB"
}

case "$what" in
    parts) parts ;;
    join) join ;;
    video) video ;;
    psnr) psnr ;;
    psnr-frames) psnrFrames ;;
    all) parts; join; video; psnr; psnrFrames ;;
    *) echo "usage: farm_bench.sh TESSRA-RENDER [parts|join|video|psnr|psnr-frames|all]" >&2
       exit 2 ;;
esac
