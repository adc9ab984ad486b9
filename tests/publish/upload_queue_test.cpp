// The publisher's ordering and timing rules, without a network.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "upload_queue.h"

using namespace velomar::publish;
using namespace std::chrono_literals;

namespace {

// "name" for a file, "name=text" for a playlist, "-name" for a removal.
std::vector<std::string> drain(UploadQueue& q, size_t n = SIZE_MAX)
{
    std::vector<std::string> out;
    while (!q.empty() && out.size() < n) {
        Upload u = *q.take(false);
        out.push_back(u.kind == Upload::Removal ? "-" + u.name : u.kind == Upload::Playlist ? u.name + "=" + u.text : u.name);
    }
    return out;
}

} // namespace

TEST(UploadQueue, FilesGoBeforeThePlaylistsThatListThemAndPlaylistsCoalesce)
{
    UploadQueue q;
    q.add_file("s1.ts", FileDescriptor());
    q.add_playlist("p.m3u8", "1");
    q.add_file("s2.ts", FileDescriptor());
    // The origin has no p.m3u8 yet: the first text keeps its place.
    q.add_playlist("p.m3u8", "2");
    EXPECT_EQ(drain(q, 2), (std::vector<std::string>{"s1.ts", "p.m3u8=1"}));

    // Once p.m3u8 has gone out, a newer text replaces a queued one and goes last,
    // behind the file it lists; a removal keeps its place.
    q.add_file("s3.ts", FileDescriptor());
    q.add_playlist("p.m3u8", "3");
    q.add_removal("s1.ts");
    // Another playlist the origin has not had yet stays where it is.
    q.add_playlist("master.m3u8", "m");
    q.add_file("v2/s4.ts", FileDescriptor());
    q.add_playlist("p.m3u8", "4");
    EXPECT_EQ(drain(q), (std::vector<std::string>{"s2.ts", "s3.ts", "-s1.ts", "master.m3u8=m", "v2/s4.ts", "p.m3u8=4"}));
}

TEST(UploadQueue, ARemovalKnowsWhetherThePlaylistThatDroppedItGoesFirst)
{
    UploadQueue q;
    q.add_playlist("p.m3u8", "1");
    q.take();
    // p.m3u8 without s1.ts, then the removal: the text goes first.
    q.add_playlist("p.m3u8", "2");
    q.add_removal("s1.ts");
    q.add_removal("k1.key");
    EXPECT_EQ(q.take()->name, "p.m3u8");
    EXPECT_TRUE(q.take()->after_its_playlist);
    // A newer text takes the place of the one that dropped k2.key and goes behind the removal.
    q.add_playlist("p.m3u8", "3");
    q.add_removal("k2.key");
    q.add_playlist("p.m3u8", "4");
    EXPECT_TRUE(q.take()->after_its_playlist);  // k1.key: its text went out before
    EXPECT_FALSE(q.take()->after_its_playlist); // k2.key
    EXPECT_EQ(q.take()->text, "4");
}

TEST(UploadQueue, AMultivariantPlaylistWaitsForThePlaylistsItLists)
{
    UploadQueue q;
    q.add_file("v/s1.ts", FileDescriptor());
    q.add_playlist("master.m3u8", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nhttp://h/x/v/clip%20%231.m3u8\n");
    EXPECT_EQ(q.take()->name, "v/s1.ts");
    // Nothing it lists is on the origin or queued yet: nothing may go.
    EXPECT_FALSE(q.take());
    q.add_file("v/s2.ts", FileDescriptor());
    q.add_playlist("v/clip #1.m3u8", "1");
    EXPECT_EQ(q.take()->name, "v/s2.ts");
    EXPECT_EQ(q.take()->name, "v/clip #1.m3u8");
    EXPECT_EQ(q.take()->name, "master.m3u8");

    // At the job's end nothing waits.
    q.add_playlist("other.m3u8", "#EXTM3U\nnever.m3u8\n");
    EXPECT_FALSE(q.take());
    EXPECT_EQ(q.take(false)->name, "other.m3u8");
}

TEST(UploadQueue, GraceIsTargetDurationPlusPlaylistDuration)
{
    const struct {
        const char* text;
        double seconds;
    } cases[] = {
        {"#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\nhttp://h/a-1.ts\n#EXTINF:10,\nhttp://h/a-2.ts\n", 30.0},
        {"#EXTM3U\r\n#EXT-X-TARGETDURATION:2\r\n#EXTINF:2.000,\r\na-1.ts\r\n#EXTINF:1.480,\r\na-2.ts\r\n#EXT-X-ENDLIST\r\n", 5.48},
        {"#EXTM3U\n#EXT-X-TARGETDURATION:4\n", 4.0},
        {"", 0.0},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(grace_seconds(c.text), c.seconds, 1e-9) << c.text;
}

TEST(UploadQueue, DeletionsWaitForAPlaylistWithoutTheFileAndItsGrace)
{
    Deletions d;
    const auto t0 = Deletions::Clock::now();
    const std::string media = "#EXT-X-TARGETDURATION:2\n#EXTINF:2,\n#EXTINF:2,\n#EXTINF:2,\n"; // grace 8 s
    d.removed("a-1.ts", t0, true);
    // No playlist without it is on the origin yet: not due, however long it waits.
    EXPECT_FALSE(d.take_due(t0 + 1h, false));
    EXPECT_FALSE(d.next_due());

    d.playlist_sent("a.m3u8", media, t0);
    // A multivariant playlist has no grace of its own: it does not shorten the media playlist's.
    d.playlist_sent("master.m3u8", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\na.m3u8\n", t0 + 1s);
    EXPECT_FALSE(d.take_due(t0 + 7900ms, false));
    EXPECT_EQ(d.take_due(t0 + 8s, false), "a-1.ts");

    // The playlist that dropped it is on the origin: one grace from when it is reached.
    d.removed("a-2.ts", t0 + 9s, true);
    EXPECT_EQ(d.next_due(), t0 + 17s);
    // Its text was replaced by a newer one queued behind the removal: the next playlist counts.
    d.removed("a-3.ts", t0 + 9s, false);
    EXPECT_EQ(d.last_due(), t0 + 17s);
    d.playlist_sent("a.m3u8", media, t0 + 10s);
    EXPECT_EQ(d.last_due(), t0 + 18s);

    // At the job's end the grace dates what is left; a VOD job takes all at once.
    d.removed("a-4.ts", t0 + 11s, false);
    d.date_all(t0 + 12s);
    EXPECT_EQ(d.last_due(), t0 + 20s);
    for (const char* name : {"a-2.ts", "a-3.ts", "a-4.ts"})
        EXPECT_EQ(d.take_due(t0 + 12s, true), name);
    EXPECT_TRUE(d.empty());
}
