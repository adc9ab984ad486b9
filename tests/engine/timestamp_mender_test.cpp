// Timestamp mending over made-up packet sequences as live publishers send them: video on
// a 90 kHz clock (slot 0), audio on a 48 kHz clock (slot 1), 1024-sample frames.
#include "test_support.h"
#include "timestamp_mender.h"

namespace {

constexpr int64_t kWrap33 = int64_t(1) << 33;
constexpr int64_t kFrame = 3000;  // 90 kHz: 30 fps
constexpr int64_t kAudio = 1024;  // 48 kHz samples

struct In {
    int slot;
    int64_t dts;
    int64_t pts;
    bool key = false;
};
struct Out {
    bool keep;
    bool discontinuity;
    int64_t dts;
    int64_t pts;
};

TimestampMender make(bool video = true, bool audio = true, int64_t wrap = kWrap33)
{
    const AVRational tb[2] = {{1, 90000}, {1, 48000}};
    const int64_t wraps[2] = {wrap, wrap ? av_rescale_q(wrap, AVRational{1, 90000}, AVRational{1, 48000}) : 0};
    return TimestampMender(video, audio, tb, wraps);
}

Out feed(TimestampMender& m, const In& in)
{
    TimestampMender::Stamp st;
    st.dts = in.dts;
    st.pts = in.pts;
    st.key = in.key;
    st.duration = in.slot == 0 ? kFrame : kAudio;
    const TimestampMender::Verdict v = m.mend(in.slot, st);
    return {v.keep, v.discontinuity, st.dts, st.pts};
}

// Seconds of a slot's output timestamp.
double seconds(int slot, int64_t ts)
{
    return double(ts) / (slot == 0 ? 90000.0 : 48000.0);
}

// Feeds `n` seconds of interleaved video and audio from input times v0/a0 (ticks); the
// first video packet is a key frame when `key`. Returns the outputs kept, in order.
struct Fed {
    std::vector<std::pair<int, Out>> kept;
    int discontinuities = 0;
    int dropped = 0;
};
Fed feed_run(TimestampMender& m, int64_t v0, int64_t a0, double n, bool key = true, bool audio = true)
{
    Fed fed;
    const int frames = int(n * 30);
    int64_t a = a0;
    for (int i = 0; i < frames; ++i) {
        const int64_t v = v0 + i * kFrame;
        const Out o = feed(m, {0, v, v, key && i % 30 == 0});
        if (o.keep)
            fed.kept.push_back({0, o});
        else
            ++fed.dropped;
        fed.discontinuities += o.discontinuity;
        // Audio up to the video's time.
        while (audio && seconds(1, a - a0) <= seconds(0, v - v0)) {
            const Out ao = feed(m, {1, a, a});
            if (ao.keep)
                fed.kept.push_back({1, ao});
            else
                ++fed.dropped;
            fed.discontinuities += ao.discontinuity;
            a += kAudio;
        }
    }
    return fed;
}

// Every stream's DTS strictly increases and PTS >= DTS.
void expect_sound(const std::vector<std::pair<int, Out>>& kept)
{
    int64_t last[2] = {INT64_MIN, INT64_MIN};
    for (size_t i = 0; i < kept.size(); ++i) {
        const auto& [slot, o] = kept[i];
        EXPECT_GT(o.dts, last[slot]) << "packet " << i;
        EXPECT_GE(o.pts, o.dts) << "packet " << i;
        last[slot] = o.dts;
    }
}

TEST(TimestampMender, MakesDtsStrictlyIncreasingAndPtsNotBelowDts)
{
    TimestampMender m = make();
    const std::vector<std::pair<In, Out>> steps = {
        {{0, 1000, 1000, true}, {true, false, 0, 0}},
        {{0, 4000, 3000}, {true, false, 3000, 3000}},  // PTS below DTS: raised
        {{0, 4000, 7000}, {true, false, 3001, 6000}},  // DTS repeated: one tick on
        {{0, 3500, 9000}, {true, false, 3002, 8000}},  // a small step back: held on
        {{0, 10000, 10000}, {true, false, 9000, 9000}}, // back in step
        {{0, AV_NOPTS_VALUE, AV_NOPTS_VALUE}, {false, false, 0, 0}}, // nothing to place it by
        {{0, AV_NOPTS_VALUE, 13000}, {true, false, 12000, 12000}},   // DTS from PTS
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        const Out o = feed(m, steps[i].first);
        const Out& want = steps[i].second;
        EXPECT_EQ(o.keep, want.keep) << "step " << i;
        EXPECT_EQ(o.discontinuity, want.discontinuity) << "step " << i;
        if (want.keep) {
            EXPECT_EQ(o.dts, want.dts) << "step " << i;
            EXPECT_EQ(o.pts, want.pts) << "step " << i;
        }
    }
}

TEST(TimestampMender, UnwrapsThe33BitClockWithoutABreak)
{
    TimestampMender m = make();
    // Two seconds before the wrap, ten seconds through it: no break, timestamps run on.
    const int64_t v0 = kWrap33 - 2 * 90000;
    const int64_t a0 = av_rescale_q(v0, AVRational{1, 90000}, AVRational{1, 48000});
    Fed fed;
    const int frames = 300;
    int64_t a = a0;
    for (int i = 0; i < frames; ++i) {
        const int64_t v = (v0 + i * kFrame) % kWrap33;
        const Out o = feed(m, {0, v, (v + 2 * kFrame) % kWrap33, i % 30 == 0});
        fed.kept.push_back({0, o});
        fed.discontinuities += o.discontinuity;
        while (seconds(1, a - a0) <= seconds(0, i * kFrame)) {
            const int64_t wrapped = a % av_rescale_q(kWrap33, AVRational{1, 90000}, AVRational{1, 48000});
            const Out ao = feed(m, {1, wrapped, wrapped});
            fed.kept.push_back({1, ao});
            a += kAudio;
        }
    }
    expect_sound(fed.kept);
    EXPECT_EQ(fed.discontinuities, 0);
    EXPECT_EQ(m.breaks(), 0u);
    EXPECT_GE(m.wraps(), 2u); // video and audio each
    const Out& last = fed.kept.back().second;
    EXPECT_NEAR(seconds(fed.kept.back().first, last.dts), 10.0, 0.1);
}

TEST(TimestampMender, AResetAJumpBackOrAGapBecomesADiscontinuityAtTheNextKeyFrame)
{
    struct Case {
        const char* name;
        int64_t after; // where both streams' timestamps go on, in seconds of input time
    };
    for (const Case c : {Case{"reset to 0", 0}, Case{"jump back 3 s", 2}, Case{"gap of 30 s", 35}}) {
        SCOPED_TRACE(c.name);
        TimestampMender m = make();
        Fed first = feed_run(m, 5 * 90000, 5 * 48000, 2.0);
        // The break comes mid-GOP: the key frame follows 10 frames later.
        const int64_t v1 = c.after * 90000, a1 = c.after * 48000;
        std::vector<std::pair<int, Out>> kept = first.kept;
        int marked_at = -1;
        int64_t a = a1;
        for (int i = 0; i < 60; ++i) {
            const int64_t v = v1 + i * kFrame;
            const Out o = feed(m, {0, v, v, i == 10 || i == 40});
            kept.push_back({0, o});
            if (o.discontinuity) {
                EXPECT_EQ(marked_at, -1) << "one mark";
                marked_at = i;
            }
            while (seconds(1, a - a1) <= seconds(0, v - v1)) {
                const Out ao = feed(m, {1, a, a});
                EXPECT_FALSE(ao.discontinuity);
                kept.push_back({1, ao});
                a += kAudio;
            }
        }
        EXPECT_EQ(marked_at, 10);
        expect_sound(kept);
        // Both streams go on right where they were, together.
        for (const auto& [slot, o] : kept)
            EXPECT_TRUE(o.keep);
        double last_v = 0, last_a = 0;
        for (const auto& [slot, o] : kept)
            (slot == 0 ? last_v : last_a) = seconds(slot, o.dts);
        EXPECT_NEAR(last_v, 4.0 - 1.0 / 30, 0.05);
        EXPECT_NEAR(last_a - last_v, 0.0, 1024.0 / 48000 + 0.001);
    }
}

TEST(TimestampMender, ANewPublisherStartsAtAKeyFrameRightAfterTheLastOneTogether)
{
    TimestampMender m = make();
    Fed first = feed_run(m, 900000, 480000, 3.0);
    EXPECT_EQ(first.discontinuities, 0);
    // The stream starts at 0 on the output.
    EXPECT_EQ(first.kept.front().second.dts, 0);
    double end = 0;
    for (const auto& [slot, o] : first.kept)
        end = std::max(end, seconds(slot, o.dts) + (slot == 0 ? 1.0 / 30 : 1024.0 / 48000));

    m.new_connection();
    // The new publisher's clock restarts at 0, packets in DTS order, and the stream begins
    // mid-GOP: the first key frame is the 8th frame.
    int64_t a = 0;
    std::vector<std::pair<int, Out>> kept;
    int marks = 0, dropped_video = 0;
    for (int i = 0; i < 60; ++i) {
        const int64_t v = i * kFrame;
        while (seconds(1, a) <= seconds(0, v)) {
            const Out ao = feed(m, {1, a, a});
            if (ao.keep)
                kept.push_back({1, ao});
            marks += ao.discontinuity;
            a += kAudio;
        }
        const Out o = feed(m, {0, v, v, i == 7 || i == 37});
        if (o.keep)
            kept.push_back({0, o});
        else
            ++dropped_video;
        marks += o.discontinuity;
    }
    EXPECT_EQ(dropped_video, 7);
    EXPECT_EQ(marks, 1);
    ASSERT_FALSE(kept.empty());
    // The first packet kept is the key frame, placed at the latest end so far.
    EXPECT_EQ(kept.front().first, 0);
    EXPECT_NEAR(seconds(0, kept.front().second.dts), end, 0.001);
    // The first audio kept is within one audio frame of the first video frame.
    for (const auto& [slot, o] : kept)
        if (slot == 1) {
            EXPECT_NEAR(seconds(1, o.dts), end, 1024.0 / 48000);
            break;
        }
    std::vector<std::pair<int, Out>> all = first.kept;
    all.insert(all.end(), kept.begin(), kept.end());
    expect_sound(all);
}

TEST(TimestampMender, AudioAloneBreaksAtOnce)
{
    TimestampMender m = make(false, true);
    Fed first = feed_run(m, 0, 48000, 1.0, true, true);
    (void)first;
    TimestampMender::Stamp st;
    st.dts = st.pts = 48000 * 20; // 19 s ahead
    st.duration = kAudio;
    const TimestampMender::Verdict v = m.mend(1, st);
    EXPECT_TRUE(v.keep);
    EXPECT_TRUE(v.discontinuity);
    EXPECT_NEAR(seconds(1, st.dts), 1.0, 0.05);
}

} // namespace
