#include <gtest/gtest.h>

#include "multivariant.h"

TEST(MultivariantPlaylist, GoldenTextBestFirstAndAudioOnlyWithoutPictureAttributes)
{
    VariantEntry hd{"720p/video_list.m3u8", 2309392, 2222912, "avc1.64001F,mp4a.40.2", 1280, 720, 25.0};
    VariantEntry low{"234p/video_list.m3u8", 357952, 0, "", 416, 234, 29.97002997};
    VariantEntry audio{"audio/video_list.m3u8", 140000, 131000, "mp4a.40.2", 0, 0, 0.0};
    EXPECT_EQ(multivariant_playlist_text({hd, low}, true),
              "#EXTM3U\r\n#EXT-X-VERSION:3\r\n#EXT-X-INDEPENDENT-SEGMENTS\r\n"
              "#EXT-X-STREAM-INF:BANDWIDTH=2309392,AVERAGE-BANDWIDTH=2222912,CODECS=\"avc1.64001F,mp4a.40.2\","
              "RESOLUTION=1280x720,FRAME-RATE=25.000\r\n720p/video_list.m3u8\r\n"
              "#EXT-X-STREAM-INF:BANDWIDTH=357952,RESOLUTION=416x234,FRAME-RATE=29.970\r\n234p/video_list.m3u8\r\n");
    EXPECT_EQ(multivariant_playlist_text({audio}, false),
              "#EXTM3U\r\n#EXT-X-VERSION:3\r\n"
              "#EXT-X-STREAM-INF:BANDWIDTH=140000,AVERAGE-BANDWIDTH=131000,CODECS=\"mp4a.40.2\"\r\n"
              "audio/video_list.m3u8\r\n");
}

TEST(MultivariantPlaylist, BandwidthIsThePeakOfFullSegmentsAndTheAverageOfAll)
{
    VariantEntry e;
    // 2 s segments at 2 and 3 Mbit/s, then a 0.1 s tail whose headers make 4.8 Mbit/s.
    measure_bandwidth({{500000, 2.0}, {750000, 2.0}, {60000, 0.1}}, 2.0, &e);
    EXPECT_EQ(e.bandwidth, 3000000u);
    EXPECT_EQ(e.average_bandwidth, 2556098u); // 10,480,000 bits over 4.1 s, rounded up
    // Only a short segment: it is the peak.
    measure_bandwidth({{10000, 0.5}}, 2.0, &e);
    EXPECT_EQ(e.bandwidth, 160000u);
}

TEST(MultivariantPlaylist, Avc1CodecFromTheSequenceParameterSet)
{
    // Access unit delimiter, then an SPS of High profile (100), no constraints, level 3.1.
    const uint8_t au[] = {0, 0, 0, 1, 0x09, 0xf0, 0, 0, 0, 1, 0x67, 0x64, 0x00, 0x1f, 0xac};
    EXPECT_EQ(avc1_codec(au, sizeof au), "avc1.64001F");
    EXPECT_EQ(avc1_codec(au, 8), ""); // cut before the SPS
}
