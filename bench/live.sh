#!/usr/bin/env bash
# Live input soak: an SRT publisher (ffmpeg -re, a 1080p H.264/AAC clip looped and copied)
# into `velomar-cli --live` (copy, --standard, 2 s segments, window of 10), beside
# `ffmpeg -i srt://... -c copy -f hls` receiving a second publisher of the same clip.
# Every 10 s: resident memory, open file descriptors and CPU time of both receivers.
# Reported: memory after the first minute (spread, which should stay within 5 MiB),
# descriptors (flat), CPU seconds per minute of stream for each and their ratio.
# Then a transcoded ladder of three rungs from a 720p clip at veryfast: cut as fast as it
# goes (its speed against real time: the headroom), and as a live channel (--live
# --ladder) from an SRT publisher of the same clip for LADDER_SECONDS (default 120):
# whether the encoders kept up (what they said about being behind, what was left out,
# the media listed against the media sent) and the CPU it took.
#   bench/live.sh [SECONDS]      default 1800 (30 minutes); e.g. 180 for a short look
#   bench/live.sh ladder         the two ladder rows only
# Everything listens on 127.0.0.1; run it niced on a shared machine.
set -euo pipefail
cd "$(dirname "$0")/.."
only_ladder=false
if [ "${1:-}" = ladder ]; then only_ladder=true; shift; fi
seconds=${1:-1800}
ladder_seconds=${LADDER_SECONDS:-120}
cli=${VELOMAR_CLI:-build/bin/velomar-cli}
work=build/bench/live
mkdir -p "$work"
if ! $only_ladder; then
clip=build/bench/live-1080p-20s.ts
if [ ! -s "$clip" ]; then
    echo "generating $clip (20 s, 1080p30, key frame every 2 s, AAC 128k)..." >&2
    ffmpeg -hide_banner -nostdin -loglevel error -y \
        -f lavfi -i testsrc2=size=1920x1080:rate=30 -f lavfi -i sine=frequency=440:sample_rate=48000 \
        -t 20 -vf noise=alls=3:allf=t -c:v libx264 -preset veryfast -b:v 5M -maxrate 6M -bufsize 8M -g 60 \
        -keyint_min 60 -sc_threshold 0 -pix_fmt yuv420p -ac 2 -c:a aac -b:a 128k -f mpegts "$clip.part"
    mv "$clip.part" "$clip"
fi
port_a=$((20000 + RANDOM % 20000))
port_b=$((port_a + 1))
rm -rf "$work/velomar" "$work/ffmpeg"
mkdir -p "$work/ffmpeg"

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; }
trap cleanup EXIT

"$cli" --live --standard --duration 2 --max-segments 10 --base-url "" \
    "srt://127.0.0.1:$port_a?mode=listener" "$work/velomar" 2>"$work/velomar.log" &
velomar=$!
pids+=("$velomar")
ffmpeg -hide_banner -nostdin -loglevel error -i "srt://127.0.0.1:$port_b?mode=listener" -c copy -f hls \
    -hls_time 2 -hls_list_size 10 -hls_flags delete_segments "$work/ffmpeg/index.m3u8" 2>"$work/ffmpeg.log" &
receiver=$!
pids+=("$receiver")
sleep 1
for port in "$port_a" "$port_b"; do
    ffmpeg -hide_banner -nostdin -loglevel error -re -stream_loop -1 -i "$clip" -c copy -t "$seconds" \
        -f mpegts "srt://127.0.0.1:$port?mode=caller" 2>>"$work/publishers.log" &
    pids+=("$!")
done

ticks=$(getconf CLK_TCK)
sample() { # pid -> "rss_kib fds cpu_seconds"
    local rss fds cpu
    rss=$(awk '/^VmRSS/ {print $2}' "/proc/$1/status")
    fds=$(ls "/proc/$1/fd" | wc -l)
    cpu=$(awk -v t="$ticks" '{printf "%.2f", ($14 + $15) / t}' "/proc/$1/stat")
    echo "$rss $fds $cpu"
}
samples=$work/samples.txt
echo "# t velomar_rss_kib velomar_fds velomar_cpu ffmpeg_rss_kib ffmpeg_fds ffmpeg_cpu" >"$samples"
start=$(date +%s)
while :; do
    sleep 10
    t=$(($(date +%s) - start))
    kill -0 "$velomar" 2>/dev/null && kill -0 "$receiver" 2>/dev/null || break
    echo "$t $(sample "$velomar") $(sample "$receiver")" >>"$samples"
    [ "$t" -ge "$seconds" ] && break
done
cleanup
trap - EXIT

