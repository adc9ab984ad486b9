#!/usr/bin/env bash
# The desktop program on a virtual X display in each language its environment can ask
# for: every window drawn, Chinese and English pictures different.
#   screenshots_test.sh VELOMAR OUT    pictures in OUT/en_US and OUT/zh_CN
set -euo pipefail
bin=$1 out=$2
fail() { echo "FAIL: $*" >&2; exit 1; }
rm -rf "$out"
for lang in en_US zh_CN; do
    env -u LC_ALL -u LC_MESSAGES -u LANGUAGE LANG=$lang.UTF-8 QT_QPA_PLATFORM=xcb \
        xvfb-run -a -s "-screen 0 1280x800x24" "$bin" --screenshot "$out/$lang" \
        || fail "velomar --screenshot with LANG=$lang.UTF-8"
    for f in main-dialog progress more-options sharing ladder-progress; do
        [ -s "$out/$lang/$f.png" ] || fail "no $f.png for $lang"
    done
done
for f in main-dialog more-options; do
    ! cmp -s "$out/en_US/$f.png" "$out/zh_CN/$f.png" || fail "$f.png is the same in English and Chinese"
done
echo "ok: pictures in $out"
