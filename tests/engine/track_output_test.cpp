// One track's segments between the store and its windows: what is held waits for the
// job's other tracks, and nothing unlisted stays behind when a job ends badly. The
// driver lists in every track what all of them have whole.
#include "presentation.h"
#include "store.h"
#include "test_support.h"
#include "track_driver.h"
#include "track_output.h"

namespace {

// Makes the segment in hand whole under `name`, as a writer would have written it.
void whole_segment(TrackOutput& out, const std::string& name)
{
    out.name_segment(name);
    std::string partial;
    ASSERT_EQ(out.prepare_segment(&partial), 0);
    write_file(partial, name);
    ASSERT_EQ(out.segment_done(), 0);
}

Segment entry(uint32_t number)
{
    Segment e;
    e.number = number;
    e.uri = "s-" + std::to_string(number) + ".m4s";
    e.seconds = 2.0;
    return e;
}

TEST(TrackOutput, HeldSegmentsAreListedInStepAndUnlistedOnesGo)
{
    TempDir dir;
    LocalStore store(dir.str(), nullptr);
    Track track;
    track.format = SegmentFormat::Fmp4;
    track.media = PlaylistWindow(2, 2, true);
    TrackOutput out(store, track, InitSegmentFile("s-init.mp4"));
    write_file(dir / "s-init.mp4", "init");

    for (uint32_t n = 1; n <= 3; ++n) {
        whole_segment(out, "s-" + std::to_string(n) + ".m4s");
        out.hold(entry(n), true);
    }
    std::vector<uint32_t> left;
    auto retire = [&](const Segment& l) {
        left.push_back(l.number);
        if (l.number != 0)
            out.retire("s-" + std::to_string(l.number) + ".m4s", l, false);
    };
    // Only what every track has: up to the number given, oldest first.
    EXPECT_TRUE(out.list_held(2, retire));
    EXPECT_FALSE(out.list_held(2, retire));
    ASSERT_EQ(out.playlist().entries.size(), 2u);
    EXPECT_EQ(out.playlist().entries.back().number, 2u);
    // The window holds two: listing the third lets the first go, from the store too.
    EXPECT_TRUE(out.list_held(3, retire));
    EXPECT_EQ(left, (std::vector<uint32_t>{0, 0, 1}));
    EXPECT_EQ(out.playlist().entries.front().number, 2u);

    // A job that fails: the held and the one in hand go, what is listed and its init stay.
    whole_segment(out, "s-4.m4s");
    out.hold(entry(4), true);
    out.name_segment("s-5.m4s");
    std::string partial;
    ASSERT_EQ(out.prepare_segment(&partial), 0);
    write_file(partial, "half");
    out.drop_held();
    out.drop_current();
    EXPECT_EQ(file_names(dir.path()), (std::set<std::string>{"s-2.m4s", "s-3.m4s", "s-init.mp4"}));
}

TEST(TrackOutput, ASingleFileStaysOnceARangeOfItIsListed)
{
    for (const bool listed : {false, true}) {
        SCOPED_TRACE(listed ? "a range listed" : "nothing listed");
        TempDir dir;
        LocalStore store(dir.str(), nullptr);
        Track track;
        track.format = SegmentFormat::Fmp4;
        track.single_file = true;
        TrackOutput out(store, track, InitSegmentFile("v.mp4", true));
        out.name_segment("v.mp4");
        write_file(dir / "v.mp4", "init and media");
        ASSERT_EQ(out.segment_done(), 0); // in place: nothing to rename
        if (listed)
            out.list(entry(1), true);
        out.drop_current();
        EXPECT_EQ(fs::exists(dir / "v.mp4"), listed);
    }
}

// A track that makes a segment whole every `per` packets, and records what it is told.
class FakeTrack final : public TrackFeed {
public:
    explicit FakeTrack(uint32_t per) : per_(per) {}
    bool feed(const SourcePacket&) override
    {
        ++packets_;
        if (packets_ % per_ == 0)
            ++whole_;
        return true;
    }
    bool finish() override
    {
        if (packets_ % per_ != 0)
            ++whole_;
        return true;
    }
    uint32_t finished() const override { return whole_; }
    bool list_until(uint32_t last, bool end) override
    {
        listed.push_back(last);
        ended = end;
        if (last >= fail_at) {
            failure_ = "cannot write";
            return false;
        }
        return true;
    }
    void remove_due() override {}
    void abandon() override { abandoned = true; }
    const std::string& failure() const override { return failure_; }

    std::vector<uint32_t> listed; // each list_until's `last`
    bool ended = false;
    bool abandoned = false;
    uint32_t fail_at = UINT32_MAX;

private:
    const uint32_t per_;
    uint32_t packets_ = 0;
    uint32_t whole_ = 0;
    std::string failure_;
};

TEST(TrackDriver, ListsWhatEveryTrackHasWholeAndEndsTogether)
{
    // Two tracks pushed the same packets: one makes a segment every 2, the other every 3.
    FakeTrack fast(2), slow(3);
    int tops = 0;
    TrackDriver driver({&fast, &slow}, [&](std::string*) { return ++tops, true; });
    SourcePacket p;
    for (int k = 0; k < 7; ++k)
        ASSERT_TRUE(driver.feed(fast, p) && driver.feed(slow, p) && driver.list_common(false));
    // fast has 3 whole, slow 2: both list up to 2, once each time the common number moved.
    EXPECT_EQ(fast.listed, (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(slow.listed, fast.listed);
    EXPECT_EQ(tops, 2);
    EXPECT_EQ(driver.listed(), 2u);
    // The end: the last, short segments are whole, and every list ends at the same one.
    ASSERT_TRUE(driver.finish());
    EXPECT_EQ(fast.listed.back(), 3u);
    EXPECT_EQ(slow.listed.back(), 3u);
    EXPECT_TRUE(fast.ended && slow.ended);
    EXPECT_EQ(tops, 3);
}

TEST(TrackDriver, PullsUntilTheSourceStaysDryAndStopsAtAFailedTrack)
{
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "a track fails" : "the source runs dry twice");
        FakeTrack track(1);
        track.fail_at = fails ? 2 : UINT32_MAX;
        bool top_written = false;
        TrackDriver driver({&track}, [&](std::string*) { return top_written = true; });
        int left = 3, resumes = 0;
        const TrackFeed* stopped = driver.pull(track, [&](SourcePacket&) { return left-- > 0; },
                                               [](const SourcePacket&) { return nullptr; },
                                               [&] { return ++resumes < 2 && (left = 3); });
        EXPECT_EQ(stopped, fails ? &track : nullptr);
        if (fails) {
            // The track's reason is the job's, and nothing is written over it.
            EXPECT_EQ(driver.failure(), "cannot write");
            EXPECT_EQ(track.listed, (std::vector<uint32_t>{1, 2}));
        } else {
            EXPECT_EQ(resumes, 2);
            EXPECT_EQ(track.listed.size(), 6u);
            EXPECT_TRUE(top_written);
        }
    }
}

} // namespace
