// The packet source over real inputs: which packets move the clock, H.264 in
// start-code form, the clock's origin and how far the input was read.
#include "packet_source.h"
#include "segmenter.h"
#include "test_support.h"

namespace {

// Tallies for one full read: packets by kind, how many moved the clock, H.264 packets lacking a
// start code, the last clock origin, and seconds read.
struct Count {
    int video = 0, audio = 0, other = 0, clock = 0;
    int video_without_start_code = 0;
    ClockOrigin origin;
    double reached = 0.0;
};

Count read_all(const std::string& file, bool clock_stream_only)
{
    reset_engine();
    // A max_segments of 0 gives no window.
    configure_segmenter("127.0.0.1", 80, 0, 10, "video_list");
    captured_stdout([&] { EXPECT_EQ(probe_input(media(file).c_str(), segmenter_state.input_ctx), 0); });
    const SegmenterState& s = segmenter_state;
    double position = 0.0;
    // position receives the progress the reporter computes while the source reads.
    ProgressReporter progress(s.input_ctx.get(), nullptr, nullptr, &position);
    PacketSource::Options options;
    options.clock_stream_only = clock_stream_only;
    // The source takes the probed video and audio indices and the H.264 filter, which may be null.
    PacketSource source(s.input_ctx.get(), s.video_index, s.audio_index, s.h264_filter.get(), options, progress);
    Count c;
    SourcePacket p;
    while (source.next(p)) {
        c.video += p.kind == MediaKind::Video;
        c.audio += p.kind == MediaKind::Audio;
        c.other += p.kind == MediaKind::Other;
        c.clock += p.drives_clock;
        if (p.kind == MediaKind::Video && p.stream->codecpar->codec_id == AV_CODEC_ID_H264) {
            const uint8_t* d = p.packet->data;
            // A start code is 00 00 01 or 00 00 00 01, so the 1 sits at index 2 or 3. A packet of
            // 4 bytes or fewer counts as lacking one.
            c.video_without_start_code += !(p.packet->size > 4 && d[0] == 0 && d[1] == 0 && (d[2] == 1 || d[3] == 1));
        }
        // Only the origin of the last packet is kept, after the clock has had every packet.
        c.origin = p.origin;
    }
    EXPECT_EQ(source.read_error(), 0);
    // Measured from the source's start, so an input whose timestamps begin at 1.4 s and end at
    // 11.4 s gives 10.0.
    c.reached = source.reached() - source.start();
    reset_engine();
    return c;
}

TEST(PacketSource, VideoDrivesTheClockInStartCodeForm)
{
    const Count c = read_all("h264_aac.mp4", true);
    EXPECT_GT(c.video, 0);
    EXPECT_GT(c.audio, 0);
    // Every video packet, and no other, drives the clock when clock_stream_only is set.
    EXPECT_EQ(c.clock, c.video);
    EXPECT_EQ(c.video_without_start_code, 0);
    EXPECT_TRUE(c.origin.started);
    // If input_duration is not positive, reached is compared with itself, so the check binds only
    // when a duration is known.
    EXPECT_NEAR(c.reached, segmenter_state.input_duration > 0 ? segmenter_state.input_duration : c.reached, 0.1);
}

TEST(PacketSource, WithoutVideoOnlyTimedPacketsMoveTheClock)
{
    // Audio with a cover picture, which is not carried: the classic clock reads any
    // packet with a timestamp (the picture has none), standards mode only the audio's.
    const Count classic = read_all("aac_cover.mp4", false);
    // The same file read again with clock_stream_only set.
    const Count strict = read_all("aac_cover.mp4", true);
    EXPECT_EQ(classic.video, 0);
    // The cover picture arrives as one Other packet and is not counted as video.
    EXPECT_EQ(classic.other, 1);
    EXPECT_EQ(classic.clock, classic.audio);
    EXPECT_EQ(strict.clock, strict.audio);
}

TEST(PacketSource, StopRequestEndsTheSource)
{
    reset_engine();
    configure_segmenter("127.0.0.1", 80, 0, 10, "video_list");
    captured_stdout([&] { ASSERT_EQ(probe_input(media("h264_aac.mp4").c_str(), segmenter_state.input_ctx), 0); });
    double position = 0.0;
    ProgressReporter progress(segmenter_state.input_ctx.get(), nullptr, nullptr, &position);
    PacketSource source(segmenter_state.input_ctx.get(), segmenter_state.video_index, segmenter_state.audio_index,
                        segmenter_state.h264_filter.get(), {}, progress);
    SourcePacket p;
    EXPECT_TRUE(source.next(p));
    // Set between two reads, the stop makes the next call to next return false without recording a
    // read error.
    request_segmenter_stop();
    EXPECT_FALSE(source.next(p));
    EXPECT_EQ(source.read_error(), 0);
    configure_segmenter("127.0.0.1", 80, 0, 10, "video_list"); // clears the stop
    reset_engine();
}

} // namespace
