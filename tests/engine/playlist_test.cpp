// The playlist model (window, measured tags) and its pure writers.
#include "iframes.h"
#include "playlist.h"
#include "test_support.h"

namespace {

Segment entry(uint32_t n, double seconds)
{
    Segment e;
    e.number = n;
    e.uri = "s" + std::to_string(n) + ".ts";
    e.whole_seconds = uint32_t(seconds + 0.5);
    e.seconds = seconds;
    return e;
}

TEST(PlaylistWindow, OldestLeavesOnceTheWindowIsFull)
{
    PlaylistWindow window(2, 10, false);
    std::vector<uint32_t> left;
    for (uint32_t n = 1; n <= 4; ++n)
        left.push_back(window.add(entry(n, 10), true).number);
    EXPECT_EQ(left, (std::vector<uint32_t>{0, 0, 1, 2}));
    window.end();
    EXPECT_EQ(classic_playlist_text(window.playlist()),
              crlf({"#EXTM3U", "#EXT-X-TARGETDURATION:10", "#EXT-X-MEDIA-SEQUENCE:3", "#EXTINF:10,", "s3.ts",
                    "#EXTINF:10,", "s4.ts", "#EXT-X-ENDLIST"}));
}

TEST(PlaylistWindow, MeasuredTagsFollowTheSegments)
{
    PlaylistWindow window(0, 2, true);
    EXPECT_EQ(standard_playlist_text(window.playlist()),
              crlf({"#EXTM3U", "#EXT-X-VERSION:3", "#EXT-X-TARGETDURATION:2", "#EXT-X-PLAYLIST-TYPE:EVENT"}));
    window.add(entry(1, 2.0), true);
    window.add(entry(2, 3.5), true); // rounds to 4: the target rises
    window.end();
    EXPECT_EQ(standard_playlist_text(window.playlist()),
              crlf({"#EXTM3U", "#EXT-X-VERSION:3", "#EXT-X-TARGETDURATION:4", "#EXT-X-PLAYLIST-TYPE:VOD",
                    "#EXT-X-INDEPENDENT-SEGMENTS", "#EXTINF:2.000,", "s1.ts", "#EXTINF:3.500,", "s2.ts",
                    "#EXT-X-ENDLIST"}));

    // One segment that does not open on a key frame, even one that has left the
    // window, and the segments are not independent; a window has no playlist type.
    PlaylistWindow sliding(1, 2, true);
    sliding.add(entry(1, 2.0), false);
    sliding.add(entry(2, 2.0), true);
    EXPECT_FALSE(sliding.playlist().independent_segments);
    EXPECT_EQ(sliding.playlist().playlist_type, nullptr);
    EXPECT_EQ(sliding.playlist().media_sequence, 2u);
}

TEST(PlaylistWindow, ClassicModelKeepsTheConfiguredTarget)
{
    PlaylistWindow window(0, 2, false);
    window.add(entry(1, 7.0), false);
    EXPECT_EQ(classic_playlist_text(window.playlist()),
              crlf({"#EXTM3U", "#EXT-X-TARGETDURATION:2", "#EXTINF:7,", "s1.ts"}));
}

TEST(MultivariantPlaylist, AudioOnlyVariantStatesNoPicture)
{
    Presentation playlist;
    VariantStream& v = playlist.variants.emplace_back().stream;
    v.uri = "a.m3u8";
    v.bandwidth = 70001;
    v.average_bandwidth = 65000;
    v.codecs = "mp4a.40.2";
    EXPECT_EQ(multivariant_playlist_text(playlist),
              crlf({"#EXTM3U", "#EXT-X-VERSION:3",
                    "#EXT-X-STREAM-INF:BANDWIDTH=70001,AVERAGE-BANDWIDTH=65000,CODECS=\"mp4a.40.2\"", "a.m3u8"}));
}

// Standards mode's per-segment tags, in the order RFC 8216 puts no constraint on but
// players expect (each before its EXTINF), and the version they need.
TEST(PlaylistWindow, SegmentTagsAndTheVersionTheyNeed)
{
    PlaylistWindow window(2, 2, true);
    Segment first = entry(1, 2.0);
    first.date_time_ms = 1797493367120; // 2026-12-17T07:42:47.120Z
    first.byte_length = 1000;
    first.byte_offset = 800;
    window.set_map("v.mp4", 800);
    window.add(first, true);
    Segment second = entry(2, 1.5);
    second.discontinuity = true;
    second.byte_length = 500;
    second.byte_offset = 1800;
    window.add(second, true);
    EXPECT_EQ(standard_playlist_text(window.playlist()),
              crlf({"#EXTM3U", "#EXT-X-VERSION:6", "#EXT-X-TARGETDURATION:2", "#EXT-X-MEDIA-SEQUENCE:1",
                    "#EXT-X-INDEPENDENT-SEGMENTS", "#EXT-X-MAP:URI=\"v.mp4\",BYTERANGE=\"800@0\"",
                    "#EXT-X-PROGRAM-DATE-TIME:2026-12-17T07:42:47.120Z", "#EXT-X-BYTERANGE:1000@800",
                    "#EXTINF:2.000,", "s1.ts", "#EXT-X-DISCONTINUITY", "#EXT-X-BYTERANGE:500@1800",
                    "#EXTINF:1.500,", "s2.ts"}));

    // Once the discontinuity has left the window, the sequence counts it; without a
    // map, byte ranges need version 4.
    window.set_map("", -1);
    window.add(entry(3, 2.0), true);
    const std::string head = crlf({"#EXTM3U", "#EXT-X-VERSION:4", "#EXT-X-TARGETDURATION:2", "#EXT-X-MEDIA-SEQUENCE:2"});
    EXPECT_EQ(standard_playlist_text(window.playlist()).substr(0, head.size()), head);
    window.add(entry(4, 2.0), true);
    EXPECT_EQ(window.playlist().discontinuity_sequence, 1u);
    EXPECT_NE(standard_playlist_text(window.playlist()).find("#EXT-X-MEDIA-SEQUENCE:3\r\n#EXT-X-DISCONTINUITY-SEQUENCE:1\r\n"),
              std::string::npos);
}

// Key frames at 0, 1.5 and 2.5 s of 3 s segments; one past the segment's end is left out.
TEST(IFrameWindow, EntriesLastUntilTheNextKeyFrameAndLeaveWithTheirSegment)
{
    IFrameWindow window(true);
    window.set_map("init.mp4", -1);
    const std::vector<KeyFrameRange> frames{{100, 40, 0.0}, {500, 30, 1.5}, {900, 20, 2.5}, {990, 5, 3.2}};
    Segment first = entry(1, 3.0);
    first.date_time_ms = 1000;
    window.add(first, frames);
    Segment second = entry(2, 3.0);
    second.discontinuity = true;
    window.add(second, {{0, 60, 0.0}});
    MediaPlaylist media;
    media.end_list = true;
    window.follow(media);
    EXPECT_EQ(standard_playlist_text(window.playlist()),
              crlf({"#EXTM3U", "#EXT-X-VERSION:5", "#EXT-X-TARGETDURATION:3", "#EXT-X-MEDIA-SEQUENCE:1",
                    "#EXT-X-I-FRAMES-ONLY", "#EXT-X-MAP:URI=\"init.mp4\"", "#EXT-X-PROGRAM-DATE-TIME:1970-01-01T00:00:01.000Z",
                    "#EXT-X-BYTERANGE:40@100", "#EXTINF:1.500,", "s1.ts", "#EXT-X-BYTERANGE:30@500",
                    "#EXTINF:1.000,", "s1.ts", "#EXT-X-BYTERANGE:20@900", "#EXTINF:0.500,", "s1.ts",
                    "#EXT-X-DISCONTINUITY", "#EXT-X-BYTERANGE:60@0", "#EXTINF:3.000,", "s2.ts", "#EXT-X-ENDLIST"}));
    // Peak: 20 bytes over 0.5 s; average: 150 bytes over 6 s.
    EXPECT_EQ(window.peak_bandwidth(), 320u);
    EXPECT_EQ(window.average_bandwidth(), 200u);

    window.keep_from(2);
    EXPECT_EQ(window.playlist().media_sequence, 4u);
    EXPECT_EQ(window.playlist().discontinuity_sequence, 0u);
    window.keep_from(3);
    EXPECT_EQ(window.playlist().discontinuity_sequence, 1u);
    EXPECT_TRUE(window.playlist().entries.empty());
}

} // namespace
