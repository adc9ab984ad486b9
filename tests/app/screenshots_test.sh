#!/usr/bin/env bash
# The desktop program on a virtual X display in each language its environment can ask
# for: every window drawn, in English (en_US) and in Chinese (zh_CN).
#   screenshots_test.sh VELOMAR OUT    pictures in OUT/en_US, OUT/zh_CN and OUT/zh_CN-en
set -euo pipefail
bin=$1 out=$2
fail() { echo "FAIL: $*" >&2; exit 1; }
rm -rf "$out"
# NAME LANG [LANGUAGE]
shoot() {
    env -u LC_ALL -u LC_MESSAGES -u LANGUAGE LANG="$2" ${3:+LANGUAGE=$3} QT_QPA_PLATFORM=xcb \
        xvfb-run -a -s "-screen 0 1280x800x24" "$bin" --screenshot "$out/$1" \
        || fail "velomar --screenshot with LANG=$2 ${3:+LANGUAGE=$3}"
    for f in main-dialog progress more-options sharing ladder-progress; do
        [ -s "$out/$1/$f.png" ] || fail "no $f.png for $1"
    done
}
shoot en_US en_US.UTF-8
shoot zh_CN zh_CN.UTF-8
# A Chinese desktop whose user asks for English: the same fonts, only the texts differ.
shoot zh_CN-en zh_CN.UTF-8 en_US
for f in main-dialog more-options; do
    ! cmp -s "$out/zh_CN/$f.png" "$out/zh_CN-en/$f.png" || fail "$f.png is the same in English and Chinese"
done
echo "ok: pictures in $out"
