// The MPEG-TS segment writer driven directly: files switched at a cut each start
// with their own tables, and nothing stays open after finish().
#include "packet_source.h"
#include "segmenter.h"
#include "segment_writer.h"
#include "test_support.h"

namespace {

TEST(MpegTsSegmentWriter, SwitchesFilesAtACut)
{
    // The engine keeps its job in the shared segmenter_state, so it is cleared before the test and
    // again at the end, keeping other tests' inputs and flags out.
    reset_engine();
    TempDir dir;
    configure_segmenter("127.0.0.1", 80, 0, 10, "video_list");
    captured_stdout([&] { ASSERT_EQ(probe_input(media("h264_aac.mp4").c_str(), segmenter_state.input_ctx), 0); });
    const SegmenterState& s = segmenter_state;
    double position = 0.0;
    ProgressReporter progress(s.input_ctx.get(), nullptr, nullptr, &position);
    PacketSource source(s.input_ctx.get(), s.video_index, s.audio_index, s.h264_filter.get(), {}, progress);

    segmenter_state.output_filename = dir / "a.ts"; // names the container
    // The writer gets pointers to output_filename and failure_text inside segmenter_state, so
    // those fields must stay alive and unreset until finish() returns.
    MpegTsSegmentWriter writer(CopiedInput{s.input_ctx.get(), s.video_index, s.audio_index, 0,
                                           &segmenter_state.output_filename, &segmenter_state.failure_text});
    bool started = false;
    captured_stdout([&] { started = writer.start(dir / "a.ts"); });
    ASSERT_TRUE(started);
    SourcePacket p;
    int written = 0;
    while (source.next(p)) {
        // Only video and audio packets count towards the 40 written to a.ts.
        if (p.kind == MediaKind::Other)
            continue;
        // The cut falls between the 40th and 41st packets: a.ts is closed before b.ts opens, and
        // the 41st packet is the first in b.ts.
        if (written == 40) {
            ASSERT_TRUE(writer.end_segment());
            ASSERT_TRUE(writer.begin_segment(dir / "b.ts"));
        }
        ASSERT_EQ(writer.write(p), SegmentWriter::Written::Ok);
        ++written;
    }
    // b.ts is still open after the last packet; only finish() closes it.
    EXPECT_TRUE(writer.file_open());
    EXPECT_TRUE(writer.finish());
    EXPECT_FALSE(writer.file_open());
    for (const char* name : {"a.ts", "b.ts"}) {
        const std::string data = read_file(dir / name);
        ASSERT_GE(data.size(), 188u * 3) << name;
        EXPECT_EQ(data.size() % 188, 0u) << name;
        // SDT, then the PAT (PID 0) before any payload.
        EXPECT_EQ(data[0], 0x47);
        // The PID is the low five bits of byte 1 followed by all of byte 2, so header bytes 0x40
        // 0x00 give (0x40 & 0x1f) << 8 | 0x00 = 0.
        EXPECT_EQ(((data[188 + 1] & 0x1f) << 8) | (unsigned char)data[188 + 2], 0) << name;
    }
    reset_engine();
}

} // namespace
