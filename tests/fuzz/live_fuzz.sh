#!/usr/bin/env bash
# Builds the live path's fuzz target with the fuzz preset and runs it.
#   live_fuzz.sh BUILD_DIR MEDIA_DIR SECONDS [libFuzzer options...]
# Seeds: the heads of the test media's MPEG-TS and FLV clips behind a mode byte
# (0: MPEG-TS, 1: FLV, higher bits: a reconnect every N packets), and a few raw
# timestamp runs (mode byte with the top bit set). New inputs collect in
# BUILD_DIR/live-corpus; a failing one is saved as BUILD_DIR/live-findings/crash-*.
set -euo pipefail
build=$(realpath -m "$1") media=$(realpath "$2") seconds=$3
shift 3

# Under ctest the fuzz.build test has built the tree already (VELOMAR_FUZZ_BUILT=1).
[ -n "${VELOMAR_FUZZ_BUILT:-}" ] || bash "$(dirname "$0")/build.sh" "$build"

seeds=$build/live-seeds
if [ ! -f "$seeds.done" ]; then
    rm -rf "$seeds"
    mkdir -p "$seeds"
    for clip in h264_aac.ts late_start.ts; do
        for mode in 0 40; do
            { printf "\\x$(printf %02x $mode)"; head -c 60000 "$media/$clip"; } > "$seeds/$mode-$clip"
        done
    done
    { printf '\x01'; head -c 60000 "$media/h264_aac.flv"; } > "$seeds/1-h264_aac.flv"
    { printf '\x29'; head -c 60000 "$media/h264_aac.flv"; } > "$seeds/41-h264_aac.flv"
    # Raw timestamps: a steady run, a reset, a reconnect.
    printf '\x80\x40\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x09\x00\x00\x00\x2e\xe0\x00\x00\x00\x2e\xe0\xff\x41\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00' \
        > "$seeds/raw-1"
    touch "$seeds.done"
fi

mkdir -p "$build/live-corpus" "$build/live-findings"
cd "$build"
exec "$build/bin/live_fuzzer" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=1024 -print_final_stats=1 \
    -artifact_prefix="$build/live-findings/" "$@" "$build/live-corpus" "$seeds"
