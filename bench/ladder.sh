#!/usr/bin/env bash
# A transcoded ladder beside ffmpeg's one-command equivalent (split/scale filter graph,
# one libx264 per rung, -var_stream_map): the same generated 1080p 60 s input, the same
# rungs and x264 settings, the source's AAC copied by both. Medians of N runs (default
# 3), interleaved: CPU time, wall time, peak memory; then each rung's video bit rate and
# its PSNR against the source scaled the same way (ffmpeg's psnr filter), from the last
# run of each. Run it niced on a shared machine; the load is printed before and after.
#   bench/ladder.sh [RUNS]       LADDER_FILES=path overrides build/bin/ladder_files
#   RUNGS=1080p:6000k,... PRESET=veryfast SEGMENT=6 bench/ladder.sh
#   bench/ladder.sh 0            only the bit rate and PSNR table, from the last run's outputs
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-3}
tool=${LADDER_FILES:-build/bin/ladder_files}
rungs=${RUNGS:-1080p:6000k,720p:3000k,540p:2000k,360p:730k,234p:145k}
preset=${PRESET:-veryfast}
segment=${SEGMENT:-6}
fps=30
command -v bc >/dev/null && [ -x /usr/bin/time ] || apt-get install -y -qq time bc >/dev/null
work=build/bench/ladder
mkdir -p "$work"
input=build/bench/input-1080p-60s.mp4
if [ ! -s "$input" ]; then
    echo "generating $input (60 s, 1080p, moving test picture with grain, stereo AAC-LC 128k)..." >&2
    ffmpeg -hide_banner -nostdin -loglevel error -y \
        -f lavfi -i testsrc2=size=1920x1080:rate=$fps -f lavfi -i sine=frequency=440:sample_rate=48000 \
        -t 60 -vf noise=alls=3:allf=t -c:v libx264 -preset veryfast -crf 22 -bf 2 -g 60 -pix_fmt yuv420p \
        -ac 2 -c:a aac -b:a 128k "$input.part.mp4"
    mv "$input.part.mp4" "$input"
fi
[ -x "$tool" ] || cmake --build build --target ladder_files -j2 >/dev/null
cat "$input" >/dev/null

# ffmpeg's equivalent, built from the same rungs and settings as the transcoding stage
# uses: x264 preset, average rate, VBV peak 110 % and buffer 150 % of it, key frames
# forced as IDR at every step (segment boundaries among them), x264's own interval twice that, no scene-cut
# key frames, bicubic scaling to the even width that keeps the picture's shape.
# Key frames every step: the segment split into the fewest equal steps of at most 2 s.
step=$(echo "scale=6; $segment / $(((segment + 1) / 2))" | bc)
IFS=, read -r -a rung_list <<<"$rungs"
n=${#rung_list[@]}
graph="[0:v]split=$n"
for k in $(seq 0 $((n - 1))); do graph+="[s$k]"; done
maps=(); map_list=""
for k in $(seq 0 $((n - 1))); do
    h=${rung_list[$k]%%p:*}; rate=${rung_list[$k]#*:}; rate=${rate%k}
    graph+=";[s$k]scale=-2:$h:flags=bicubic[v$k]"
    maps+=(-map "[v$k]" -map 0:a -c:v:$k libx264 -b:v:$k "${rate}k" -maxrate:v:$k "$((rate * 11 / 10))k"
           -bufsize:v:$k "$((rate * 3 / 2))k")
    map_list+="v:$k,a:$k "
done
ffmpeg_ladder=(ffmpeg -nostdin -y -i "$input" -filter_complex "$graph" "${maps[@]}" -c:a copy
    -preset "$preset" -g "$(echo "2 * $step * $fps / 1" | bc)" -x264-params scenecut=0 -forced-idr 1
    -force_key_frames "expr:gte(t,n_forced*$step)"
    -f hls -hls_time "$segment" -hls_playlist_type vod -hls_segment_filename "$work/ff/%v/seg%d.ts"
    -var_stream_map "${map_list% }" "$work/ff/%v/index.m3u8")

# shellcheck source=bench/measure.sh
. bench/measure.sh

if [ "$runs" -gt 0 ]; then
echo "input: $(du -h "$input" | cut -f1) $input; rungs $rungs; preset $preset; segments ${segment} s; $runs runs each"
echo "cores: $(nproc); load before: $(cut -d' ' -f1-3 /proc/loadavg)"
for _ in $(seq "$runs"); do
    rm -rf "$work/ours" "$work/ff"; mkdir -p "$work/ours" "$work/ff"
    sample "velomar ladder" "$tool" "$input" "$work/ours" "$rungs" "$preset" "$segment"
    sample "ffmpeg" "${ffmpeg_ladder[@]}"
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
for name in "${names[@]}"; do
    # shellcheck disable=SC2086 # the lists are space-separated numbers
    printf '%-16s cpu %8.2f s   wall %8.2f s   peak %7.1f MiB\n' "$name" \
        "$(median ${cpu[$name]})" "$(median ${wall[$name]})" "$(echo "$(median ${rss[$name]}) / 1024" | bc -l)"
done
# shellcheck disable=SC2086
printf 'velomar / ffmpeg: cpu %.3f  wall %.3f  memory %.3f\n' \
    "$(echo "$(median ${cpu["velomar ladder"]}) / $(median ${cpu[ffmpeg]})" | bc -l)" \
    "$(echo "$(median ${wall["velomar ladder"]}) / $(median ${wall[ffmpeg]})" | bc -l)" \
    "$(echo "$(median ${rss["velomar ladder"]}) / $(median ${rss[ffmpeg]})" | bc -l)"
fi

# Video bits per second of a file or playlist, and its PSNR against the source scaled alike.
kbps() {
    ffprobe -v error -select_streams v:0 -show_entries packet=pts_time,size -of csv=p=0 "$1" |
        awk -F, 'NF >= 2 && $2 != "" { s += $2; t = $1 > t ? $1 : t; if (f == "" || $1 < f) f = $1; n++ }
                 END { printf "%.1f", s * 8 / ((t - f) * n / (n - 1)) / 1000 }'
}
psnr() {
    ffmpeg -hide_banner -nostdin -i "$1" -i "$input" \
        -lavfi "[1:v]scale=-2:$2:flags=bicubic[ref];[0:v][ref]psnr" -f null - 2>&1 |
        sed -n 's/.*PSNR.* average:\([0-9.inf]*\).*/\1/p' | tail -1
}
printf '%-6s %12s %12s %8s %10s %10s %8s\n' rung "kbit/s ours" "kbit/s ff" ratio "PSNR ours" "PSNR ff" "diff"
for k in $(seq 0 $((n - 1))); do
    h=${rung_list[$k]%%p:*}
    ko=$(kbps "$work/ours/v$k.ts"); kf=$(kbps "$work/ff/$k/index.m3u8")
    po=$(psnr "$work/ours/v$k.ts" "$h"); pf=$(psnr "$work/ff/$k/index.m3u8" "$h")
    printf '%-6s %12s %12s %8.3f %10s %10s %+8.2f\n' "${h}p" "$ko" "$kf" "$(echo "$ko / $kf" | bc -l)" \
        "$po" "$pf" "$(echo "$po - $pf" | bc -l)"
done
