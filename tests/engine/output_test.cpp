/*
 * Checks that open_output builds an output context from a probed input and that close_output
 * releases it. Each case first calls configure_segmenter, then probe_input to fill
 * segmenter_state, then sets output_filename, and only then calls open_output, because open_output
 * reads all of these from the shared state. The parameterised test checks the stream kinds and ids
 * of the output. The failure tests cover an output path that cannot be opened and a header the
 * muxer refuses, and check what each leaves behind.
 */
#include "segmenter.h"
#include "test_support.h"

namespace {

// The expected kinds put audio before video, and the loop below checks this order position by
// position.
struct OutputCase {
    const char* file;
    std::vector<AVMediaType> streams; // output stream kinds, by number
};

void PrintTo(const OutputCase& c, std::ostream* os)
{
    *os << c.file;
}

class Output : public EngineParamTest<OutputCase> {
protected:
    void SetUp() override
    {
        EngineParamTest<OutputCase>::SetUp();
        // Third argument 50 is max_segments and fourth is the duration, as configure_segmenter
        // takes them elsewhere.
        configure_segmenter("127.0.0.1", 80, 50, 10, "video_list");
    }
};

TEST_P(Output, AudioFirstWithIdsEqualToNumbers)
{
    const OutputCase& c = GetParam();
    captured_stdout([&] { ASSERT_EQ(probe_input(media(c.file).c_str(), segmenter_state.input_ctx), 0); });
    // The name follows the segment naming, basename "video_list.ts" plus "-1.ts", so it reads as
    // the first segment.
    segmenter_state.output_filename = dir / "video_list.ts-1.ts";
    // open_output returns 1 on success and 0 when the file cannot be opened, as the failure test
    // below shows.
    ASSERT_EQ(open_output(), 1);

    const AVFormatContext* ctx = segmenter_state.output_ctx.get();
    ASSERT_EQ(ctx->nb_streams, c.streams.size());
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
        EXPECT_EQ(ctx->streams[i]->codecpar->codec_type, c.streams[i]) << "stream " << i;
        // Each stream's id must equal its position, so stream 0 has id 0 and stream 1 has id 1.
        EXPECT_EQ(ctx->streams[i]->id, int(i));
    }
    // A stream pointer and its index are set together or both left unset, whatever kinds the input
    // holds.
    EXPECT_EQ(segmenter_state.audio_stream != nullptr, segmenter_state.audio_index != -1);
    EXPECT_EQ(segmenter_state.video_stream != nullptr, segmenter_state.video_index != -1);

    EXPECT_EQ(close_output(), 1);
    // After a successful close the file stays on disk, but no context is left in the state.
    EXPECT_EQ(segmenter_state.output_ctx, nullptr);
    EXPECT_TRUE(fs::exists(segmenter_state.output_filename));
}

INSTANTIATE_TEST_SUITE_P(Media, Output,
                         testing::Values(OutputCase{"h264_aac.mp4", {AVMEDIA_TYPE_AUDIO, AVMEDIA_TYPE_VIDEO}},
                                         OutputCase{"two_audio_sub.mkv", {AVMEDIA_TYPE_AUDIO, AVMEDIA_TYPE_VIDEO}},
                                         OutputCase{"h264_only.mp4", {AVMEDIA_TYPE_VIDEO}},
                                         OutputCase{"aac_only.mp4", {AVMEDIA_TYPE_AUDIO}}));

TEST(OutputFailures, MissingDirectoryIsReportedAndNothingIsKept)
{
    reset_engine();
    TempDir dir;
    configure_segmenter("127.0.0.1", 80, 50, 10, "video_list");
    captured_stdout([&] { ASSERT_EQ(probe_input(media("h264_aac.mp4").c_str(), segmenter_state.input_ctx), 0); });
    // TempDir does not create "missing", so opening the file fails.
    segmenter_state.output_filename = dir / "missing/video_list.ts-1.ts";
    const std::string out = captured_stdout([] { EXPECT_EQ(open_output(), 0); });
    // The report is exactly one line naming the full output path.
    EXPECT_EQ(out, "Could not open '" + segmenter_state.output_filename + "'\n");
    EXPECT_EQ(segmenter_state.output_ctx, nullptr);
    EXPECT_EQ(segmenter_state.video_stream, nullptr);
    EXPECT_EQ(segmenter_state.audio_stream, nullptr);
    reset_engine();
}

// A header the muxer refuses for the input's own stream parameters is the input's
// fault, not the output's, and leaves no empty segment file behind.
TEST(OutputFailures, HeaderRefusedForTheInputsStreams)
{
    reset_engine();
    TempDir dir;
    configure_segmenter("127.0.0.1", 80, 50, 10, "video_list");
    captured_stdout([&] { ASSERT_EQ(probe_input(media("aac_only.mp4").c_str(), segmenter_state.input_ctx), 0); });
    // Zeroing the probed sample rate makes the parameters the muxer gets unusable.
    segmenter_state.input_ctx->streams[0]->codecpar->sample_rate = 0; // as damaged data can leave it
    int result = 0;
    const std::string out = captured_stdout([&] { result = segment_input(dir.str().c_str()); });
    EXPECT_EQ(result, SEGMENTER_UNSUPPORTED_INPUT);
    EXPECT_NE(out.find("Call avformat_write_header function failed."), std::string::npos) << out;
    // failure_text keeps the library's error text as well as the printed call failure.
    EXPECT_NE(segmenter_state.failure_text.find("Invalid argument"), std::string::npos) << segmenter_state.failure_text;
    EXPECT_TRUE(file_names(dir.path()).empty());
    reset_engine();
}

} // namespace
