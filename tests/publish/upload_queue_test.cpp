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
    d.removed("a-1.ts");
    // No playlist without it is on the origin yet: not due, however long it waits.
    EXPECT_FALSE(d.take_due(t0 + 1h, false));
    EXPECT_FALSE(d.next_due());

    d.playlist_sent("#EXT-X-TARGETDURATION:2\n#EXTINF:2,\n#EXTINF:2,\n#EXTINF:2,\n", t0);
    EXPECT_FALSE(d.take_due(t0 + 7900ms, false));
    EXPECT_EQ(d.take_due(t0 + 8s, false), "a-1.ts");

    // At the job's end the last playlist's grace dates what is left; a VOD job takes all at once.
    d.removed("a-2.ts");
    d.removed("a-3.ts");
    d.date_all(t0 + 10s);
    EXPECT_EQ(d.next_due(), t0 + 18s);
    EXPECT_EQ(d.take_due(t0 + 10s, true), "a-2.ts");
    EXPECT_EQ(d.take_due(t0 + 10s, true), "a-3.ts");
    EXPECT_TRUE(d.empty());
}
