// The multivariant playlist of a standards-mode job: what it states is measured on
// the files written and read from the streams.
#include <cmath>
#include <sstream>

#include "multivariant.h"
#include "segmenter.h"
#include "test_support.h"

namespace {

class Multivariant : public EngineTest {
protected:
    void TearDown() override
    {
        set_segmenter_standard(false);
        EngineTest::TearDown();
    }
};

TEST_F(Multivariant, BandwidthsAreMeasuredOnTheSegments)
{
    configure_segmenter("10.0.0.1", 80, 0, 4, "video_list");
    set_segmenter_standard(true);
    int result = 1;
    captured_stdout([&] { result = run_segmenter(media("h264_aac.mp4").c_str(), dir.str().c_str(), "hls"); });
    ASSERT_EQ(result, SEGMENTER_DONE);

    // Bits over EXTINF per segment, from the media playlist and the files.
    std::istringstream index(read_file(dir / "video_list.m3u8"));
    std::string line;
    double seconds = 0, total_seconds = 0, total_bits = 0, peak = 0;
    while (std::getline(index, line)) {
        if (line.rfind("#EXTINF:", 0) == 0) {
            seconds = std::stod(line.substr(8));
        } else if (!line.empty() && line[0] != '#') {
            const std::string name = line.substr(line.rfind('/') + 1, line.size() - line.rfind('/') - 2);
            const double bits = double(fs::file_size(dir / name)) * 8;
            peak = std::fmax(peak, bits / seconds);
            total_bits += bits;
            total_seconds += seconds;
        }
    }
    ASSERT_GT(total_seconds, 11.0);
    // The playlist states them from the exact durations: equal up to rounding.
    const std::string text = read_file(dir / "master.m3u8");
    const auto number = [&](const std::string& key) {
        const size_t at = text.find(key + "=");
        return at == std::string::npos ? -1.0 : std::stod(text.substr(at + key.size() + 1));
    };
    EXPECT_NEAR(number("BANDWIDTH"), std::ceil(peak), 1.0);
    EXPECT_NEAR(number("AVERAGE-BANDWIDTH"), std::ceil(total_bits / total_seconds), 1.0);
    const size_t at = text.find(",CODECS=");
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_EQ(text.substr(0, text.find("BANDWIDTH=")),
              "#EXTM3U\r\n#EXT-X-VERSION:3\r\n#EXT-X-INDEPENDENT-SEGMENTS\r\n#EXT-X-STREAM-INF:");
    EXPECT_EQ(text.substr(at), crlf({",CODECS=\"avc1.64000d,mp4a.40.2\",RESOLUTION=320x240,FRAME-RATE=25.000,"
                                     "VIDEO-RANGE=SDR,CLOSED-CAPTIONS=NONE",
                                     "http://10.0.0.1:80/hls/video_list.m3u8"}));
}

TEST(MultivariantPlaylist, BandwidthIsThePeakOfFullSegmentsAndTheAverageOfAll)
{
    VariantStream e;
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

} // namespace
