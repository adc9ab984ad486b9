#!/usr/bin/env bash
# Pictures of the desktop program's windows, taken on a virtual X display: writes
# DIR/main-dialog.png, progress.png, more-options.png, sharing.png and
# ladder-progress.png, in the language of LOCALE (default zh_CN.UTF-8, the program's
# own; en_US.UTF-8 or any other gives English).
#   scripts/screenshot.sh DIR [LOCALE]
set -euo pipefail
if [ $# -lt 1 ] || [ $# -gt 2 ]; then
    echo "usage: scripts/screenshot.sh DIR [LOCALE]" >&2
    exit 2
fi
out=$(realpath -m "$1")
locale=${2:-zh_CN.UTF-8}
cd "$(dirname "$0")/.."
bin=${VELOMAR_BIN:-build/bin/velomar}
[ -x "$bin" ] || bash scripts/build.sh programs
unset LC_ALL LC_MESSAGES LANGUAGE
export LANG=$locale QT_QPA_PLATFORM=xcb
xvfb-run -a -s "-screen 0 1280x800x24" "$bin" --screenshot "$out"
echo "Pictures: $out/main-dialog.png $out/progress.png $out/more-options.png $out/sharing.png $out/ladder-progress.png"
