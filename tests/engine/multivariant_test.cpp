// The multivariant playlist of a standards-mode job: what it states is measured on
// the files written and read from the streams.
#include <cmath>
#include <regex>
#include <sstream>

#include "multivariant.h"
#include "window.h"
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

    // Bits over EXTINF per entry, from a playlist and the files (or ranges) it lists.
    struct Rates {
        double peak = 0, average = 0;
    };
    const auto rates = [&](const std::string& playlist) {
        std::istringstream index(read_file(dir / playlist));
        std::string line;
        double seconds = 0, bytes = -1, total_seconds = 0, total_bits = 0;
        Rates r;
        while (std::getline(index, line)) {
            if (line.rfind("#EXTINF:", 0) == 0) {
                seconds = std::stod(line.substr(8));
            } else if (line.rfind("#EXT-X-BYTERANGE:", 0) == 0) {
                bytes = std::stod(line.substr(17));
            } else if (!line.empty() && line[0] != '#') {
                const std::string name = line.substr(line.rfind('/') + 1, line.size() - line.rfind('/') - 2);
                const double bits = (bytes >= 0 ? bytes : double(fs::file_size(dir / name))) * 8;
                r.peak = std::fmax(r.peak, bits / seconds);
                total_bits += bits;
                total_seconds += seconds;
                bytes = -1;
            }
        }
        EXPECT_GT(total_seconds, 11.0) << playlist;
        r.average = total_bits / total_seconds;
        return r;
    };
    const Rates media = rates("video_list.m3u8"), iframes = rates("video_list-iframes.m3u8");
    // The playlist states them from the exact durations: equal up to rounding.
    const std::string text = read_file(dir / "master.m3u8");
    // The attribute `key` of the line that starts with `tag`.
    const auto number = [&](const std::string& key, const std::string& tag) {
        const size_t line = text.find(tag);
        const size_t at = text.find(key + "=", line);
        if (line == std::string::npos || at == std::string::npos || (text[at - 1] != ':' && text[at - 1] != ','))
            return -1.0;
        return std::stod(text.substr(at + key.size() + 1));
    };
    EXPECT_NEAR(number("BANDWIDTH", "#EXT-X-STREAM-INF:"), std::ceil(media.peak), 1.0);
    EXPECT_NEAR(number("AVERAGE-BANDWIDTH", "#EXT-X-STREAM-INF:"), std::ceil(media.average), 1.0);
    EXPECT_NEAR(number("BANDWIDTH", "#EXT-X-I-FRAME-STREAM-INF:"), std::ceil(iframes.peak), 1.0);
    EXPECT_NEAR(number("AVERAGE-BANDWIDTH", "#EXT-X-I-FRAME-STREAM-INF:"), std::ceil(iframes.average), 1.0);
    // Numbers as "N": the rest is exact.
    EXPECT_EQ(std::regex_replace(text, std::regex("BANDWIDTH=\\d+"), "BANDWIDTH=N"),
              crlf({"#EXTM3U", "#EXT-X-VERSION:3", "#EXT-X-INDEPENDENT-SEGMENTS",
                    "#EXT-X-STREAM-INF:BANDWIDTH=N,AVERAGE-BANDWIDTH=N,CODECS=\"avc1.64000d,mp4a.40.2\","
                    "RESOLUTION=320x240,FRAME-RATE=25.000,VIDEO-RANGE=SDR,CLOSED-CAPTIONS=NONE",
                    "http://10.0.0.1:80/hls/video_list.m3u8",
                    "#EXT-X-I-FRAME-STREAM-INF:BANDWIDTH=N,AVERAGE-BANDWIDTH=N,CODECS=\"avc1.64000d\","
                    "RESOLUTION=320x240,VIDEO-RANGE=SDR,URI=\"http://10.0.0.1:80/hls/video_list-iframes.m3u8\""}));
}

TEST(MultivariantPlaylist, BandwidthIsThePeakOfFullSegmentsAndTheAverageOfAll)
{
    const auto listed = [](uint32_t max_segments, std::vector<std::pair<uint64_t, double>> sizes) {
        PlaylistWindow window(max_segments, 2, true);
        window.measure_listed(1.0);
        for (const auto& [bytes, seconds] : sizes) {
            Segment s;
            s.bytes = bytes;
            s.seconds = seconds;
            window.add(std::move(s), true);
        }
        return std::pair{window.peak_bandwidth(), window.average_bandwidth()};
    };
    // 2 s segments at 2 and 3 Mbit/s, then a 0.1 s tail whose headers make 4.8 Mbit/s.
    EXPECT_EQ(listed(0, {{500000, 2.0}, {750000, 2.0}, {60000, 0.1}}),
              (std::pair<uint64_t, uint64_t>{3000000u, 2556098u})); // 10,480,000 bits over 4.1 s, rounded up
    // Only a short segment: it is the peak.
    EXPECT_EQ(listed(0, {{10000, 0.5}}).first, 160000u);
    // A window counts what it lists now: the 3 Mbit/s segment has left.
    EXPECT_EQ(listed(2, {{750000, 2.0}, {500000, 2.0}, {250000, 2.0}}),
              (std::pair<uint64_t, uint64_t>{2000000u, 1500000u}));
}

TEST(MultivariantPlaylist, Avc1CodecFromTheSequenceParameterSet)
{
    // Access unit delimiter, then an SPS of High profile (100), no constraints, level 3.1.
    const uint8_t au[] = {0, 0, 0, 1, 0x09, 0xf0, 0, 0, 0, 1, 0x67, 0x64, 0x00, 0x1f, 0xac};
    EXPECT_EQ(avc1_codec(au, sizeof au), "avc1.64001F");
    EXPECT_EQ(avc1_codec(au, 8), ""); // cut before the SPS
}

} // namespace
