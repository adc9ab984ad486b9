#!/usr/bin/env bash
# Configures and builds the fuzz preset's tree (clang, sanitizers) with both fuzz targets.
#   build.sh BUILD_DIR
set -euo pipefail
build=$(realpath -m "$1")
cd "$(dirname "$0")/../.."
cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc)" --target engine_fuzzer live_fuzzer
