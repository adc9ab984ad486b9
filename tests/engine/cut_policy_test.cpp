// The cut rules over made-up packets: where each rule cuts and what it measures.
#include "cut_policy.h"
#include "test_support.h"

namespace {

// A packet on a 1 ms clock; `clock` < 0 gives one that does not move the clock.
SourcePacket packet(MediaKind kind, double clock, bool key = false)
{
    SourcePacket p;
    p.kind = kind;
    p.key = key;
    p.drives_clock = clock >= 0;
    if (p.drives_clock) {
        p.clock = clock;
        p.clock_end = clock + 0.04;
        p.clock_ts = int64_t(clock * 1000 + 0.5);
    }
    return p;
}

struct Step {
    SourcePacket p;
    bool cut;              // the policy cuts before p
    SegmentTiming ending;  // at a cut: the segment that ends
};

// Feeds the steps as the job does, with every segment holding packets.
void run(CutPolicy& policy, const std::vector<Step>& steps)
{
    for (size_t i = 0; i < steps.size(); ++i) {
        SourcePacket p = steps[i].p;
        // The clock's origin is the first clock packet.
        for (const Step& s : steps)
            if (s.p.drives_clock) {
                p.origin = ClockOrigin{true, s.p.clock, s.p.clock_ts, s.p.clock_end};
                break;
            }
        const bool cut = policy.wants_cut(p, 1);
        EXPECT_EQ(cut, steps[i].cut) << "packet " << i;
        if (cut) {
            const SegmentTiming t = policy.timing();
            EXPECT_EQ(t.whole_seconds, steps[i].ending.whole_seconds) << "packet " << i;
            EXPECT_DOUBLE_EQ(t.seconds, steps[i].ending.seconds) << "packet " << i;
            EXPECT_EQ(t.starts_on_key, steps[i].ending.starts_on_key) << "packet " << i;
            policy.start_segment(p);
        }
        policy.add(p);
    }
}

TEST(ClockCutPolicy, CutsAtTheTargetOnAnyPacketAndCountsOnlyTheClock)
{
    const auto policy = make_clock_cut_policy(10);
    run(*policy, {
                     {packet(MediaKind::Video, 0.0), false, {}},
                     {packet(MediaKind::Audio, -1), false, {}},
                     {packet(MediaKind::Video, 9.96), false, {}},
                     // not a key frame: the classic rule does not care
                     {packet(MediaKind::Video, 10.0), true, {10, 10.0, false}},
                     {packet(MediaKind::Video, 19.5), false, {}},
                     // trailing audio neither cuts nor shortens
                     {packet(MediaKind::Audio, -1), false, {}},
                     {packet(MediaKind::Video, 20.0), true, {10, 10.0, false}},
                 });
    EXPECT_EQ(policy->final_timing().whole_seconds, 1u); // only the opening packet
}

TEST(ClockCutPolicy, ClockStartsAtZeroSoALateInputCutsAtOnce)
{
    const auto policy = make_clock_cut_policy(10);
    run(*policy, {
                     {packet(MediaKind::Video, 12.0), true, {12, 12.0, true}},
                     {packet(MediaKind::Video, 18.4), false, {}},
                 });
    EXPECT_EQ(policy->final_timing().whole_seconds, 6u);
}

TEST(KeyFrameCutPolicy, WaitsForAKeyFrameAndMeasuresExactly)
{
    const auto policy = make_key_frame_cut_policy(3, true, AVRational{1, 1000});
    testing::internal::CaptureStderr();
    run(*policy, {
                     {packet(MediaKind::Video, 12.0, true), false, {}},
                     {packet(MediaKind::Video, 15.0, false), false, {}},
                     {packet(MediaKind::Video, 16.0, true), true, {1, 4.0, true}},
                     {packet(MediaKind::Video, 16.04, false), false, {}},
                     // no key frame for 1.5 targets: one warning, no cut
                     {packet(MediaKind::Video, 21.0, false), false, {}},
                     {packet(MediaKind::Video, 22.0, true), true, {1, 6.0, true}},
                 });
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("runs past 5.0 s, 1.5 times the 3 s target"), std::string::npos) << err;
    // The last segment runs to the end of its last frame.
    EXPECT_NEAR(policy->final_timing().seconds, 0.04, 1e-9);
}

TEST(LiveCutPolicy, TheFirstGopDecidesTheTargetAndBoundsEverySegment)
{
    struct Case {
        uint32_t duration;
        double gop;
        uint32_t target;
        const char* warning; // "" when none
    };
    for (const Case& c : {Case{2, 10.0, 10, "every 10.00 s, which does not fit the 2 s segment duration: segments of "
                                            "one GOP, target duration 10 s"},
                          Case{2, 1.5, 3, "segments of 2 GOPs, target duration 3 s"},
                          Case{6, 2.0, 6, ""}}) {
        SCOPED_TRACE(c.gop);
        const auto policy = make_live_cut_policy(c.duration, true, AVRational{1, 1000});
        EXPECT_EQ(policy->fixed_target(), 0u) << "before the first GOP";
        testing::internal::CaptureStderr();
        std::vector<Step> steps;
        double t = 0.0;
        const double length = c.target;
        // Three segments of whole GOPs, then key frames stop: the segment is cut at
        // the target plus one first GOP, on a frame that is not a key frame.
        for (int segment = 0; segment < 3; ++segment)
            for (double in = 0.0; in < length - 1e-9; in += c.gop, t += c.gop)
                steps.push_back({packet(MediaKind::Video, t, true), segment > 0 && in == 0.0,
                                 {1, length, true}});
        const double stop = t;
        for (; t < stop + c.target + c.gop + 1.0; t += 0.5)
            steps.push_back({packet(MediaKind::Video, t, t == stop), t == stop || t == stop + c.target + c.gop,
                             {1, t == stop ? length : c.target + c.gop, true}});
        run(*policy, steps);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(policy->fixed_target(), c.target);
        EXPECT_NE(err.find(c.warning), std::string::npos) << err;
        EXPECT_EQ(err.find("does not fit") != std::string::npos, *c.warning != 0) << err;
        EXPECT_NE(err.find("without a key frame"), std::string::npos) << err;
        EXPECT_EQ(policy->timing().starts_on_key, false);
    }
}

TEST(KeyFrameCutPolicy, WithoutVideoEveryClockPacketMayCut)
{
    const auto policy = make_key_frame_cut_policy(2, false, AVRational{1, 1000});
    run(*policy, {
                     {packet(MediaKind::Audio, 0.5), false, {}},
                     {packet(MediaKind::Audio, 2.5), true, {1, 2.0, true}},
                 });
}

} // namespace
