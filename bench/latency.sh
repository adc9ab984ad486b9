#!/usr/bin/env bash
# Low-Latency HLS from the built-in server, measured in the players: a --realtime
# --low-latency job of a 360p clip (30 fps, a key frame every second, 2 s segments; small
# so that the browser's decoding on a shared machine does not set the figure)
# played live in headless Chromium by hls.js and by Shaka Player in their low-latency
# modes (tests/e2e/low_latency.mjs). Latency = wall clock - program date-time of the frame
# on screen, sampled every 250 ms while the picture moves (one clock: all on 127.0.0.1);
# stalls = 'waiting' events after playback began. One run per player and part size.
# Prints a table: player, protocol, part target, median and 95th percentile latency,
# stalls, blocking reloads and parts fetched. Goal: median <= 1.5 s in hls.js, 0 stalls.
#   bench/latency.sh [SECONDS] [PLAYERS] [PARTS]
#     SECONDS  length of the channel (default 120)
#     PLAYERS  default "hlsjs shaka"
#     PARTS    part targets, default "0.2 0.333 0.5"
#   PROTOCOL=http1 (default) or http2 (the server over HTTPS with a certificate made for
#   the run: HTTP/2 by ALPN). BUILD=build-xyz picks another build dir.
# Local traffic only; every server and browser it starts is stopped when it ends.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-120}
players=${2:-hlsjs shaka}
parts=${3:-0.2 0.333 0.5}
protocol=${PROTOCOL:-http1}
build=${BUILD:-build}
case "$protocol" in
    http1) tls=() ;;
    http2) tls=(--tls) ;;
    *) echo "bench/latency.sh: PROTOCOL is http1 or http2, not '$protocol'" >&2; exit 2 ;;
esac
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

printf '%-6s %-6s %-6s %9s %9s %7s %9s %6s %s\n' player proto part median_s p95_s stalls blocking parts result
for player in $players; do
    for part in $parts; do
        json=$work/$player-$protocol-$part.json
        rm -f "$json"
        status=ok
        node tests/e2e/low_latency.mjs --cli "$build/bin/velomar-cli" --input "$input" \
            --work "$work/run-$player-$part" --player "$player" --part "$part" --json "$json" "${tls[@]}" \
            > "$work/$player-$protocol-$part.log" 2>&1 || status="faults (see $work/$player-$protocol-$part.log)"
        if [ -s "$json" ]; then
            python3 - "$json" "$player" "$protocol" "$part" "$status" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))
print(f"{sys.argv[2]:<6} {sys.argv[3]:<6} {sys.argv[4]:<6} {r['median']:9.3f} {r['p95']:9.3f} {r['stalls']:7d} "
      f"{r['blocking']:9d} {r['parts']:6d} {sys.argv[5]}")
PY
        else
            printf '%-6s %-6s %-6s %s\n' "$player" "$protocol" "$part" "no result (see $work/$player-$protocol-$part.log)"
        fi
    done
done
