#!/usr/bin/env bash
# Generates the test media into DIR (once: existing files are kept).
#   make_media.sh DIR
set -euo pipefail
dir=$1
mkdir -p "$dir"
cd "$dir"

ff() { ffmpeg -hide_banner -nostdin -loglevel error -y "$@"; }
V="-f lavfi -i testsrc2=size=320x240:rate=25"
A="-f lavfi -i sine=frequency=440:sample_rate=48000"
A2="-f lavfi -i sine=frequency=880:sample_rate=44100"
X264="-c:v libx264 -preset ultrafast -tune zerolatency -bf 0 -g 25 -pix_fmt yuv420p"
X264B="-c:v libx264 -preset veryfast -bf 3 -g 50 -pix_fmt yuv420p"
AAC="-c:a aac -b:a 64k"

# make NAME ARGS...: writes NAME unless it is already there.
make() {
    local name=$1; shift
    [ -s "$name" ] && return 0
    local ext=${name##*.}
    ff "$@" "$name.part.$ext"
    mv "$name.part.$ext" "$name"
}

printf '1\n00:00:00,000 --> 00:00:02,000\nhello\n\n2\n00:00:02,500 --> 00:00:04,000\nworld\n' > subs.srt
# Cues of two languages (the times are in tests/e2e/tracks.mjs too), and a PGS stream of
# one empty display set: bitmap subtitles, which ffmpeg cannot make from text.
printf '1\n00:00:00,500 --> 00:00:01,500\none\n\n2\n00:00:02,500 --> 00:00:03,500\ntwo\n\n3\n00:00:04,200 --> 00:00:06,800\nthree\n\n4\n00:00:09,000 --> 00:00:09,900\nfour\n' > tracks_en.srt
printf '1\n00:00:01,000 --> 00:00:02,000\nun\n\n2\n00:00:03,000 --> 00:00:04,500\ndeux\n\n3\n00:00:07,000 --> 00:00:08,000\ntrois\n\n4\n00:00:10,000 --> 00:00:11,000\nquatre\n' > tracks_fr.srt
printf 'PG\x00\x00\x00\x00\x00\x00\x00\x00\x16\x00\x0b\x07\x80\x04\x38\x10\x00\x00\x80\x00\x00\x00PG\x00\x00\x00\x00\x00\x00\x00\x00\x80\x00\x00' > pgs.sup
printf 'this is not a media file\n%.0s' {1..50} > not_media.bin

make h264_aac.mp4      $V $A -t 12 $X264B $AAC &
# A minute of live channel, a key frame every second (low-latency playback).
make live_60s.ts       $V $A -t 60 $X264 $AAC &
make h264_only.mp4     $V -t 6 $X264B &
make aac_only.mp4      $A -t 6 $AAC &
make h264_aac.mov      $V $A -t 6 $X264B $AAC &
make h264_aac.flv      $V $A -t 12 $X264B $AAC &
make h264_aac.mkv      $V $A -t 12 $X264B $AAC &
make h264_aac.ts       $V $A -t 6 $X264B $AAC &
make mpeg4_mp3.avi     $V $A -t 6 -c:v mpeg4 -q:v 5 -c:a libmp3lame -b:a 64k &
make wmv2_wma.wmv      $V $A -t 6 -c:v wmv2 -b:v 500k -c:a wmav2 -b:a 64k &
make one_frame.flv     $V -frames:v 1 $X264 &
make h264_wma.mkv      $V $A -t 6 $X264 -c:a wmav2 -b:a 64k &
make audio_only.mp3    $A -t 6 -c:a libmp3lame -b:a 64k &
wait
make two_audio_sub.mkv $V $A $A2 -i subs.srt -t 6 -map 0 -map 1 -map 2 -map 3 $X264 $AAC -c:s srt &
make two_video.mkv     $V -f lavfi -i testsrc=size=160x120:rate=25 $A -t 6 -map 0 -map 1 -map 2 $X264 $AAC &
make subtitle_only.mkv -i subs.srt -c:s srt &
# Two audio languages (stereo English, mono German), two SubRip tracks and a PGS track.
make tracks.mkv        $V $A $A2 -i tracks_en.srt -i tracks_fr.srt -f sup -i pgs.sup -t 12 \
    -map 0 -map 1 -map 2 -map 3 -map 4 -map 5 $X264B $AAC -ac:a:0 2 -c:s srt -c:s:2 copy \
    -metadata:s:a:0 language=eng -metadata:s:a:1 language=deu \
    -metadata:s:s:0 language=eng -metadata:s:s:1 language=fra -metadata:s:s:2 language=eng &
# 45 s of video every 0.04 s on a 1 ms time base, audio ending first so a video
# packet is last.
make worked_example.flv $V -f lavfi -i sine=frequency=440:sample_rate=48000:duration=44 \
    -t 45 $X264 $AAC &
# AVI keeps no pts: with B-frames some packets come without one.
make mpeg4_bframes.avi $V -t 6 -c:v mpeg4 -bf 2 -q:v 5 &
# Audio with cover art, which the library lists as a video stream.
make aac_cover.mp4     $A -f lavfi -i testsrc2=size=64x64:rate=1 -t 6 -map 0 -map 1 -frames:v 1 $AAC \
    -c:v mjpeg -disposition:v attached_pic &
# Video only, whose first packet is already 12 s in.
make late_start.ts     $V -t 6 $X264 -output_ts_offset 12 -muxdelay 0 -muxpreload 0 &
# MPEG-TS that starts 3.88 s in, key frames every 2.4 s so that cuts on key
# frames fall past multiples of the target.
make h264_aac_late.ts  $V $A -t 14 $X264B -g 60 -keyint_min 60 -sc_threshold 0 $AAC -output_ts_offset 2.5 &
# Codecs a multivariant playlist names: AC-3, E-AC-3, HEVC Main, HEVC Main 10 with PQ.
make h264_ac3.mkv      $V $A -t 2 $X264 -c:a ac3 -b:a 96k &
make h264_eac3.mkv     $V $A -t 2 $X264 -c:a eac3 -b:a 96k &
X265="-c:v libx265 -preset ultrafast -x265-params log-level=error"
make hevc_main.mp4     $V -t 2 $X265 -pix_fmt yuv420p -tag:v hvc1 &
make hevc_main10_pq.mp4 $V -t 2 $X265 -pix_fmt yuv420p10le -tag:v hvc1 \
    -color_primaries bt2020 -color_trc smpte2084 -colorspace bt2020nc &
# 720p with B-frames and stereo AAC-LC at 128 kbit/s, for the transcoding ladder.
make h264_aac_720p.mp4 -f lavfi -i testsrc2=size=1280x720:rate=25 $A -t 6 $X264B -ac 2 -c:a aac -b:a 128k &
# Audio only, long enough for well over 1024 one-second segments.
make long_audio.mp4    -f lavfi -i sine=frequency=440:sample_rate=8000 -t 1100 -ac 1 -c:a aac -b:a 16k &
wait

# Two MPEG-TS clips end to end, as `cat` joins them: the second one's timestamps start
# again from the beginning (restart), or run on (after 0.1 s) at another picture size (resize).
joined() {
    local name=$1; shift
    [ -s "$name" ] && return 0
    ff $V $A -t 4 $X264 $AAC "$name.a.ts"
    ff "$@" "$name.b.ts"
    cat "$name.a.ts" "$name.b.ts" > "$name.part"
    rm -f "$name.a.ts" "$name.b.ts"
    mv "$name.part" "$name"
}
joined restart.ts $V $A -t 4 $X264 $AAC &
joined resize.ts -f lavfi -i testsrc2=size=160x120:rate=25 $A -t 4 $X264 $AAC -output_ts_offset 4.1 &
wait
# HEVC (libx265, key frames every second) for fragmented MP4 output.
make hevc_aac.mp4 $V $A -t 6 -c:v libx265 -preset ultrafast -x265-params keyint=25:min-keyint=25:log-level=error \
    -pix_fmt yuv420p $AAC
