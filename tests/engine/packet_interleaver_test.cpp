// Live packets put in cut order: video on a 90 kHz clock (slot 0), audio on 48 kHz (slot 1).
#include "packet_interleaver.h"
#include "test_support.h"

namespace {

const AVRational kTimeBase[2] = {{1, 90000}, {1, 48000}};

struct Out {
    int slot;
    int64_t pts;
    bool flag;
};

void push(PacketInterleaver& order, int slot, int64_t pts, bool flag = false, int size = 100)
{
    PacketPtr p(av_packet_alloc());
    ASSERT_EQ(av_new_packet(p.get(), size), 0);
    p->pts = p->dts = pts;
    p->stream_index = slot;
    ASSERT_TRUE(order.push(slot, p.get(), flag));
    EXPECT_EQ(p->size, 0) << "the reference was taken";
}

std::vector<Out> drain(PacketInterleaver& order, bool flush)
{
    std::vector<Out> out;
    PacketPtr p(av_packet_alloc());
    bool flag = false;
    while (order.pop(p.get(), &flag, flush)) {
        out.push_back({p->stream_index, p->pts, flag});
        av_packet_unref(p.get());
    }
    return out;
}

TEST(PacketInterleaver, AudioMuxedAheadOrBehindGoesToItsSideOfAKeyFrame)
{
    PacketInterleaver order(true, true, kTimeBase, PacketInterleaver::Limits());
    // A burst of audio from 1.9 s to 2.3 s comes before the video frames from 1.9 s,
    // the key frame at 2.0 s among them (decoded before the B-frame shown at 1.96 s).
    for (int64_t a = 91200; a <= 110400; a += 1024) // 1.9 s .. 2.3 s
        push(order, 1, a);
    push(order, 0, 171000);        // 1.90 s
    push(order, 0, 180000, true);  // 2.00 s, key frame, flagged
    push(order, 0, 176400);        // 1.96 s, shown before it
    push(order, 0, 183600);        // 2.04 s
    std::vector<Out> out = drain(order, false);
    const std::vector<Out> rest = drain(order, true);
    out.insert(out.end(), rest.begin(), rest.end());
    ASSERT_EQ(out.size(), 23u);
    // Every audio packet before 2.0 s comes before the key frame, none at or after it.
    bool key_seen = false;
    for (const Out& o : out) {
        if (o.slot == 0 && o.pts == 180000) {
            key_seen = true;
            EXPECT_TRUE(o.flag);
        } else if (o.slot == 1) {
            EXPECT_EQ(o.pts >= 96000, key_seen) << "audio at " << o.pts / 48000.0;
            EXPECT_FALSE(o.flag);
        }
    }
    // Each stream keeps its own order.
    std::vector<int64_t> video;
    for (const Out& o : out)
        if (o.slot == 0)
            video.push_back(o.pts);
    EXPECT_EQ(video, (std::vector<int64_t>{171000, 180000, 176400, 183600}));
}

TEST(PacketInterleaver, ASilentStreamHoldsTheOtherBackOnlySoLong)
{
    PacketInterleaver::Limits limits;
    limits.packets = 40;
    for (const bool video_silent : {true, false}) {
        SCOPED_TRACE(video_silent ? "video silent" : "audio silent");
        PacketInterleaver order(true, true, kTimeBase, limits);
        const int slot = video_silent ? 1 : 0;
        const int64_t step = video_silent ? 1024 : 3600;
        const int64_t second = video_silent ? 48000 : 90000;
        size_t handed = 0;
        int64_t ts = 0;
        for (; ts <= 3 * second; ts += step) {
            push(order, slot, ts);
            handed += drain(order, false).size();
            // Never more than a second, nor more packets than the limit.
            ASSERT_LE(order.held(), size_t(second / step) + 1);
            ASSERT_LT(order.held(), limits.packets);
        }
        EXPECT_GT(handed, 0u);
        EXPECT_EQ(handed + drain(order, true).size(), size_t(ts / step));
    }
    // Without an audio stream, video is never held.
    PacketInterleaver alone(true, false, kTimeBase, PacketInterleaver::Limits());
    push(alone, 0, 0);
    EXPECT_EQ(drain(alone, false).size(), 1u);
}

TEST(PacketInterleaver, TheHoldIsBoundedInBytes)
{
    PacketInterleaver::Limits limits;
    limits.bytes = 1 << 20;
    PacketInterleaver order(true, true, kTimeBase, limits);
    // Packets of 300 KiB with one timestamp: neither time nor count would let them go.
    for (int i = 0; i < 10; ++i) {
        push(order, 0, 0, false, 300 << 10);
        drain(order, false);
        EXPECT_LE(order.held(), 4u);
    }
}

} // namespace
