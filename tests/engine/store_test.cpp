// The local folder store: atomic replace and what its listener hears.
#include "store.h"
#include "test_support.h"

namespace {

struct Recorder : StoreListener {
    std::vector<std::string> events;
    void stored(const std::string& name) override { events.push_back("+" + name); }
    void removed(const std::string& name) override { events.push_back("-" + name); }
};

TEST(LocalStore, ReplaceIsWholeOrNothing)
{
    TempDir dir;
    const LocalStore store(dir.str(), nullptr);
    EXPECT_FALSE(store.replace("a.m3u8", "one", ".tmp"));
    EXPECT_FALSE(store.replace("a.m3u8", "two", ".tmp"));
    EXPECT_EQ(read_file(dir / "a.m3u8"), "two");
    EXPECT_EQ(file_names(dir.path()), std::set<std::string>{"a.m3u8"});

    // The temporary name cannot be created: the old text stays.
    fs::create_directory(dir / ".tmp");
    const StoreFailure failure = store.replace("a.m3u8", "three", ".tmp");
    EXPECT_EQ(failure.step, StoreFailure::Create);
    EXPECT_EQ(failure.error, EISDIR);
    EXPECT_EQ(read_file(dir / "a.m3u8"), "two");

    // The target cannot be replaced: nothing is left behind.
    fs::remove(dir / ".tmp");
    fs::create_directory(dir / "b.m3u8");
    write_file(dir / "b.m3u8/x", "x");
    EXPECT_EQ(store.replace("b.m3u8", "four", ".tmp").step, StoreFailure::Rename);
    EXPECT_FALSE(fs::exists(dir / ".tmp"));
}

TEST(LocalStore, SegmentsBecomeVisibleWholeAndTheListenerHearsIt)
{
    TempDir dir;
    Recorder recorder;
    const LocalStore store(dir.str(), &recorder);
    write_file(dir / "s1.ts", "old"); // an earlier file of that name goes
    std::string partial;
    ASSERT_EQ(store.prepare_segment("s1.ts", &partial), 0);
    EXPECT_EQ(partial, dir / ".s1.ts.part");
    EXPECT_TRUE(file_names(dir.path()).empty());
    write_file(partial, "new");
    ASSERT_EQ(store.segment_done("s1.ts"), 0);
    EXPECT_EQ(read_file(dir / "s1.ts"), "new");
    store.stored("a.m3u8");
    store.remove("s1.ts");

    // A segment that is never listed goes, whole or not, and nobody is told.
    ASSERT_EQ(store.prepare_segment("s2.ts", &partial), 0);
    write_file(partial, "x");
    store.discard("s2.ts");
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"+s1.ts", "+a.m3u8", "-s1.ts"}));
    EXPECT_TRUE(file_names(dir.path()).empty());

    // A name that cannot be had (a folder holds it) is refused before anything is written.
    fs::create_directory(dir / "s3.ts");
    EXPECT_EQ(store.prepare_segment("s3.ts", &partial), EISDIR);
}

} // namespace

namespace {

// Removal after a grace, on a clock the test moves.
TEST(LocalStore, LaterRemovalWaitsForItsTime)
{
    TempDir dir;
    Recorder recorder;
    double now = 100.0;
    LocalStore store(dir.str(), &recorder, [&] { return now; });
    for (const char* name : {"s1.ts", "s2.ts", "s3.ts"})
        write_file(dir / name, "x");
    store.remove_later("s1.ts", 6.0);
    store.remove_later("s2.ts", 4.0);
    store.remove_later("s3.ts", 30.0);
    // The listener hears at once: an origin keeps a grace of its own.
    const std::vector<std::string> told = {"-s1.ts", "-s2.ts", "-s3.ts"};
    EXPECT_EQ(recorder.events, told);
    now = 103.9;
    store.remove_due();
    EXPECT_EQ(file_names(dir.path()), (std::set<std::string>{"s1.ts", "s2.ts", "s3.ts"}));
    now = 104.0;
    store.remove_due();
    EXPECT_EQ(file_names(dir.path()), (std::set<std::string>{"s1.ts", "s3.ts"}));
    now = 106.5;
    store.remove_due();
    EXPECT_EQ(file_names(dir.path()), std::set<std::string>{"s3.ts"});
    // The end of a job takes what is still waiting.
    store.remove_pending();
    EXPECT_TRUE(file_names(dir.path()).empty());
    EXPECT_EQ(recorder.events, told);
}

// A folder served after its job: what still waits is handed over and goes when due,
// the rest when the holder goes.
TEST(LocalStore, LeftoversGoWhenDueAfterTheJob)
{
    TempDir dir;
    double now = 100.0;
    LocalStore store(dir.str(), nullptr, [&] { return now; });
    for (const char* name : {"s1.ts", "s2.ts"})
        write_file(dir / name, "x");
    store.remove_later("s1.ts", 6.0);
    store.remove_later("s2.ts", 30.0);
    {
        LeftoverRemovals leftovers([&] { return now; });
        store.remove_pending(&leftovers);
        EXPECT_EQ(file_names(dir.path()), (std::set<std::string>{"s1.ts", "s2.ts"}));
        now = 101.0;
        EXPECT_DOUBLE_EQ(leftovers.remove_due(), 5.0);
        now = 106.0;
        EXPECT_DOUBLE_EQ(leftovers.remove_due(), 24.0);
        EXPECT_EQ(file_names(dir.path()), std::set<std::string>{"s2.ts"});
    }
    EXPECT_TRUE(file_names(dir.path()).empty());
}

} // namespace
