#!/usr/bin/env bash
# Pictures of the desktop program's main dialog and progress window, taken on a
# virtual X display: writes DIR/main-dialog.png and DIR/progress.png.
#   scripts/screenshot.sh DIR
set -euo pipefail
if [ $# -ne 1 ]; then
    echo "usage: scripts/screenshot.sh DIR" >&2
    exit 2
fi
out=$(realpath -m "$1")
cd "$(dirname "$0")/.."
bin=${VELOMAR_BIN:-build/bin/velomar}
[ -x "$bin" ] || bash scripts/build.sh programs
export LANG=C.UTF-8 LC_ALL=C.UTF-8 QT_QPA_PLATFORM=xcb
xvfb-run -a -s "-screen 0 1280x800x24" "$bin" --screenshot "$out"
echo "Pictures: $out/main-dialog.png $out/progress.png"
