// The publisher's ordering and timing rules, without a network.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "upload_queue.h"

using namespace velomar::publish;
using namespace std::chrono_literals;

namespace {

// A sliding media playlist as a live job writes it: segments a-FIRST.ts to a-LAST.ts of
// 2 s, each with its key line.
std::string media(int first, int last, const char* key = "k-1.key")
{
    std::string text = "#EXTM3U\r\n#EXT-X-VERSION:3\r\n#EXT-X-TARGETDURATION:2\r\n#EXT-X-MEDIA-SEQUENCE:" +
                       std::to_string(first) + "\r\n";
    for (int n = first; n <= last; ++n)
        text += std::string("#EXT-X-KEY:METHOD=AES-128,URI=\"") + key + "\",IV=0x" + std::to_string(n) +
                "\r\n#EXTINF:2.000,\r\nhttp://h/live/a-" + std::to_string(n) + ".ts\r\n";
    return text;
}

// The I-frame playlist of the same segments, two key frames each.
std::string iframes(int first, int last)
{
    std::string text = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-I-FRAMES-ONLY\n#EXT-X-MEDIA-SEQUENCE:" +
                       std::to_string(2 * first) + "\n";
    for (int n = first; n <= last; ++n)
        text += "#EXTINF:1,\n#EXT-X-BYTERANGE:100@0\na-" + std::to_string(n) + ".ts\n#EXTINF:1,\n"
                "#EXT-X-BYTERANGE:100@500\na-" + std::to_string(n) + ".ts\n";
    return text;
}

std::string segment(int n)
{
    return "a-" + std::to_string(n) + ".ts";
}

// "name" for a file, "name=text" for a playlist.
std::vector<std::string> drain(UploadQueue& q, bool hold = true)
{
    std::vector<std::string> out;
    while (auto u = q.take(hold))
        out.push_back(u->kind == Upload::Playlist ? u->name + "=" + u->text : u->name);
    return out;
}

std::vector<std::string> names(UploadQueue& q, bool hold = true)
{
    std::vector<std::string> out;
    while (auto u = q.take(hold))
        out.push_back(u->name);
    return out;
}

void add_segment(UploadQueue& q, int n)
{
    q.add_file(segment(n), FileDescriptor(), 100000);
}

} // namespace

TEST(UploadQueue, APlaylistGoesOnceItListsASegmentAndAfterEverythingItLists)
{
    UploadQueue q;
    // A playlist that lists no segment yet waits, while the job runs.
    q.add_playlist("a.m3u8", media(1, 0));
    EXPECT_TRUE(drain(q).empty());
    q.add_file("k-1.key", FileDescriptor(), 16);
    add_segment(q, 1);
    q.add_playlist("a.m3u8", media(1, 1));
    add_segment(q, 2);
    // Coalesced to its newest text, which goes behind the key and both segments.
    q.add_playlist("a.m3u8", media(1, 2));
    EXPECT_EQ(drain(q), (std::vector<std::string>{"k-1.key", segment(1), segment(2), "a.m3u8=" + media(1, 2)}));

    // At the job's end nothing waits, not even a playlist without segments.
    q.add_playlist("b.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-ENDLIST\n");
    EXPECT_TRUE(drain(q).empty());
    EXPECT_EQ(names(q, false), (std::vector<std::string>{"b.m3u8"}));
}

