// A job's folder as a server sees it while the job runs: segments appear whole under
// their names, and with deferred removal a segment that left the window stays a while.
#include <unistd.h>

#include "segmenter.h"
#include "test_support.h"

namespace {

struct Recorder : StoreListener {
    std::vector<std::string> events;
    void stored(const std::string& name) override { events.push_back("+" + name); }
    void removed(const std::string& name) override { events.push_back("-" + name); }
};

std::string segment_name(uint32_t n)
{
    return "video_list.ts-" + std::to_string(n) + ".ts";
}

class LiveFolder : public EngineTest {
protected:
    void TearDown() override
    {
        set_segmenter_store_listener(nullptr);
        set_segmenter_deferred_removal(false);
        set_segmenter_standard(false);
        EngineTest::TearDown();
    }
    int run(const std::string& file, uint32_t max_segments, uint32_t duration)
    {
        configure_segmenter("10.0.0.1", 80, max_segments, duration, "video_list");
        int result = 1;
        captured_stdout([&] { result = run_segmenter(media(file).c_str(), dir.str().c_str(), "hls"); });
        return result;
    }
};

// While the job runs, every file that looks like a segment is one the playlist on
// disk lists or one that left it; the segment in hand is a dot-file, named for a
// signal handler to remove.
TEST_F(LiveFolder, SegmentInHandIsADotFileUntilWhole)
{
    struct Watch {
        std::string dir;
        std::vector<std::string> faults;
        int checks = 0;
    } watch{dir.str(), {}, 0};
    set_segmenter_progress(
        [](double fraction, void* user) {
            auto* w = static_cast<Watch*>(user);
            if (fraction >= 1.0)
                return;
            ++w->checks;
            const std::string index = read_file(w->dir + "/video_list.m3u8");
            const std::string partial = segmenter_partial_file();
            const std::string name = partial.substr(partial.rfind('/') + 1);
            if (name.size() < 7 || name[0] != '.' || name.compare(name.size() - 5, 5, ".part") != 0 ||
                !fs::exists(partial))
                w->faults.push_back("partial file: " + partial);
            for (const std::string& f : file_names(w->dir)) {
                if (f[0] == '.' || f == "video_list.m3u8")
                    continue;
                if (index.find("/" + f + "\r\n") == std::string::npos)
                    w->faults.push_back("unlisted " + f + " beside a playlist of " + std::to_string(index.size()));
            }
        },
        &watch);
    ASSERT_EQ(run("worked_example.flv", 0, 2), SEGMENTER_DONE);
    EXPECT_GT(watch.checks, 100);
    EXPECT_EQ(watch.faults, std::vector<std::string>{});
    EXPECT_EQ(file_names(dir.path()).size(), 24u); // 23 segments and the playlist, no temporary
    EXPECT_STREQ(segmenter_partial_file(), "");
}

TEST_F(LiveFolder, StaleTemporariesOfThisIndexAreRemovedAtStart)
{
    write_file(dir / ".video_list.ts-7.ts.part", "x");
    write_file(dir / ".video_list.ts-07.ts.part", "x"); // not a name the job writes
    write_file(dir / ".other.ts-7.ts.part", "x");
    ASSERT_EQ(run("aac_only.mp4", 0, 10), SEGMENTER_DONE);
    EXPECT_EQ(file_names(dir.path()), (std::set<std::string>{"video_list.m3u8", segment_name(1),
                                                             ".video_list.ts-07.ts.part", ".other.ts-7.ts.part"}));
}

// Deferred removal: a segment that leaves the window stays for its duration plus the
// playlist's; a job that runs faster than that removes what is pending at its end. The
// listener hears when it leaves, and finds its file still there.
TEST_F(LiveFolder, DeferredRemovalWaitsThenClearsAtTheEnd)
{
    struct Keeping : Recorder {
        std::string folder;
        void removed(const std::string& name) override
        {
            Recorder::removed(name);
            if (access((folder + "/" + name).c_str(), F_OK) == 0)
                events.back() += " (kept)";
        }
    } recorder;
    recorder.folder = dir.str();
    set_segmenter_store_listener(&recorder);
    set_segmenter_deferred_removal(true);
    ASSERT_EQ(run("worked_example.flv", 2, 10), SEGMENTER_DONE);
    const std::vector<std::string> expected = {
        "+video_list.m3u8",
        "+" + segment_name(1), "+video_list.m3u8",
        "+" + segment_name(2), "+video_list.m3u8",
        "+" + segment_name(3), "+video_list.m3u8", "-" + segment_name(1) + " (kept)",
        "+" + segment_name(4), "+video_list.m3u8", "-" + segment_name(2) + " (kept)",
        "+" + segment_name(5), "+video_list.m3u8", "-" + segment_name(3) + " (kept)",
    };
    EXPECT_EQ(recorder.events, expected);
    EXPECT_EQ(file_names(dir.path()), (std::set<std::string>{"video_list.m3u8", segment_name(4), segment_name(5)}));
}

} // namespace
