/*
 * Checks probe_input across container files, covering the video and audio streams it picks,
 * whether it opens the H.264 filter, and what it prints when it rejects an input. Each case probes
 * into segmenter_state, and close_input must then clear both the input context and the filter. A
 * loopback Listener shows that probing a network URL, or a local playlist pointing at one, opens
 * no connection. The file ends with run_segmenter on unusable input and the names
 * configure_segmenter derives.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "segmenter.h"
#include "test_support.h"

namespace {

// result is probe_input's expected return. An index of -1 means no stream of that kind is chosen,
// and filter says whether h264_filter is expected.
struct ProbeCase {
    const char* file;
    int result;
    int video_index;
    int audio_index;
    bool filter;
};

// Failure messages name the case by its file.
void PrintTo(const ProbeCase& c, std::ostream* os)
{
    *os << c.file;
}

using Probe = EngineParamTest<ProbeCase>;

// In two_video.mkv video index 1 is expected, and in two_audio_sub.mkv audio index 2, so where a
// kind appears more than once a later stream is expected.
TEST_P(Probe, ChoosesLastStreamsAndFilter)
{
    const ProbeCase& c = GetParam();
    std::string out = captured_stdout([&] {
        EXPECT_EQ(probe_input(media(c.file).c_str(), segmenter_state.input_ctx), c.result);
    });
    // A successful probe prints nothing to stdout.
    EXPECT_EQ(out, "");
    EXPECT_EQ(segmenter_state.video_index, c.video_index);
    EXPECT_EQ(segmenter_state.audio_index, c.audio_index);
    EXPECT_EQ(segmenter_state.h264_filter != nullptr, c.filter);
    close_input();
    // close_input must clear the filter as well as the context.
    EXPECT_EQ(segmenter_state.input_ctx, nullptr);
    EXPECT_EQ(segmenter_state.h264_filter, nullptr);
}

// The filter is opened only for H.264 from the MP4 family and FLV, which carry it length-prefixed.
INSTANTIATE_TEST_SUITE_P(Media, Probe,
                         testing::Values(ProbeCase{"h264_aac.mp4", 0, 0, 1, true},
                                         ProbeCase{"h264_only.mp4", 0, 0, -1, true},
                                         ProbeCase{"aac_only.mp4", 0, -1, 0, false},
                                         ProbeCase{"h264_aac.mov", 0, 0, 1, true},
                                         ProbeCase{"h264_aac.flv", 0, 0, 1, true},
                                         ProbeCase{"h264_aac.mkv", 0, 0, 1, false},
                                         ProbeCase{"h264_aac.ts", 0, 0, 1, false},
                                         ProbeCase{"mpeg4_mp3.avi", 0, 0, 1, false},
                                         // WMA cannot be carried so that players decode it: left out.
                                         ProbeCase{"h264_wma.mkv", 0, 0, -1, false},
                                         ProbeCase{"audio_only.mp3", 0, -1, 0, false},
                                         ProbeCase{"aac_cover.mp4", 0, -1, 0, false},
                                         ProbeCase{"two_audio_sub.mkv", 0, 0, 2, false},
                                         ProbeCase{"two_video.mkv", 0, 1, 2, false}));

// name becomes the test's name through the generator lambda at the end of the instantiation.
struct RejectCase {
    const char* name;
    std::string path;
    std::string message;
};

void PrintTo(const RejectCase& c, std::ostream* os)
{
    *os << c.name;
}

using ProbeRejectsInput = EngineParamTest<RejectCase>;

TEST_P(ProbeRejectsInput, WithItsMessage)
{
    const RejectCase& c = GetParam();
    const std::string out = captured_stdout([&] {
        EXPECT_EQ(probe_input(c.path.c_str(), segmenter_state.input_ctx), -1);
    });
    // The expected text is the library's error line and then the failing call's line, or a single
    // line when no audio or video is usable.
    EXPECT_EQ(out, c.message);
    close_input();
    EXPECT_EQ(segmenter_state.input_ctx, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, ProbeRejectsInput,
    testing::Values(
        RejectCase{"NotMedia", media("not_media.bin"),
                   "Invalid data found when processing input\nCall avformat_open_input function failed!\n"},
        RejectCase{"Missing", media("no_such_file.mp4"),
                   "No such file or directory\nCall avformat_open_input function failed!\n"},
        RejectCase{"SubtitleOnly", media("subtitle_only.mkv"), "have no audio and video\n"},
        // WMV2 and WMA2 would be muxed as private data, which no player decodes.
        RejectCase{"WmvOnly", media("wmv2_wma.wmv"), "have no audio and video\n"},
        RejectCase{"NetworkUrl", "http://127.0.0.1:9/video.ts",
                   "Invalid argument\nCall avformat_open_input function failed!\n"}),
    [](const testing::TestParamInfo<RejectCase>& info) { return info.param.name; });

// A listener on loopback that records whether anything connected to it.
class Listener {
public:
    Listener()
    {
        // The zeroed address leaves port 0, so the kernel picks a free port. getsockname then
        // reads that port back.
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        bind(fd_, reinterpret_cast<sockaddr*>(&addr), len);
        // A connection attempt completes into this backlog even though nothing calls accept, which
        // makes the socket readable.
        listen(fd_, 4);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~Listener() { close(fd_); }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    bool contacted() const
    {
        // On a listening socket, POLLIN within 200 ms means a connection is waiting to be
        // accepted.
        pollfd p{fd_, POLLIN, 0};
        return poll(&p, 1, 200) > 0;
    }

private:
    int fd_;
    int port_;
};

// Standards mode names what players will not play, per segment format: MPEG-4 Part 2
// video (no browser player decodes it), HEVC in MPEG-TS (Apple wants it in fMP4).
struct CodecWarningCase {
    const char* name;
    const char* file;
    bool fmp4;
    // An empty warning means stderr must not contain "Warning" at all.
    const char* warning; // "" for none
    bool filter;         // MP4 takes H.264 length-prefixed: no filter for fMP4
};

void PrintTo(const CodecWarningCase& c, std::ostream* os)
{
    *os << c.name;
}

using ProbeWarns = EngineParamTest<CodecWarningCase>; // standards mode ends with each test

TEST_P(ProbeWarns, InStandardsMode)
{
    const CodecWarningCase& c = GetParam();
    // Standards mode and the segment format are set before probing, because both the warnings and
    // the filter choice depend on them.
    set_segmenter_standard(true);
    set_segmenter_fmp4(c.fmp4);
    // Warnings go to stderr, while stdout is captured on its own and discarded.
    testing::internal::CaptureStderr();
    captured_stdout([&] { EXPECT_EQ(probe_input(media(c.file).c_str(), segmenter_state.input_ctx), 0); });
    const std::string err = testing::internal::GetCapturedStderr();
    if (*c.warning)
        EXPECT_NE(err.find(c.warning), std::string::npos) << err;
    else
        EXPECT_EQ(err.find("Warning"), std::string::npos) << err;
    EXPECT_EQ(segmenter_state.h264_filter != nullptr, c.filter);
}

INSTANTIATE_TEST_SUITE_P(
    Media, ProbeWarns,
    testing::Values(CodecWarningCase{"Mpeg4Part2", "mpeg4_mp3.avi", false, "video codec mpeg4 is not played", false},
                    CodecWarningCase{"Mpeg4Part2Fmp4", "mpeg4_mp3.avi", true, "video codec mpeg4 is not played", false},
                    CodecWarningCase{"HevcInTs", "hevc_aac.mp4", false, "HEVC video in MPEG-TS", false},
                    CodecWarningCase{"HevcInFmp4", "hevc_aac.mp4", true, "", false},
                    CodecWarningCase{"H264", "h264_aac.mp4", false, "", true},
                    CodecWarningCase{"H264Fmp4", "h264_aac.mp4", true, "", false}),
    [](const testing::TestParamInfo<CodecWarningCase>& info) { return info.param.name; });

TEST(ProbeLocalOnly, NeverConnectsToTheNetwork)
{
    reset_engine();
    Listener server;
    TempDir dir;
    write_file(dir / "remote.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\n" + server.url("/segment.ts") +
                                        "\n#EXT-X-ENDLIST\n");
    // Both the URL given directly and the playlist entry point at the listener.
    for (const std::string& path : {server.url("/video.ts"), dir / "remote.m3u8"}) {
        captured_stdout([&] { probe_input(path.c_str(), segmenter_state.input_ctx); });
        // A sum of -2 means both indices stayed -1, so no stream was chosen.
        EXPECT_EQ(segmenter_state.audio_index + segmenter_state.video_index, -2) << path;
        reset_engine();
    }
    // Checked only once both paths have been probed, so a connection from either one fails the
    // test.
    EXPECT_FALSE(server.contacted());
}

TEST(RunSegmenter, UnusableInputYieldsMinusOneAndWritesNothing)
{
    reset_engine();
    TempDir dir;
    configure_segmenter("127.0.0.1", 80, 50, 10, "video_list");
    captured_stdout([&] {
        // A subtitle-only input ends the whole job with the same code that segment_input gives for
        // a refused header.
        EXPECT_EQ(run_segmenter(media("subtitle_only.mkv").c_str(), dir.str().c_str(), "out"),
                  SEGMENTER_UNSUPPORTED_INPUT);
    });
    EXPECT_TRUE(file_names(dir.path()).empty());
    // run_segmenter closes the input itself on this path.
    EXPECT_EQ(segmenter_state.input_ctx, nullptr);
}

TEST(ConfigureSegmenter, DerivesNamesAndPrefix)
{
    reset_engine();
    configure_segmenter("10.1.2.3", 80, 0, 10, "video_list");
    // The segment basename and the index name both come from "video_list", with ".ts" and ".m3u8"
    // appended.
    EXPECT_EQ(segmenter_state.segment_basename, "video_list.ts");
    EXPECT_EQ(segmenter_state.index_filename, "video_list.m3u8");
    EXPECT_EQ(segmenter_state.max_segments, 0u);
    // run_segmenter's third argument is the prefix's path part. The prefix is built even though
    // the input is rejected and the directory does not exist, and the space stays unescaped.
    captured_stdout([] { run_segmenter(media("not_media.bin").c_str(), "/nonexistent-dir", "my dir"); });
    EXPECT_EQ(segmenter_state.url_prefix, "http://10.1.2.3:80/my dir/");
}

} // namespace
