// Standards mode: cuts on key frames, a clock from the input's first timestamp,
// exact durations and the versioned tags; the classic output is unchanged by it.
#include "segmenter.h"
#include "test_support.h"

namespace {

struct StandardCase {
    const char* name;
    const char* file;
    uint32_t duration;
    uint32_t max_segments;
    std::string tags;                 // lines after #EXTM3U, before the entries
    std::vector<std::string> extinf;  // listed durations, in order
    uint32_t first_listed;
};

// The tags of a finished playlist that keeps every segment.
std::string vod_tags(uint32_t target)
{
    return "#EXT-X-VERSION:3\r\n#EXT-X-TARGETDURATION:" + std::to_string(target) +
           "\r\n#EXT-X-PLAYLIST-TYPE:VOD\r\n#EXT-X-INDEPENDENT-SEGMENTS\r\n";
}

void PrintTo(const StandardCase& c, std::ostream* os)
{
    *os << c.name;
}

class StandardMode : public EngineParamTest<StandardCase> {
protected:
    void TearDown() override
    {
        set_segmenter_standard(false);
        EngineParamTest<StandardCase>::TearDown();
    }
};

TEST_P(StandardMode, ExactPlaylist)
{
    const StandardCase& c = GetParam();
    configure_segmenter("10.0.0.1", 80, c.max_segments, c.duration, "video_list");
    set_segmenter_standard(true);
    // The playlist as a player sees it while the job runs.
    struct Seen {
        std::string path;
        bool event_while_running = false;
        bool endlist_while_running = false;
    } seen{dir / "video_list.m3u8"};
    set_segmenter_progress(
        [](double fraction, void* user) {
            auto* seen = static_cast<Seen*>(user);
            if (fraction >= 1.0) // reported once the job is done
                return;
            const std::string text = read_file(seen->path);
            seen->event_while_running |= text.find("#EXT-X-PLAYLIST-TYPE:EVENT\r\n") != std::string::npos;
            seen->endlist_while_running |= text.find("#EXT-X-ENDLIST") != std::string::npos;
        },
        &seen);
    int result = 1;
    captured_stdout([&] { result = run_segmenter(media(c.file).c_str(), dir.str().c_str(), "hls"); });
    ASSERT_EQ(result, SEGMENTER_DONE);

    std::string expected = "#EXTM3U\r\n" + c.tags;
    uint32_t n = c.first_listed;
    for (const std::string& extinf : c.extinf)
        expected += "#EXTINF:" + extinf + ",\r\nhttp://10.0.0.1:80/hls/video_list.ts-" + std::to_string(n++) + ".ts\r\n";
    expected += "#EXT-X-ENDLIST\r\n";
    EXPECT_EQ(read_file(dir / "video_list.m3u8"), expected);
    EXPECT_EQ(seen.event_while_running, c.max_segments == 0);
    EXPECT_FALSE(seen.endlist_while_running);
}

INSTANTIATE_TEST_SUITE_P(
    Media, StandardMode,
    testing::Values(
        // Key frames every second: cuts fall where the classic rule puts them, and the
        // last segment runs to the end of its last frame (44.96 s + 0.04 s).
        StandardCase{"WorkedExample", "worked_example.flv", 10, 0,
                     vod_tags(10),
                     {"10.000", "10.000", "10.000", "10.000", "5.000"}, 1},
        // Key frames every 2 s with B-frames: a 3 s target waits for the key frame at
        // 4 s, and the target duration rises to what is listed.
        StandardCase{"KeyFramesDecide", "h264_aac.mp4", 3, 0,
                     vod_tags(4),
                     {"4.000", "4.000", "4.000"}, 1},
        // The first packet is 12 s in: the first segment is a full one.
        StandardCase{"LateStart", "late_start.ts", 2, 0,
                     vod_tags(2),
                     {"2.000", "2.000", "2.000"}, 1},
        // Millisecond timestamps: a key frame exactly one target after the segment's
        // start cuts, though the seconds differ from it in the last bit.
        StandardCase{"ExactlyOnTarget", "two_audio_sub.mkv", 2, 0,
                     vod_tags(2),
                     {"2.000", "2.000", "2.000"}, 1},
        // A sliding window is no event or VOD playlist.
        StandardCase{"Window", "worked_example.flv", 10, 2,
                     "#EXT-X-VERSION:3\r\n#EXT-X-TARGETDURATION:10\r\n#EXT-X-MEDIA-SEQUENCE:4\r\n"
                     "#EXT-X-INDEPENDENT-SEGMENTS\r\n",
                     {"10.000", "5.000"}, 4}),
    [](const testing::TestParamInfo<StandardCase>& info) { return info.param.name; });

} // namespace
