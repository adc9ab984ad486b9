#!/usr/bin/env bash
# Cost of one job against the disk's own speed: CPU seconds and peak memory of
# velomar-cli (default, --standard, --standard --encrypt, --standard --segment-format fmp4, the
# same with --dash) on a
# 1080p H.264 + AAC clip, beside `cp` of the
# same file and `ffmpeg -c copy -f hls`. The floor of --encrypt: what AES-128-CBC alone
# costs for the input's bytes at the rate `openssl speed -evp aes-128-cbc` measures here. Medians of N runs (default 5), input in the page
# cache; the runs of the commands are interleaved so that drift of the machine falls on
# all of them alike. The ratios are taken run by run (each round's runs are a pair), with
# their lowest and highest beside the median, as the machine's load drifts.
#   bench/segment.sh [RUNS] [quick]   VELOMAR_CLI=path overrides build/bin/velomar-cli
# quick: only the default job, --standard and ffmpeg. BASELINE_CLI=path adds another
# build's default and --standard jobs to each round, and their ratios.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}
quick=${2:-}
cli=${VELOMAR_CLI:-build/bin/velomar-cli}
baseline=${BASELINE_CLI:-}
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
    [ -n "$quick" ] || fresh "cp" cp "$input" "$work/out/copy.mp4"
    fresh "velomar-cli" "$cli" --server 127.0.0.1 --max-segments 0 "$input" "$work/out"
    fresh "velomar-cli --standard" "$cli" --server 127.0.0.1 --max-segments 0 --standard "$input" "$work/out"
    if [ -n "$baseline" ]; then
        fresh "baseline" "$baseline" --server 127.0.0.1 --max-segments 0 "$input" "$work/out"
        fresh "baseline --standard" "$baseline" --server 127.0.0.1 --max-segments 0 --standard "$input" "$work/out"
    fi
    if [ -z "$quick" ]; then
        fresh "velomar-cli --encrypt" "$cli" --server 127.0.0.1 --max-segments 0 --standard --encrypt "$input" \
            "$work/out"
        fresh "velomar-cli --standard fmp4" "$cli" --server 127.0.0.1 --max-segments 0 --standard \
            --segment-format fmp4 "$input" "$work/out"
        fresh "velomar-cli fmp4 --dash" "$cli" --server 127.0.0.1 --max-segments 0 --standard \
            --segment-format fmp4 --dash "$input" "$work/out"
    fi
    fresh "ffmpeg -f hls" ffmpeg -nostdin -y -i "$input" -c copy -f hls -hls_time 10 -hls_list_size 0 \
        "$work/out/ff.m3u8"
done
for name in "${names[@]}"; do
    # shellcheck disable=SC2086 # the lists are space-separated numbers
    printf '%-28s cpu %7.3f s [%.3f..%.3f]   wall %7.3f s   peak %7.1f MiB\n' "$name" \
        "$(median ${cpu[$name]})" "$(printf '%s\n' ${cpu[$name]} | sort -g | head -1)" \
        "$(printf '%s\n' ${cpu[$name]} | sort -g | tail -1)" "$(median ${wall[$name]})" \
        "$(echo "$(median ${rss[$name]}) / 1024" | bc -l)"
done
echo "CPU ratios, run by run: median [lowest..highest]"
echo "velomar-cli / ffmpeg -f hls: $(paired "velomar-cli" "ffmpeg -f hls")"
echo "velomar-cli --standard / default: $(paired "velomar-cli --standard" "velomar-cli")"
if [ -n "$baseline" ]; then
    echo "velomar-cli / baseline: $(paired "velomar-cli" "baseline")"
    echo "velomar-cli --standard / baseline --standard: $(paired "velomar-cli --standard" "baseline --standard")"
    echo "baseline / ffmpeg -f hls: $(paired "baseline" "ffmpeg -f hls")"
    echo "baseline --standard / baseline: $(paired "baseline --standard" "baseline")"
fi
[ -z "$quick" ] || exit 0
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
# Goal: at most 1.02. The two run one after the other in each round, so the ratio run by
# run is the figure to quote on a loaded machine.
printf 'velomar-cli fmp4 --dash / fmp4, CPU: %.3f; run by run: %s\n' \
    "$(echo "$(median ${cpu["velomar-cli fmp4 --dash"]}) / $(median ${cpu["velomar-cli --standard fmp4"]})" | bc -l)" \
    "$(paired "velomar-cli fmp4 --dash" "velomar-cli --standard fmp4")"