awk -v secs="$seconds" '
    !/^#/ { t[NR] = $1; vr[NR] = $2; vf[NR] = $3; vc[NR] = $4; fr[NR] = $5; ff[NR] = $6; fc[NR] = $7; n = NR }
    END {
        vmin = 1e12; vmax = 0; fmin = 1e12; fmax = 0; dmin = 1e9; dmax = 0; emin = 1e9; emax = 0
        for (i = 1; i <= n; i++) {
            if (t[i] < 60) continue
            if (vf[i] < dmin) dmin = vf[i]; if (vf[i] > dmax) dmax = vf[i]
            if (ff[i] < emin) emin = ff[i]; if (ff[i] > emax) emax = ff[i]
            if (vr[i] < vmin) vmin = vr[i]; if (vr[i] > vmax) vmax = vr[i]
            if (fr[i] < fmin) fmin = fr[i]; if (fr[i] > fmax) fmax = fr[i]
        }
        minutes = t[n] / 60
        printf "soak: %d s of 1080p copy from SRT, %d samples\n", t[n], n
        printf "  velomar-cli: RSS after 1 min %.1f..%.1f MiB (spread %.1f MiB), fds after 1 min %d..%d, CPU %.2f s (%.3f s per stream-minute)\n", \
            vmin / 1024, vmax / 1024, (vmax - vmin) / 1024, dmin, dmax, vc[n], vc[n] / minutes
        printf "  ffmpeg -f hls: RSS after 1 min %.1f..%.1f MiB (spread %.1f MiB), fds after 1 min %d..%d, CPU %.2f s (%.3f s per stream-minute)\n", \
            fmin / 1024, fmax / 1024, (fmax - fmin) / 1024, emin, emax, fc[n], fc[n] / minutes
        if (fc[n] > 0) printf "  CPU velomar-cli / ffmpeg: %.2f\n", vc[n] / fc[n]
    }' "$samples"
grep -c EXTINF "$work/velomar/video_list.m3u8" | sed 's/^/  velomar-cli playlist entries at the end: /'

fi

# The ladder: three rungs from 720p at veryfast, as fast as it goes.
input=build/bench/live-720p-60s.mp4
if [ ! -s "$input" ]; then
    ffmpeg -hide_banner -nostdin -loglevel error -y \
        -f lavfi -i testsrc2=size=1280x720:rate=30 -f lavfi -i sine=frequency=440:sample_rate=48000 \
        -t 60 -vf noise=alls=3:allf=t -c:v libx264 -preset veryfast -crf 22 -g 60 -pix_fmt yuv420p \
        -ac 2 -c:a aac -b:a 128k "$input.part.mp4"
    mv "$input.part.mp4" "$input"
fi
rm -rf "$work/ladder"
begin=$(date +%s.%N)
"$cli" --ladder 720p:3000k,480p:1400k,360p:800k --preset veryfast --duration 2 "$input" "$work/ladder" \
    2>"$work/ladder.log"
end=$(date +%s.%N)
echo "ladder: 3 rungs from 60 s of 720p30 at veryfast in $(echo "$end - $begin" | bc) s wall:" \
    "speed $(echo "scale=2; 60 / ($end - $begin)" | bc)x real time (>= 1 keeps a live channel up)"

# The same ladder as a live channel from an SRT publisher of the clip (copied, looped).
rm -rf "$work/live-ladder"
port=$((20000 + RANDOM % 20000))
"$cli" --live --ladder 720p:3000k,480p:1400k,360p:800k --preset veryfast --duration 2 --max-segments 10 \
    --live-timeout 5 --base-url "" "srt://127.0.0.1:$port?mode=listener" "$work/live-ladder" \
    2>"$work/live-ladder.log" &
velomar=$!
pids=("$velomar")
trap cleanup EXIT
sleep 1
ffmpeg -hide_banner -nostdin -loglevel error -re -stream_loop -1 -i "$input" -c copy -t "$ladder_seconds" \
    -f mpegts "srt://127.0.0.1:$port?mode=caller" 2>>"$work/publishers.log"
ticks=$(getconf CLK_TCK)
cpu=$(awk -v t="$ticks" '{printf "%.1f", ($14 + $15) / t}' "/proc/$velomar/stat")
wait "$velomar" || true
trap - EXIT
behind=$( (grep -o 'encoders are [0-9.]* s behind' "$work/live-ladder.log" || true) | awk '{print $3}' | sort -n | tail -1)
left_out=$( (grep -o 'left out [0-9.]* s' "$work/live-ladder.log" || true) | awk '{s += $3} END {printf "%.1f", s}')
listed=$(awk -F'[:,]' '/^#EXTINF/ {s += $2} END {printf "%.1f", s}' "$work/live-ladder/720p/video_list.m3u8")
sequence=$(awk -F: '/^#EXT-X-MEDIA-SEQUENCE/ {print $2 + 0}' "$work/live-ladder/720p/video_list.m3u8")
echo "live ladder: ${ladder_seconds} s of 720p30 from SRT into 3 rungs at veryfast:" \
    "encoders at most ${behind:-0} s behind (said when 2 s or more), ${left_out} s left out," \
    "CPU ${cpu} s ($(echo "scale=2; $cpu / $ladder_seconds" | bc) cores)," \
    "$((sequence - 1 + $(grep -c '^#EXTINF' "$work/live-ladder/720p/video_list.m3u8"))) segments of 2 s listed" \
    "(the last window ${listed} s)"
