#!/usr/bin/env bash
# Cost of one job against the disk's own speed: CPU seconds and peak memory of
# velomar-cli on a 1080p H.264 + AAC clip, beside `cp` of the same file and
# `ffmpeg -c copy -f hls`. Medians of N runs (default 5), input in the page cache.
#   bench/segment.sh [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}
command -v bc >/dev/null && [ -x /usr/bin/time ] || apt-get install -y -qq time bc >/dev/null
work=build/bench
mkdir -p "$work"
input=$work/input-1080p.mp4
if [ ! -s "$input" ]; then
    echo "generating $input (120 s, 1080p)..." >&2
    ffmpeg -hide_banner -nostdin -loglevel error -y \
        -f lavfi -i testsrc2=size=1920x1080:rate=30 -f lavfi -i sine=frequency=440:sample_rate=48000 \
        -t 120 -c:v libx264 -preset ultrafast -bf 2 -g 60 -b:v 12M -pix_fmt yuv420p -c:a aac -b:a 128k \
        "$input.part.mp4"
    mv "$input.part.mp4" "$input"
fi
[ -x build/bin/velomar-cli ] || bash scripts/build.sh >/dev/null
cat "$input" >/dev/null

# measure NAME CMD...: prints the median user+sys seconds, wall seconds and peak RSS.
measure() {
    local name=$1; shift
    local cpu=() wall=() rss=()
    for _ in $(seq "$runs"); do
        rm -rf "$work/out"; mkdir -p "$work/out"
        /usr/bin/time -f '%U %S %e %M' -o "$work/time.txt" "$@" >/dev/null 2>&1
        read -r u s e m <"$work/time.txt"
        cpu+=("$(echo "$u + $s" | bc)"); wall+=("$e"); rss+=("$m")
    done
    median() { printf '%s\n' "$@" | sort -g | sed -n "$(( ($# + 1) / 2 ))p"; }
    printf '%-22s cpu %6.2f s   wall %6.2f s   peak %7.1f MiB\n' "$name" \
        "$(median "${cpu[@]}")" "$(median "${wall[@]}")" "$(echo "$(median "${rss[@]}") / 1024" | bc -l)"
}

echo "input: $(du -h "$input" | cut -f1) $input, $runs runs each"
measure "cp" cp "$input" "$work/out/copy.mp4"
measure "velomar-cli" build/bin/velomar-cli --server 127.0.0.1 --max-segments 0 "$input" "$work/out"
measure "ffmpeg -f hls" ffmpeg -nostdin -y -i "$input" -c copy -f hls -hls_time 10 -hls_list_size 0 \
    "$work/out/ff.m3u8"
