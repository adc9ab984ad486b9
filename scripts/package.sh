#!/usr/bin/env bash
# Builds the Debian package of both programs, BUILD_DIR/velomar_VERSION_ARCH.deb:
# installs what is needed, builds with the default preset and packs with CPack.
#   scripts/package.sh [BUILD_DIR]      (default build)
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
bash scripts/deps.sh package
cmake --preset default -B "$dir" >/dev/null
cmake --build "$dir" -j "$(nproc)"
rm -f "$dir"/velomar_*.deb
cpack --config "$dir/CPackConfig.cmake" -B "$dir" >/dev/null
deb=$(ls "$dir"/velomar_*.deb)
echo "Package: $deb"
echo "Install it with: sudo apt install ./$deb"
