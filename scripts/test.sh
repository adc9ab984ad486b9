#!/usr/bin/env bash
# Installs what the tests need, builds, and runs every test (engine, command line,
# desktop front end offscreen, end to end with ffmpeg and hls.js in Chromium).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh test
# While the build runs: the browser-side test tools (the network) and the test media
# (ffmpeg; the media_setup test then finds them made and keeps them).
npm_log=$(mktemp)
media_log=$(mktemp)
trap 'rm -f "$npm_log" "$media_log"' EXIT
npm_pid=
if [ -f tests/e2e/package-lock.json ]; then
    ( cd tests/e2e && { [ -d node_modules ] && npm ls --silent >/dev/null 2>&1 \
        || npm ci --silent --no-audit --no-fund; } ) >"$npm_log" 2>&1 &
    npm_pid=$!
fi
bash tests/media/make_media.sh build/media >"$media_log" 2>&1 &
media_pid=$!
bash scripts/build.sh
if [ -n "$npm_pid" ] && ! wait "$npm_pid"; then
    cat "$npm_log" >&2
    echo "npm ci in tests/e2e failed" >&2
    exit 1
fi
# A failure here is the media_setup test's to report.
wait "$media_pid" || cat "$media_log" >&2
export QT_QPA_PLATFORM=offscreen LANG=C.UTF-8 LC_ALL=C.UTF-8
# Most tests spend their time waiting (a channel played in real time, a browser at a page),
# so twice as many jobs as processors run at once. (A test marked PROCESSORS 2 waits until two
# slots are free together, which rarely happens before the end: only the fuzz build, which
# starts first, is marked so.)
ctest --preset default -j "$(( 2 * $(nproc) ))"
