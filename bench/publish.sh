#!/usr/bin/env bash
# Cost of publishing: wall time of a job on a 10-minute 1080p H.264 + AAC file that also
# publishes every file to nginx as a local WebDAV origin (tests/publish/origin.sh, on
# 127.0.0.1), against the same job writing only its folder. Goal: at most 1.3 times.
# Medians of N runs (default 5), input in the page cache, the two jobs interleaved; CPU
# seconds of velomar-cli and of nginx beside the wall time, since on a busy machine the
# wall time follows the CPU time the jobs must share.
# BASELINE_CLI=path adds the publishing job of another build to each round, for a
# before/after comparison under the same load.
#   bench/publish.sh [RUNS]        VELOMAR_CLI=path overrides build/bin/velomar-cli
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}
cli=${VELOMAR_CLI:-build/bin/velomar-cli}
baseline=${BASELINE_CLI:-}
command -v nginx >/dev/null && command -v bc >/dev/null && [ -x /usr/bin/time ] || { bash scripts/deps.sh test; apt-get install -y -qq time bc >/dev/null; }
work=$(realpath -m build/bench)
mkdir -p "$work"
input=$work/input-1080p-10min.mp4
if [ ! -s "$input" ]; then
    # 30 s encoded, then repeated by copying: encoding ten minutes of 1080p takes far longer.
    echo "generating $input (600 s, 1080p)..." >&2
    ffmpeg -hide_banner -nostdin -loglevel error -y \
        -f lavfi -i testsrc2=size=1920x1080:rate=30 -f lavfi -i sine=frequency=440:sample_rate=48000 \
        -t 30 -c:v libx264 -preset ultrafast -bf 2 -g 60 -b:v 8M -pix_fmt yuv420p -c:a aac -b:a 128k \
        "$work/piece-30s.mp4"
    ffmpeg -hide_banner -nostdin -loglevel error -y -stream_loop 19 -i "$work/piece-30s.mp4" -c copy \
        "$input.part.mp4"
    mv "$input.part.mp4" "$input"
    rm -f "$work/piece-30s.mp4"
fi
[ -x "$cli" ] || bash scripts/build.sh >/dev/null

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
# The origin's files go to memory by default, as on another machine: an origin writing to
# this machine's disk too would measure the disk twice. ORIGIN_DIR=build/bench/origin does that.
origin=$(realpath -m "${ORIGIN_DIR:-/dev/shm/velomar-bench-origin}")
rm -rf "$origin"
bash tests/publish/origin.sh "$origin" "$port" &
nginx_pid=$!
trap 'kill $nginx_pid 2>/dev/null; wait $nginx_pid 2>/dev/null || true; rm -rf "$origin"' EXIT
until (exec 3<>/dev/tcp/127.0.0.1/"$port") 2>/dev/null; do sleep 0.1; done
cat "$input" >/dev/null

declare -A wall=() cpu=() origin_cpu=()
# Seconds of CPU the origin's nginx processes have used so far.
nginx_cpu() {
    local ticks=0 pid
    for pid in $nginx_pid $(pgrep -P "$nginx_pid"); do
        ticks=$(( ticks + $(awk '{print $14 + $15}' "/proc/$pid/stat") ))
    done
    echo "scale=2; $ticks / $(getconf CLK_TCK)" | bc
}
# sample NAME ARGS...: one job into a fresh folder (and origin folder); its wall seconds,
# its CPU seconds (user + system) and the origin's CPU seconds kept under NAME.
sample() {
    local name=$1 run=$cli; shift
    [ "$name" = baseline ] && run=$baseline
    rm -rf "$work/out" "$origin/www/bench"
    sync
    local before e u s
    before=$(nginx_cpu)
    /usr/bin/time -f "%e %U %S" -o "$work/time.txt" \
        "$run" --server 127.0.0.1 "$@" "$input" "$work/out" >/dev/null 2>"$work/stderr.txt" \
        || { cat "$work/stderr.txt" >&2; exit 1; }
    read -r e u s <"$work/time.txt"
    wall[$name]+="$e "
    cpu[$name]+="$(echo "$u + $s" | bc) "
    origin_cpu[$name]+="$(echo "$(nginx_cpu) - $before" | bc) "
}
median() { printf '%s\n' "$@" | sort -g | sed -n "$(( ($# + 1) / 2 ))p"; }

echo "input: $(du -h "$input" | cut -f1) $input, $runs runs each, origin nginx on 127.0.0.1:$port, files in $origin"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
for _ in $(seq "$runs"); do
    sample local
    [ -z "$baseline" ] || sample baseline --publish "http://127.0.0.1:$port/bench/"
    sample publish --publish "http://127.0.0.1:$port/bench/"
done
# The origin must hold what the folder holds.
diff -rq "$work/out" "$origin/www/bench" >/dev/null || { echo "the origin differs from the folder" >&2; exit 1; }

printf '| job | wall s | CPU s (velomar-cli) | CPU s (nginx) |\n|---|---|---|---|\n'
row() {
    printf '| %s | %s | %s | %s |\n' "$1" "$(median ${wall[$2]})" "$(median ${cpu[$2]})" "$(median ${origin_cpu[$2]})"
}
row "velomar-cli (folder only)" local
[ -z "$baseline" ] || row "baseline --publish ($baseline)" baseline
row "velomar-cli --publish (nginx on 127.0.0.1)" publish
echo "medians of $runs; wall s of each run: local ${wall[local]}; publish ${wall[publish]}${baseline:+; baseline ${wall[baseline]}}"
ratio=$(echo "scale=2; $(median ${wall[publish]}) / $(median ${wall[local]})" | bc)
verdict=$(echo "$ratio <= 1.3" | bc)
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
[ -z "$baseline" ] || echo "baseline's wall time ratio: $(echo "scale=2; $(median ${wall[baseline]}) / $(median ${wall[local]})" | bc)"
echo "wall time ratio publish/local: $ratio (goal <= 1.3): $([ "$verdict" = 1 ] && echo met || echo MISSED)"
