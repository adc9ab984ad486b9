#!/usr/bin/env bash
# Builds the engine's fuzz target with the fuzz preset and runs it.
#   fuzz.sh BUILD_DIR MEDIA_DIR SECONDS [libFuzzer options...]
# Seeds are cut from the test media into BUILD_DIR/seeds; inputs that reach new code
# collect in BUILD_DIR/corpus (kept between runs); a failing input is saved as
# BUILD_DIR/findings/crash-* (or leak-*, timeout-*), which `BUILD_DIR/bin/engine_fuzzer FILE`
# replays. Inputs kept in regressions/ next to this script are replayed before each run.
set -euo pipefail
build=$(realpath -m "$1") media=$(realpath "$2") seconds=$3
shift 3
regressions=$(realpath "$(dirname "$0")/regressions")

# Under ctest the fuzz.build test has built the tree already (VELOMAR_FUZZ_BUILT=1).
[ -n "${VELOMAR_FUZZ_BUILT:-}" ] || bash "$(dirname "$0")/build.sh" "$build"

# The first seconds of each test clip, copied into its own container, and the heads
# of streamable ones cut mid-packet. Kept small: mutations are slow on big inputs.
seeds=$build/seeds
if [ ! -f "$seeds.done" ]; then
    rm -rf "$seeds"
    mkdir -p "$seeds"
    for clip in h264_aac.mp4:1.6 h264_only.mp4:1.9 aac_only.mp4:3.5 aac_cover.mp4:3.5 h264_aac.mov:1.6 \
                h264_aac.flv:1.5 h264_aac.mkv:2 h264_aac.ts:1.5 late_start.ts:0.6 mpeg4_mp3.avi:0.6 \
                mpeg4_bframes.avi:0.5 wmv2_wma.wmv:0.4 audio_only.mp3:3.5 two_audio_sub.mkv:0.5 two_video.mkv:1; do
        name=${clip%:*}
        ffmpeg -nostdin -hide_banner -loglevel error -i "$media/$name" -map 0 -c copy -t "${clip#*:}" \
            "$seeds/cut-$name"
    done
    for name in h264_aac.ts h264_aac.flv h264_aac.mkv audio_only.mp3; do
        head -c 30011 "$media/$name" > "$seeds/head-$name"
    done
    touch "$seeds.done"
fi

# The job's folders go under tmp/ here: after a finding the broken folder stays for a look.
rm -rf "$build/tmp"
mkdir -p "$build/corpus" "$build/findings" "$build/tmp"
export TMPDIR=$build/tmp
cd "$build" # libFuzzer's own logs (with -jobs or -fork) land here
# -close_fd_mask=2 drops the engine's messages on standard error; libFuzzer and the
# sanitizers keep reporting there.
# Inputs that once broke the folder are replayed on their own first: any of them
# failing again ends the run before fuzzing starts.
"$build/bin/engine_fuzzer" -close_fd_mask=2 "$regressions"/*
exec "$build/bin/engine_fuzzer" -max_total_time="$seconds" -timeout=30 -close_fd_mask=2 -print_final_stats=1 \
    -artifact_prefix="$build/findings/" "$@" "$build/corpus" "$seeds" "$regressions"
