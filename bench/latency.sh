#!/usr/bin/env bash
# Low-Latency HLS from the built-in server, measured in the players: a --realtime
# --low-latency job of a 360p clip (30 fps, a key frame every second, 2 s segments; small
# so that the browser's decoding on a shared machine does not set the figure)
# played live in headless Chromium by hls.js and by Shaka Player in their low-latency
# modes (tests/e2e/low_latency.mjs). Latency = wall clock - program date-time of the frame
# on screen, sampled every 250 ms while the picture moves (one clock: all on 127.0.0.1);
# stalls = 'waiting' events after playback began. The clip comes either from the file
# with --realtime, or from an ffmpeg SRT publisher (-re, the same clip copied) into a
# --live job. One run per player, protocol, source and part size.
# Prints a table: player, protocol, source, part target, median and 95th percentile
# latency, stalls, blocking reloads and parts fetched. Goal: median <= 1.5 s in hls.js,
# 0 stalls.
#   bench/latency.sh [SECONDS] [PLAYERS] [PARTS]
#     SECONDS  length of the channel (default 120)
#     PLAYERS  default "hlsjs shaka"
#     PARTS    part targets, default "0.2 0.333 0.5"
#   PROTOCOLS="http1 http2" (default both; http2: the server over HTTPS with a
#   certificate made for the run, HTTP/2 by ALPN; PROTOCOL=x alone as before),
#   SOURCES="file srt" (default both). BUILD=build-xyz picks another build dir.
# Local traffic only; every server and browser it starts is stopped when it ends.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-120}
players=${2:-hlsjs shaka}
parts=${3:-0.2 0.333 0.5}
protocols=${PROTOCOLS:-${PROTOCOL:-http1 http2}}
sources=${SOURCES:-file srt}
build=${BUILD:-build}
for protocol in $protocols; do
    case "$protocol" in
        http1|http2) ;;
        *) echo "bench/latency.sh: a protocol is http1 or http2, not '$protocol'" >&2; exit 2 ;;
    esac
done
for source in $sources; do
    case "$source" in
        file|srt) ;;
        *) echo "bench/latency.sh: a source is file or srt, not '$source'" >&2; exit 2 ;;
    esac
done
[ -x "$build/bin/velomar-cli" ] || bash scripts/build.sh >/dev/null
[ -d tests/e2e/node_modules ] || (cd tests/e2e && npm ci --silent)

work=$(realpath -m "$build/bench-latency")
mkdir -p "$work"
input=$work/live-360p-${seconds}s.ts
if [ ! -s "$input" ]; then
    echo "generating $input ($seconds s, 360p)..." >&2
    ffmpeg -hide_banner -nostdin -loglevel error -y \
        -f lavfi -i testsrc2=size=640x360:rate=30 -f lavfi -i sine=frequency=440:sample_rate=48000 \
        -t "$seconds" -c:v libx264 -preset veryfast -tune zerolatency -bf 0 -g 30 -b:v 1M -pix_fmt yuv420p \
        -c:a aac -b:a 128k "$input.part.ts"
    mv "$input.part.ts" "$input"
fi

echo "clip: $seconds s; players: $players; protocols: $protocols; sources: $sources; parts: $parts"
printf '%-6s %-6s %-5s %-6s %9s %9s %7s %9s %6s %s\n' player proto src part median_s p95_s stalls blocking parts result
for player in $players; do
  for protocol in $protocols; do
    tls=()
    [ "$protocol" = http2 ] && tls=(--tls)
    for source in $sources; do
      for part in $parts; do
        name=$player-$protocol-$source-$part
        json=$work/$name.json
        rm -f "$json"
        status=ok
        node tests/e2e/low_latency.mjs --cli "$build/bin/velomar-cli" --input "$input" --source "$source" \
            --work "$work/run-$name" --player "$player" --part "$part" --json "$json" "${tls[@]}" \
            > "$work/$name.log" 2>&1 || status="faults (see $work/$name.log)"
        rm -rf "$work/run-$name"
        if [ -s "$json" ]; then
            python3 - "$json" "$player" "$protocol" "$source" "$part" "$status" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))
print(f"{sys.argv[2]:<6} {sys.argv[3]:<6} {sys.argv[4]:<5} {sys.argv[5]:<6} {r['median']:9.3f} {r['p95']:9.3f} "
      f"{r['stalls']:7d} {r['blocking']:9d} {r['parts']:6d} {sys.argv[6]}")
PY
        else
            printf '%-6s %-6s %-5s %-6s %s\n' "$player" "$protocol" "$source" "$part" "no result (see $work/$name.log)"
        fi
      done
    done
  done
done
