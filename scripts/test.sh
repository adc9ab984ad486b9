#!/usr/bin/env bash
# Installs what the tests need, builds, and runs every test (engine, command line,
# desktop front end offscreen, end to end with ffmpeg and hls.js in Chromium).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh test
if [ -f tests/e2e/package-lock.json ]; then
    ( cd tests/e2e && [ -d node_modules ] && npm ls --silent >/dev/null 2>&1 \
        || npm ci --silent --no-audit --no-fund )
fi
bash scripts/build.sh
export QT_QPA_PLATFORM=offscreen LANG=C.UTF-8 LC_ALL=C.UTF-8
# Most tests spend their time waiting (a channel played in real time, a browser at a page),
# so twice as many jobs as processors run at once. (A test marked PROCESSORS 2 waits until two
# slots are free together, which rarely happens before the end: only the fuzz build, which
# starts first, is marked so.)
ctest --preset default -j "$(( 2 * $(nproc) ))"
