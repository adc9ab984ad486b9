#!/usr/bin/env bash
# Configures and builds; binaries land in build/bin/.
#   scripts/build.sh            everything: the programs, every test and the sanitizer builds
#   scripts/build.sh programs   the two programs only (velomar-cli and velomar), no tests
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-default}
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$(nproc)"
