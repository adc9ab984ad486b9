#!/usr/bin/env bash
# Checks of the Debian package, run by CTest (label package).
#   package_test.sh build DIR                 makes DIR/velomar_VERSION_ARCH.deb with cpack
#   package_test.sh unpacked DIR VERSION MEDIA  runs the programs from the unpacked package
#   package_test.sh fields DIR VERSION MAINTAINER  control fields: Depends and the rest
#   package_test.sh lintian DIR               no lintian errors (warnings are printed)
set -euo pipefail

fail() { echo "FAIL: $*" >&2; exit 1; }
deb_in() {
    local debs=("$1"/velomar_*.deb)
    [ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "no single velomar_*.deb in $1"
    echo "${debs[0]}"
}

mode=$1
dir=$2
case "$mode" in
build)
    config=$3
    rm -rf "$dir"
    mkdir -p "$dir"
    cpack --config "$config" -B "$dir"
    deb=$(deb_in "$dir")
    arch=$(dpkg --print-architecture)
    version=$(dpkg-deb -f "$deb" Version)
    [ "$(basename "$deb")" = "velomar_${version}_${arch}.deb" ] || fail "package file named $(basename "$deb")"
    ;;

unpacked)
    version=$3 media=$4
    deb=$(deb_in "$dir")
    root=$(mktemp -d)
    trap 'rm -rf "$root"' EXIT
    dpkg-deb -x "$deb" "$root"
    for f in usr/bin/velomar usr/bin/velomar-cli usr/lib/velomar/modules/velomar-cli-network.so \
             usr/share/applications/velomar.desktop \
             usr/share/icons/hicolor/48x48/apps/velomar.png usr/share/icons/hicolor/256x256/apps/velomar.png \
             usr/share/man/man1/velomar.1.gz usr/share/man/man1/velomar-cli.1.gz \
             usr/share/doc/velomar/copyright usr/share/doc/velomar/changelog.gz \
             usr/share/velomar/web/player.html usr/share/velomar/web/hls.min.js \
             usr/share/velomar/web/hls.js-LICENSE.txt usr/share/velomar/web/shaka-player.compiled.js \
             usr/share/velomar/web/shaka-player-LICENSE.txt; do
        [ -s "$root/$f" ] || fail "the package lacks /$f"
    done
    # Only what belongs to the programs: nothing from the build tree or the tests.
    unexpected=$(cd "$root" && find . -type f | grep -v -E '^\./usr/(bin/velomar(-cli)?|lib/velomar/modules/velomar-cli-network\.so|share/(applications|icons/hicolor|man/man1|doc/velomar|velomar/web)/)' || true)
    [ -z "$unexpected" ] || fail "unexpected files in the package: $unexpected"

    cli=$root/usr/bin/velomar-cli
    [ "$("$cli" --version)" = "velomar-cli $version" ] || fail "velomar-cli --version: $("$cli" --version)"
    out=$root/job/hls
    "$cli" --server 127.0.0.1 --port 8080 --duration 2 "$media/aac_only.mp4" "$out" >/dev/null 2>&1 \
        || fail "a job with the unpacked velomar-cli failed"
    playlist=$(tr -d '\r' <"$out/video_list.m3u8") # lines end in CR LF
    grep -q '^#EXT-X-ENDLIST$' <<<"$playlist" || fail "the playlist has no end tag"
    segments=$(grep -c '^http://127.0.0.1:8080/hls/video_list.ts-[0-9]*.ts$' <<<"$playlist" || true)
    [ "$segments" -ge 2 ] || fail "the playlist lists $segments segments"
    for url in $(grep '^http' <<<"$playlist"); do
        [ -s "$out/${url##*/}" ] || fail "listed segment ${url##*/} is missing"
    done
    # Served, the unpacked program finds its player page and hls.js beside itself.
    port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
    "$cli" --serve --listen 127.0.0.1 --port "$port" "$out" >/dev/null 2>&1 &
    server=$!
    served=$(python3 - "$port" <<'PY'
import sys, time, urllib.request
for _ in range(50):
    try:
        print(" ".join(str(len(urllib.request.urlopen(f"http://127.0.0.1:{sys.argv[1]}/{name}", timeout=5).read()))
                       for name in ("player.html", "hls.min.js")))
        break
    except OSError:
        time.sleep(0.1)
PY
)
    kill "$server"; wait "$server" || true
    [ "$served" = "$(stat -c %s "$root/usr/share/velomar/web/player.html") $(stat -c %s "$root/usr/share/velomar/web/hls.min.js")" ] \
        || fail "the unpacked velomar-cli --serve did not serve its player page and hls.js (got '$served')"

    # The desktop program starts from the package and draws its windows.
    QT_QPA_PLATFORM=offscreen "$root/usr/bin/velomar" --screenshot "$root/shots" >/dev/null 2>&1 \
        || fail "the unpacked velomar did not start"
    [ -s "$root/shots/main-dialog.png" ] || fail "the unpacked velomar drew no main dialog"
    # Its English texts are built in: on a Chinese desktop (same fonts), asking for English
    # changes the window.
    for language in zh_CN en_US; do
        env -u LC_ALL LANG=zh_CN.UTF-8 LANGUAGE=$language QT_QPA_PLATFORM=offscreen "$root/usr/bin/velomar" \
            --screenshot "$root/shots-$language" >/dev/null 2>&1 \
            || fail "the unpacked velomar did not start with LANGUAGE=$language"
    done
    ! cmp -s "$root/shots-zh_CN/main-dialog.png" "$root/shots-en_US/main-dialog.png" \
        || fail "the unpacked velomar shows the same texts in Chinese and English"

    # The manual page follows the program: every option of --help is in it.
    page=$(zcat "$root/usr/share/man/man1/velomar-cli.1.gz" | sed 's/\\-/-/g')
    for opt in $("$cli" --help | grep -o -E -- '--[a-z][a-z-]*' | sort -u); do
        grep -q -- "$opt" <<<"$page" || fail "velomar-cli.1 does not mention $opt"
    done
    grep -q "velomar-cli $version" <<<"$page" || fail "velomar-cli.1 does not carry version $version"
    zcat "$root/usr/share/man/man1/velomar.1.gz" | grep -q "Velomar $version" \
        || fail "velomar.1 does not carry version $version"
    ;;

