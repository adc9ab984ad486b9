// Codec names (RFC 6381) and video range read from real streams.
#include "codecs.h"
#include "segmenter.h"
#include "test_support.h"

namespace {

struct CodecsCase {
    const char* file;
    const char* codecs; // "" : not every stream has a name, so none is stated
    const char* range;  // nullptr: no video
};

void PrintTo(const CodecsCase& c, std::ostream* os)
{
    *os << c.file;
}

using Codecs = EngineParamTest<CodecsCase>;

TEST_P(Codecs, FromTheStreamsParameters)
{
    const CodecsCase& c = GetParam();
    configure_segmenter("127.0.0.1", 80, 0, 10, "video_list");
    captured_stdout([&] { ASSERT_EQ(probe_input(media(c.file).c_str(), segmenter_state.input_ctx), 0); });
    const SegmenterState& s = segmenter_state;
    const StreamSummary summary =
        summarize_streams(s.video_index >= 0 ? s.input_ctx->streams[s.video_index] : nullptr,
                          s.audio_index >= 0 ? s.input_ctx->streams[s.audio_index] : nullptr);
    EXPECT_EQ(summary.codecs, c.codecs);
    EXPECT_STREQ(summary.video_range, c.range);
}

INSTANTIATE_TEST_SUITE_P(
    Media, Codecs,
    testing::Values(
        // H.264 High from an avcC record, and from Annex B parameter sets in MPEG-TS.
        CodecsCase{"h264_aac.mp4", "avc1.64000d,mp4a.40.2", "SDR"},
        CodecsCase{"h264_aac.ts", "avc1.64000d,mp4a.40.2", "SDR"},
        // Constrained Baseline: constraint flags 0xc0.
        CodecsCase{"late_start.ts", "avc1.42c00d", "SDR"},
        CodecsCase{"audio_only.mp3", "mp4a.40.34", nullptr},
        CodecsCase{"h264_ac3.mkv", "avc1.42c00d,ac-3", "SDR"},
        CodecsCase{"h264_eac3.mkv", "avc1.42c00d,ec-3", "SDR"},
        // HEVC Main and Main 10 (with PQ transfer) from libx265.
        CodecsCase{"hevc_main.mp4", "hvc1.1.6.L60.90", "SDR"},
        CodecsCase{"hevc_main10_pq.mp4", "hvc1.2.4.L60.90", "PQ"},
        // MPEG-4 Part 2 has no name here: a partial list would hide the video.
        CodecsCase{"mpeg4_mp3.avi", "", "SDR"}));

} // namespace
