#!/usr/bin/env bash
# Installs the Debian packages Velomar needs; does nothing when they are all there.
#   scripts/deps.sh build   compiler, FFmpeg (with libswscale, libswresample), OpenSSL, Qt (with its Linguist
#                           tools, which compile the desktop program's translations), fonts, libmicrohttpd,
#                           nghttp2 (the server's HTTP/2), CLI11, libqrencode, libcurl, zlib, Node.js and
#                           npm (hls.js for the server's player page comes from npm)
#   scripts/deps.sh test    the above, plus what the tests drive (ffmpeg, openssl, curl, nghttp and
#                           h2load (HTTP/2 client and benchmark), Xvfb, Chromium,
#                           nginx as a WebDAV origin, GStreamer for HEVC playback, zbarimg to read
#                           the desktop program's QR code, and clang with libFuzzer for the fuzz target)
#   scripts/deps.sh package the build set, plus what makes and checks the .deb (test has it too)
set -euo pipefail

build_pkgs=(cmake ninja-build g++ pkg-config
            libavformat-dev libavcodec-dev libavutil-dev libssl-dev
            libswscale-dev libswresample-dev
            qt6-base-dev qt6-tools-dev qt6-l10n-tools qt6-translations-l10n fonts-wqy-microhei
            libmicrohttpd-dev libnghttp2-dev libcli11-dev libqrencode-dev zlib1g-dev libcurl4-openssl-dev ffmpeg help2man nodejs)
package_pkgs=(dpkg-dev file lintian desktop-file-utils)
test_pkgs=(libgtest-dev libgmock-dev python3 openssl curl nghttp2-client xvfb xauth chromium nginx-light zbar-tools
           gstreamer1.0-tools gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-libav
           clang-14 libclang-rt-14-dev libfuzzer-14-dev)
# Node.js from other sources brings its own npm and conflicts with Debian's package.
command -v npm >/dev/null || build_pkgs+=(npm)

pkgs=("${build_pkgs[@]}")
case "${1:-build}" in
    test) pkgs+=("${package_pkgs[@]}" "${test_pkgs[@]}") ;;
    package) pkgs+=("${package_pkgs[@]}") ;;
esac

missing=()
for p in "${pkgs[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
sudo=""
[ "$(id -u)" -ne 0 ] && sudo=sudo
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