TEST(UploadQueue, TheLiveEdgeGoesFirstAndWaitingPlaylistsGetTheirTurnAfterIt)
{
    UploadQueue q(true);
    q.add_file("k-1.key", FileDescriptor(), 16);
    add_segment(q, 1);
    q.add_playlist("a.m3u8", media(1, 1));
    q.add_playlist("a-iframes.m3u8", iframes(1, 1));
    q.add_playlist("master.m3u8", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\na.m3u8\n");
    // Segment 2 is cut while segment 1 goes.
    EXPECT_EQ(q.take()->name, "k-1.key");
    EXPECT_EQ(q.take()->name, segment(1));
    add_segment(q, 2);
    q.add_playlist("a.m3u8", media(1, 2));
    q.add_playlist("a-iframes.m3u8", iframes(1, 2));
    // Segment 1 is on the origin: the newest text, cut short after it, goes first; then
    // one playlist that waited, before the next segment.
    EXPECT_EQ(q.take()->text, media(1, 1));
    EXPECT_EQ(names(q), (std::vector<std::string>{"a-iframes.m3u8", segment(2), "a.m3u8", "a-iframes.m3u8",
                                                  "master.m3u8"}));
    add_segment(q, 3);
    q.add_playlist("a.m3u8", media(1, 3));
    q.add_playlist("a-iframes.m3u8", iframes(1, 3));
    add_segment(q, 4);
    q.add_playlist("a.m3u8", media(2, 4));
    q.add_playlist("a-iframes.m3u8", iframes(2, 4));
    q.add_removal(segment(1));
    // Newest first, then the one before it, while the uplink keeps up (no pace known yet).
    EXPECT_EQ(names(q), (std::vector<std::string>{segment(4), segment(3), "a.m3u8", "a-iframes.m3u8"}));
    EXPECT_EQ(q.take_removed(), std::vector<std::string>{segment(1)});
    EXPECT_EQ(q.skipped(), 0u);
}

TEST(UploadQueue, ASlowUplinkSkipsToTheLiveEdgeAndKeepsThePlaylistWhole)
{
    UploadQueue q(true);
    q.add_file("k-1.key", FileDescriptor(), 16);
    for (int n = 1; n <= 3; ++n)
        add_segment(q, n);
    q.add_playlist("a.m3u8", media(1, 3));
    q.add_playlist("a-iframes.m3u8", iframes(1, 3));
    for (auto name : names(q))
        (void)name;
    // Four segments are cut while the origin takes 80 kB/s: 2.5 s for two segments, more
    // than a target duration. Segment 4 left the window (and the folder) before its turn.
    q.measured(80000, 1.0);
    for (int n = 4; n <= 7; ++n)
        add_segment(q, n);
    q.add_playlist("a.m3u8", media(5, 7));
    q.add_playlist("a-iframes.m3u8", iframes(5, 7));
    for (int n = 1; n <= 4; ++n)
        q.add_removal(segment(n));
    const std::string trimmed = "#EXTM3U\r\n#EXT-X-VERSION:3\r\n#EXT-X-TARGETDURATION:2\r\n#EXT-X-MEDIA-SEQUENCE:7\r\n"
                                "#EXT-X-KEY:METHOD=AES-128,URI=\"k-1.key\",IV=0x7\r\n#EXTINF:2.000,\r\n"
                                "http://h/live/a-7.ts\r\n";
    EXPECT_EQ(drain(q), (std::vector<std::string>{segment(7), "a.m3u8=" + trimmed,
                                                  "a-iframes.m3u8=#EXTM3U\n#EXT-X-TARGETDURATION:2\n"
                                                  "#EXT-X-I-FRAMES-ONLY\n#EXT-X-MEDIA-SEQUENCE:14\n#EXTINF:1,\n"
                                                  "#EXT-X-BYTERANGE:100@0\na-7.ts\n#EXTINF:1,\n"
                                                  "#EXT-X-BYTERANGE:100@500\na-7.ts\n"}));
    EXPECT_EQ(q.skipped(), 2u);
    EXPECT_NEAR(q.stream_rate(), 50000, 1);
    // What was on the origin goes from it; the skipped ones were never there.
    EXPECT_EQ(q.take_removed(), (std::vector<std::string>{segment(1), segment(2), segment(3)}));
    q.add_removal(segment(5));
    EXPECT_TRUE(q.take_removed().empty());

    // Segments before the first on the origin are never listed again, not even at the end.
    add_segment(q, 8);
    q.add_playlist("a.m3u8", media(6, 8) + "#EXT-X-ENDLIST\r\n");
    q.add_removal(segment(6)); // skipped, still in the text
    EXPECT_EQ(names(q, false), (std::vector<std::string>{segment(8), "a.m3u8"}));
    EXPECT_TRUE(q.listed(segment(7)));
    EXPECT_FALSE(q.listed(segment(6)));
    EXPECT_TRUE(q.empty());
}

TEST(UploadQueue, ATrimmedPlaylistCarriesItsKeyMapAndDiscontinuityCount)
{
    UploadQueue q(true);
    const std::string text = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:10\n"
                             "#EXT-X-MAP:URI=\"init.mp4\"\n#EXT-X-KEY:METHOD=AES-128,URI=\"k.key\"\n"
                             "#EXTINF:2,\na-10.m4s\n#EXT-X-DISCONTINUITY\n#EXTINF:2,\na-11.m4s\n#EXTINF:2,\na-12.m4s\n";
    for (const char* name : {"init.mp4", "k.key", "a-10.m4s", "a-11.m4s", "a-12.m4s"})
        q.add_file(name, FileDescriptor(), 1000000);
    q.measured(1000, 1.0);
    q.add_playlist("a.m3u8", text);
    EXPECT_EQ(drain(q), (std::vector<std::string>{"init.mp4", "k.key", "a-12.m4s",
                                                  "a.m3u8=#EXTM3U\n#EXT-X-DISCONTINUITY-SEQUENCE:1\n"
                                                  "#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:12\n"
                                                  "#EXT-X-MAP:URI=\"init.mp4\"\n"
                                                  "#EXT-X-KEY:METHOD=AES-128,URI=\"k.key\"\n#EXTINF:2,\na-12.m4s\n"}));
}

TEST(UploadQueue, AVodJobSendsEverythingAndAPlaylistWithoutTypeOrEdgeWaitsForAll)
{
    // A VOD job skips nothing: a file that left before its turn still goes, then goes again.
    UploadQueue q;
    q.measured(1, 1.0);
    for (int n = 1; n <= 3; ++n)
        add_segment(q, n);
    q.add_playlist("a.m3u8", media(2, 3, "http://keys/k"));
    q.add_removal(segment(1));
    EXPECT_EQ(names(q), (std::vector<std::string>{segment(2), segment(3), "a.m3u8", segment(1)}));
    EXPECT_EQ(q.take_removed(), std::vector<std::string>{segment(1)});

    // A live EVENT playlist never drops a segment either.
    UploadQueue live(true);
    live.measured(1, 1.0);
    for (int n = 1; n <= 3; ++n)
        add_segment(live, n);
    live.add_playlist("a.m3u8", "#EXTM3U\n#EXT-X-PLAYLIST-TYPE:EVENT\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\na-1.ts\n"
                                "#EXTINF:2,\na-2.ts\n#EXTINF:2,\na-3.ts\n");
    EXPECT_EQ(names(live), (std::vector<std::string>{segment(1), segment(2), segment(3), "a.m3u8"}));
    EXPECT_TRUE(live.fell_behind());
}

TEST(UploadQueue, AMultivariantPlaylistWaitsForThePlaylistsItLists)
{
    UploadQueue q;
    q.add_playlist("master.m3u8", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nhttp://h/x/v/clip%20%231.m3u8\n");
    // Nothing it lists is on the origin yet: nothing may go.
    EXPECT_FALSE(q.take());
    q.add_file("v/s1.ts", FileDescriptor());
    q.add_playlist("v/clip #1.m3u8", "#EXTM3U\n#EXTINF:2,\ns1.ts\n");
    EXPECT_EQ(names(q), (std::vector<std::string>{"v/s1.ts", "v/clip #1.m3u8", "master.m3u8"}));

    // At the job's end nothing waits.
    q.add_playlist("other.m3u8", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nnever.m3u8\n");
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

TEST(UploadQueue, DeletionsWaitUntilNoPlaylistOnTheOriginListsTheFileAndItsGrace)
{
    Deletions d;
    const auto t0 = Deletions::Clock::now();
    std::set<std::string> listed = {"a-1.ts", "a-2.ts"};
    auto is_listed = [&](const std::string& name) { return listed.count(name) > 0; };
    const std::string media = "#EXT-X-TARGETDURATION:2\n#EXTINF:2,\n#EXTINF:2,\n#EXTINF:2,\n"; // grace 8 s
    d.playlist_sent("a.m3u8", media);
    d.removed("a-1.ts");
    // A playlist on the origin still lists it: not due, however long it waits.
    d.date_unlisted(t0, is_listed);
    EXPECT_FALSE(d.take_due(t0 + 1h, false));
    EXPECT_FALSE(d.next_due());

    listed.erase("a-1.ts");
    // A multivariant playlist has no grace of its own: it does not shorten the media playlist's.
    d.playlist_sent("master.m3u8", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\na.m3u8\n");
    d.date_unlisted(t0 + 1s, is_listed);
    EXPECT_FALSE(d.take_due(t0 + 8900ms, false));
    EXPECT_EQ(d.take_due(t0 + 9s, false), "a-1.ts");

    // Due times never go down; at the job's end the grace dates what is left, and a VOD
    // job takes all at once.
    d.removed("a-3.ts");
    d.date_unlisted(t0 + 10s, is_listed);
    d.removed("a-2.ts");
    d.date_all(t0 + 12s);
    EXPECT_EQ(d.next_due(), t0 + 18s);
    EXPECT_EQ(d.last_due(), t0 + 20s);
    for (const char* name : {"a-3.ts", "a-2.ts"})
        EXPECT_EQ(d.take_due(t0 + 12s, true), name);
    EXPECT_TRUE(d.empty());
}

TEST(UploadQueue, ALowLatencySegmentGoesWithItsLastPartBeforeThePlaylistListingIt)
{
    const std::string head = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-PART-INF:PART-TARGET=1\n"
                             "#EXT-X-MEDIA-SEQUENCE:1\n";
    const std::string part0 = "#EXT-X-PART:DURATION=1,URI=\"a-1.0.m4s\",INDEPENDENT=YES\n";
    const std::string part1 = "#EXT-X-PART:DURATION=1,URI=\"a-1.1.m4s\"\n";
    UploadQueue q;
    q.add_file("a-1.0.m4s", FileDescriptor(), 1000);
    q.add_playlist("a.m3u8", head + part0);
    EXPECT_EQ(drain(q), (std::vector<std::string>{"a-1.0.m4s"})) << "no playlist before it lists a segment";
    // The segment ends with its last part: the playlist lists both, and goes after both.
    q.add_file("a-1.1.m4s", FileDescriptor(), 1000);
    q.add_file("a-1.m4s", FileDescriptor(), 2000);
    const std::string whole = head + part0 + part1 + "#EXTINF:2.000,\na-1.m4s\n";
    q.add_playlist("a.m3u8", whole);
    const std::vector<std::string> sent = drain(q);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back(), "a.m3u8=" + whole);
    for (const char* file : {"a-1.1.m4s", "a-1.m4s"})
        EXPECT_NE(std::find(sent.begin(), sent.end(), file), sent.end()) << file;
}
