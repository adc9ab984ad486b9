#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "live_backlog.h"

using namespace transcode;

namespace {

constexpr AVRational kTimeBase{1, 90000};
constexpr int64_t kFrame = 3600;  // 25 fps
constexpr int64_t kAudio = 1920;  // 1024 samples at 48 kHz

// A publisher's packets: 25 fps video with a key frame every `gop` frames, 48 kHz AAC
// beside it, `seconds` long, each `bytes` big.
struct Sent {
    std::vector<LiveBacklog::Item> items;
};

LiveBacklog::Item packet(int stream, int64_t ts, bool key, int bytes)
{
    LiveBacklog::Item item;
    item.packet.reset(av_packet_alloc());
    EXPECT_EQ(av_new_packet(item.packet.get(), bytes), 0);
    item.packet->stream_index = stream;
    item.packet->pts = item.packet->dts = ts;
    item.packet->duration = stream == 0 ? kFrame : kAudio;
    if (key)
        item.packet->flags |= AV_PKT_FLAG_KEY;
    return item;
}

// Pushes `seconds` of video (stream 0, unless audio only) and audio (stream 1) in time
// order from `from`; the seconds left out.
double publish(LiveBacklog& backlog, int64_t from, double seconds, int gop, int bytes, bool video = true)
{
    double dropped = 0;
    int64_t a = from;
    for (int64_t n = 0; n * kFrame < seconds * 90000; ++n) {
        const int64_t v = from + n * kFrame;
        for (; a <= v; a += kAudio)
            dropped += backlog.push(packet(1, a, false, 200));
        if (video)
            dropped += backlog.push(packet(0, v, n % gop == 0, bytes));
    }
    return dropped;
}

struct Popped {
    std::vector<int64_t> video, audio; // timestamps
    std::vector<bool> video_key;
    std::vector<size_t> breaks;        // indexes into video (audio without video) that broke
    int left = 0, joined = 0;
};

// Pops what the decoders would take: everything once the backlog is closed, or up to
// the `video`-th video packet.
void take(LiveBacklog& backlog, Popped& out, size_t video = SIZE_MAX, bool has_video = true)
{
    LiveBacklog::Item item;
    while (out.video.size() < video && backlog.pop(&item)) {
        if (item.kind != LiveBacklog::Kind::Packet) {
            (item.kind == LiveBacklog::Kind::Left ? out.left : out.joined)++;
            continue;
        }
        const bool is_video = item.packet->stream_index == 0;
        std::vector<int64_t>& ts = is_video ? out.video : out.audio;
        if (item.broke)
            out.breaks.push_back((is_video || !has_video) ? ts.size() : SIZE_MAX);
        ts.push_back(item.packet->pts);
        if (is_video)
            out.video_key.push_back(item.packet->flags & AV_PKT_FLAG_KEY);
    }
}

Popped drain(LiveBacklog& backlog, bool has_video = true)
{
    backlog.close();
    Popped out;
    take(backlog, out, SIZE_MAX, has_video);
    return out;
}

// Whether `ts` steps by exactly `step` (within a tick of rounding) from start to end.
bool continuous(const std::vector<int64_t>& ts, int64_t step)
{
    for (size_t i = 1; i < ts.size(); ++i)
        if (std::llabs(ts[i] - ts[i - 1] - step) > 1)
            return false;
    return true;
}

} // namespace

// Decoders that never take a packet: the backlog stays within its limit by leaving out
// whole GOPs, oldest first, and the timestamps after each gap close up, so that the
// encoders see one unbroken input; the first key frame after a gap is marked.
TEST(LiveBacklog, LeavesOutWholeGopsAndClosesTheGap)
{
    struct Case {
        const char* name;
        int gop;       // frames
        double limit;  // seconds
        bool video;
    } cases[] = {
        {"2 s GOPs, 10 s", 50, 10.0, true},
        {"1 s GOPs, 6 s", 25, 6.0, true},
        {"audio only, 4 s", 0, 4.0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LiveBacklog::Limits limits;
        limits.seconds = c.limit;
        LiveBacklog backlog(c.video ? 0 : -1, kTimeBase, 1, kTimeBase, limits);
        const double dropped = publish(backlog, 90000, 30.0, c.video ? c.gop : 1, 1000, c.video);
        EXPECT_GT(dropped, 30.0 - c.limit - 2);
        EXPECT_LE(backlog.waiting(), c.limit + 1e-9);
        const Popped got = drain(backlog, c.video);
        ASSERT_FALSE(got.breaks.empty());
        if (c.video) {
            // What waited is whole GOPs from a key frame, with no gap in its clock.
            ASSERT_FALSE(got.video.empty());
            EXPECT_TRUE(got.video_key.front());
            EXPECT_EQ(got.video.front(), 90000);
            EXPECT_TRUE(continuous(got.video, kFrame));
            for (const size_t at : got.breaks)
                EXPECT_TRUE(at < got.video.size() && got.video_key[at]) << at;
            EXPECT_EQ(got.video.size() % size_t(c.gop), 0u);
            // The audio goes with it: from the first frame, within one audio frame.
            ASSERT_FALSE(got.audio.empty());
            EXPECT_LE(std::llabs(got.audio.front() - got.video.front()), kAudio);
            EXPECT_LE(std::llabs(got.audio.back() - got.video.back()), kAudio + kFrame);
        }
        // The audio's clock has no gap either (one audio frame of rounding where the
        // video's frames do not fall on its own).
        for (size_t i = 1; i < got.audio.size(); ++i)
            EXPECT_LE(got.audio[i] - got.audio[i - 1], kAudio + 1) << i;
        EXPECT_NEAR((got.video.empty() ? got.audio.size() * kAudio : got.video.size() * kFrame) / 90000.0 + dropped,
                    30.0, 0.1);
    }
}

// One GOP longer than any limit, of packets that run over the bytes: new packets are
// left out until a key frame comes once the decoders have taken half, and it goes on
// right after what was kept, across a change of publisher.
TEST(LiveBacklog, OverTheBytesWaitsForAKeyFrameAcrossAPublisherChange)
{
    LiveBacklog::Limits limits;
    limits.seconds = 1000;
    limits.bytes = 100 * 1000;
    LiveBacklog backlog(0, kTimeBase, 1, kTimeBase, limits);
    // 8 s in one GOP, of 1000-byte frames: far over the bytes.
    double dropped = publish(backlog, 0, 8.0, 1000, 1000);
    Popped got;
    take(backlog, got, 50);
    LiveBacklog::Item left;
    left.kind = LiveBacklog::Kind::Left;
    backlog.push(std::move(left));
    LiveBacklog::Item joined;
    joined.kind = LiveBacklog::Kind::Joined;
    backlog.push(std::move(joined));
    dropped += publish(backlog, 8 * 90000, 2.0, 25, 10);
    backlog.close();
    take(backlog, got);
    EXPECT_EQ(got.left, 1);
    EXPECT_EQ(got.joined, 1);
    EXPECT_TRUE(continuous(got.video, kFrame));
    ASSERT_EQ(got.breaks.size(), 1u);
    EXPECT_TRUE(got.video_key[got.breaks[0]]);
    // Kept: the frames within the bytes (with their audio), then the new publisher whole.
    EXPECT_GT(got.breaks[0], 50u);
    EXPECT_LT(got.breaks[0], 100u);
    EXPECT_EQ(got.video.size() - got.breaks[0], 50u);
    EXPECT_NEAR(got.video.size() * kFrame / 90000.0 + dropped, 10.0, 0.1);
}