fields)
    version=$3 maintainer=$4
    deb=$(deb_in "$dir")
    field() { dpkg-deb -f "$deb" "$1"; }
    [ "$(field Package)" = velomar ] || fail "Package: $(field Package)"
    [ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
    [ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture: $(field Architecture)"
    [ "$(field Section)" = video ] || fail "Section: $(field Section)"
    [ "$(field Maintainer)" = "$maintainer" ] || fail "Maintainer: $(field Maintainer)"
    [ "$(field Description | wc -l)" -ge 4 ] || fail "no long description"
    depends=$(field Depends)
    echo "Depends: $depends"
    # Runtime libraries as dpkg-shlibdeps found them, never a development package.
    for lib in libavformat libavcodec libavutil libqt6core libqt6gui libqt6widgets; do
        grep -q -E "(^|, )${lib}[0-9]+( |,|$)" <<<"$depends" || fail "Depends lacks $lib"
    done
    ! grep -q -- '-dev' <<<"$depends" || fail "Depends names a development package"
    ;;

lintian)
    deb=$(deb_in "$dir")
    start=$SECONDS
    # Root is how CI runs; lintian only mentions it.
    tags=$(lintian --fail-on none "$deb" 2>&1 | grep -v 'running with root privileges' || true)
    echo "lintian took $((SECONDS - start)) s"
    [ -z "$tags" ] || echo "$tags"
    ! grep -q '^E: ' <<<"$tags" || fail "lintian reports errors"
    ;;

*)
    fail "unknown mode $mode"
    ;;
esac
echo "ok: $mode"
