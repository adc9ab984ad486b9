#!/usr/bin/env bash
# Cost of one job against the disk's own speed: CPU seconds and peak memory of
# velomar-cli (default, --standard, --standard --encrypt, --standard --segment-format fmp4, the
# same with --dash) on a
# 1080p H.264 + AAC clip, beside `cp` of the
# same file and `ffmpeg -c copy -f hls`. The floor of --encrypt: what AES-128-CBC alone
# costs for the input's bytes at the rate `openssl speed -evp aes-128-cbc` measures here. Medians of N runs (default 5), input in the page
# cache; the runs of the commands are interleaved so that drift of the machine falls on
# all of them alike.
#   bench/segment.sh [RUNS]        VELOMAR_CLI=path overrides build/bin/velomar-cli
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}
cli=${VELOMAR_CLI:-build/bin/velomar-cli}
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
[ -x "$cli" ] || bash scripts/build.sh >/dev/null
cat "$input" >/dev/null

# shellcheck source=bench/measure.sh
. bench/measure.sh
# fresh NAME CMD...: a sample into an empty output folder.
fresh() {
    rm -rf "$work/out"; mkdir -p "$work/out"
    sample "$@"
}

echo "input: $(du -h "$input" | cut -f1) $input, $runs runs each"
for _ in $(seq "$runs"); do
    fresh "cp" cp "$input" "$work/out/copy.mp4"
    fresh "velomar-cli" "$cli" --server 127.0.0.1 --max-segments 0 "$input" "$work/out"
    fresh "velomar-cli --standard" "$cli" --server 127.0.0.1 --max-segments 0 --standard "$input" "$work/out"
    fresh "velomar-cli --encrypt" "$cli" --server 127.0.0.1 --max-segments 0 --standard --encrypt "$input" "$work/out"
    fresh "velomar-cli --standard fmp4" "$cli" --server 127.0.0.1 --max-segments 0 --standard \
        --segment-format fmp4 "$input" "$work/out"
    fresh "velomar-cli fmp4 --dash" "$cli" --server 127.0.0.1 --max-segments 0 --standard \
        --segment-format fmp4 --dash "$input" "$work/out"
    fresh "ffmpeg -f hls" ffmpeg -nostdin -y -i "$input" -c copy -f hls -hls_time 10 -hls_list_size 0 \
        "$work/out/ff.m3u8"
done
for name in "${names[@]}"; do
    # shellcheck disable=SC2086 # the lists are space-separated numbers
    printf '%-28s cpu %7.3f s   wall %7.3f s   peak %7.1f MiB\n' "$name" \
        "$(median ${cpu[$name]})" "$(median ${wall[$name]})" "$(echo "$(median ${rss[$name]}) / 1024" | bc -l)"
done
# shellcheck disable=SC2086
printf 'velomar-cli --standard / default, CPU: %.3f\n' \
    "$(echo "$(median ${cpu["velomar-cli --standard"]}) / $(median ${cpu["velomar-cli"]})" | bc -l)"
# shellcheck disable=SC2086
printf 'velomar-cli --standard --encrypt / --standard, CPU: %.3f\n' \
    "$(echo "$(median ${cpu["velomar-cli --encrypt"]}) / $(median ${cpu["velomar-cli --standard"]})" | bc -l)"
# Bytes per CPU second in calls of 256 KiB, as the segment files' writer makes them.
rate=$(openssl speed -evp aes-128-cbc -bytes 262144 -seconds 2 2>/dev/null | awk '/^AES-128-CBC/ {print $2}')
rate=${rate%k}
cipher=$(echo "$(stat -c %s "$input") / ($rate * 1000)" | bc -l)
printf 'AES-128-CBC alone: %.0f MB/s, %.3f s CPU for the input; floor of --encrypt / --standard: %.3f\n' \
    "$(echo "$rate / 1000" | bc -l)" "$cipher" \
    "$(echo "($(median ${cpu["velomar-cli --standard"]}) + $cipher) / $(median ${cpu["velomar-cli --standard"]})" | bc -l)"
printf 'velomar-cli --standard fmp4 / --standard (TS), CPU: %.3f\n' \
    "$(echo "$(median ${cpu["velomar-cli --standard fmp4"]}) / $(median ${cpu["velomar-cli --standard"]})" | bc -l)"
# Goal: at most 1.02.
printf 'velomar-cli fmp4 --dash / fmp4, CPU: %.3f\n' \
    "$(echo "$(median ${cpu["velomar-cli fmp4 --dash"]}) / $(median ${cpu["velomar-cli --standard fmp4"]})" | bc -l)"
