// One track's segments between the store and its windows: what is held waits for the
// job's other tracks, and nothing unlisted stays behind when a job ends badly.
#include "presentation.h"
#include "store.h"
#include "test_support.h"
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

} // namespace
