#!/usr/bin/env bash
# The main job: builds the two programs (not the tests), makes a 30-second sample clip and cuts it into HLS
# segments plus a playlist with the command-line front end.
#   scripts/run.sh [INPUT [OUTPUT_DIR]]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh build
bash scripts/build.sh programs
input=${1:-}
out=${2:-build/sample/hls}
if [ -z "$input" ]; then
    input=build/sample/sample.mp4
    if [ ! -s "$input" ]; then
        mkdir -p build/sample
        ffmpeg -hide_banner -nostdin -loglevel error -y \
            -f lavfi -i testsrc2=size=640x360:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 \
            -t 30 -c:v libx264 -preset veryfast -bf 2 -g 50 -pix_fmt yuv420p -c:a aac -b:a 96k \
            "$input.part.mp4"
        mv "$input.part.mp4" "$input"
    fi
fi
build/bin/velomar-cli "$input" "$out"
echo "Playlist: $(realpath "$out")/video_list.m3u8"
