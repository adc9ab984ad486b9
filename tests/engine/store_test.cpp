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

TEST(LocalStore, ListenerHearsStoredAndRemovedButNotDiscarded)
{
    TempDir dir;
    Recorder recorder;
    const LocalStore store(dir.str(), &recorder);
    write_file(dir / "s1.ts", "x");
    write_file(dir / "s2.ts", "x");
    store.segment_done("s1.ts");
    store.stored("a.m3u8");
    store.remove("s1.ts");
    store.discard("s2.ts");
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"+s1.ts", "+a.m3u8", "-s1.ts"}));
    EXPECT_TRUE(file_names(dir.path()).empty());
}

} // namespace
