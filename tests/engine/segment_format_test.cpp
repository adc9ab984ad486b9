// Standards mode's segment formats and segment tags through whole jobs: fragmented
// MP4 with its init segment, one file in byte ranges, and discontinuities where the
// input breaks. Byte counts depend on the muxers, so ranges are checked for what they
// must be (back to back, each starting where a segment starts) and written as "R".
#include <cstdio>
#include <regex>
#include <sstream>

#include "segmenter.h"
#include "test_support.h"

namespace {

struct FormatCase {
    const char* name;
    const char* file;
    bool fmp4;
    bool single_file;
    uint32_t duration;
    uint32_t max_segments;
    std::vector<std::string> lines; // the playlist after #EXTM3U, ranges as "R"
    std::set<std::string> files;    // what the output directory holds
};

void PrintTo(const FormatCase& c, std::ostream* os)
{
    *os << c.name;
}

using SegmentFormat = EngineParamTest<FormatCase>; // standards mode ends with each test

// A segment's bytes start as the format starts one: an MP4 fragment (moof), or the
// MPEG-TS tables each range repeats (SDT, PID 0x11, then PAT and PMT).
bool starts_segment(const std::string& bytes, bool fmp4)
{
    if (fmp4)
        return bytes.size() > 8 && bytes.compare(4, 4, "moof") == 0;
    return bytes.size() > 188 && bytes[0] == 0x47 && ((uint8_t(bytes[1]) & 0x1f) << 8 | uint8_t(bytes[2])) == 0x11;
}

// The picture types ffprobe decodes from the video of `path`, in order ("I", "IPB"...).
std::string picture_types(const std::string& path)
{
    const std::string command =
        "ffprobe -v error -select_streams v -show_entries frame=pict_type -of csv=p=0 '" + path + "'";
    std::string types;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, pipe))
            if (line[0] == 'I' || line[0] == 'P' || line[0] == 'B')
                types += line[0];
        pclose(pipe);
    }
    return types;
}

// Audio packets ffprobe reads in `path`.
int audio_packets(const std::string& path)
{
    const std::string command =
        "ffprobe -v error -select_streams a -count_packets -show_entries stream=nb_read_packets -of csv=p=0 '" +
        path + "'";
    int count = 0;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, pipe))
            count += std::atoi(line);
        pclose(pipe);
    }
    return count;
}

// Boxes of type `type` directly inside the first box of `bytes`.
int boxes_inside_first(const std::string& bytes, const char* type)
{
    auto be32 = [&](size_t at) {
        return uint32_t(uint8_t(bytes[at])) << 24 | uint32_t(uint8_t(bytes[at + 1])) << 16 |
               uint32_t(uint8_t(bytes[at + 2])) << 8 | uint8_t(bytes[at + 3]);
    };
    if (bytes.size() < 8)
        return -1;
    const size_t end = std::min<size_t>(be32(0), bytes.size());
    int count = 0;
    for (size_t at = 8; at + 8 <= end && be32(at) >= 8; at += be32(at))
        count += bytes.compare(at + 4, 4, type) == 0;
    return count;
}

// Every entry of the I-frame playlist, cut out by its range after its map, decodes
// alone as one key frame; the entries of a segment last as long as it does, and a
// discontinuity is marked where the media playlist marks one. What browser players
// need for trick play: in fMP4 the range's moof describes the video alone (a moof of
// both tracks points past the range), in MPEG-TS with audio the range holds an audio
// frame (the range is split into a video and an audio append).
void check_iframe_playlist(const TempDir& dir, const std::string& media_text, bool with_audio)
{
    std::istringstream lines(read_file(dir / "v-iframes.m3u8"));
    std::string line, map, tags;
    double iframe_seconds = 0;
    int entries = 0;
    const std::regex map_line(R"re(#EXT-X-MAP:URI="[^"]*/([^"]+)"(,BYTERANGE="(\d+)@(\d+)")?\r)re");
    const std::regex range_line(R"(#EXT-X-BYTERANGE:(\d+)@(\d+)\r)");
    std::smatch m;
    while (std::getline(lines, line)) {
        if (std::regex_match(line, m, map_line)) {
            map = read_file(dir / m[1].str());
            if (m[2].matched)
                map = map.substr(std::stoul(m[4]), std::stoul(m[3]));
        } else if (std::regex_match(line, m, range_line)) {
            const size_t length = std::stoul(m[1]), offset = std::stoul(m[2]);
            std::getline(lines, line); // EXTINF
            iframe_seconds += std::stod(line.substr(8));
            std::getline(lines, line);
            const std::string name = line.substr(line.rfind('/') + 1, line.size() - line.rfind('/') - 2);
            const std::string range = read_file(dir / name).substr(offset, length);
            write_file(dir / "entry.bin", map + range);
            EXPECT_EQ(picture_types(dir / "entry.bin"), "I") << name << " " << offset;
            if (!map.empty())
                EXPECT_EQ(boxes_inside_first(range, "traf"), 1) << name << " " << offset;
            else if (with_audio)
                EXPECT_GE(audio_packets(dir / "entry.bin"), 1) << name << " " << offset;
            ++entries;
        } else if (line == "#EXT-X-DISCONTINUITY\r") {
            tags += "D";
        }
    }
    fs::remove(dir / "entry.bin");
    EXPECT_GT(entries, 0);
    double media_seconds = 0;
    std::string media_tags;
    std::istringstream media(media_text);
    while (std::getline(media, line)) {
        if (line.rfind("#EXTINF:", 0) == 0)
            media_seconds += std::stod(line.substr(8));
        if (line == "#EXT-X-DISCONTINUITY\r")
            media_tags += "D";
    }
    EXPECT_NEAR(iframe_seconds, media_seconds, 0.002 * entries);
    EXPECT_EQ(tags, media_tags);
}

TEST_P(SegmentFormat, Playlist)
{
    const FormatCase& c = GetParam();
    configure_segmenter("10.0.0.1", 80, c.max_segments, c.duration, "v");
    set_segmenter_standard(true);
    set_segmenter_fmp4(c.fmp4);
    set_segmenter_single_file(c.single_file);
    int result = 1;
    captured_stdout([&] { result = run_segmenter(media(c.file).c_str(), dir.str().c_str(), "hls"); });
    ASSERT_EQ(result, SEGMENTER_DONE);
    std::set<std::string> files = c.files;
    // Every standards-mode job writes its multivariant playlist, and for video an I-frame playlist.
    files.insert("master.m3u8");
    files.insert("v-iframes.m3u8");
    EXPECT_EQ(file_names(dir.path()), files);

    std::string text = read_file(dir / "v.m3u8");
    check_iframe_playlist(dir, text, audio_packets(media(c.file)) > 0);
    // Ranges: back to back from the init segment's end, each opening a segment.
    const std::string single = read_file(dir / (c.fmp4 ? "v.mp4" : "v.ts"));
    int64_t next = 0;
    bool first_entry = true;
    const std::regex range(R"((BYTERANGE[:=]"?)(\d+)@(\d+))");
    for (std::sregex_iterator m(text.begin(), text.end(), range), end; m != end; ++m) {
        const int64_t length = std::stoll((*m)[2]), offset = std::stoll((*m)[3]);
        // A window may have trimmed the first ranges away.
        if (!(first_entry && (*m)[1] == "BYTERANGE:" && c.max_segments))
            EXPECT_EQ(offset, next) << (*m)[0];
        first_entry = first_entry && (*m)[1] != "BYTERANGE:";
        next = offset + length;
        if ((*m)[1] == "BYTERANGE:")
            EXPECT_TRUE(starts_segment(single.substr(size_t(offset), size_t(length)), c.fmp4)) << (*m)[0];
    }
    if (c.single_file)
        EXPECT_EQ(next, int64_t(single.size()));
    text = std::regex_replace(text, range, "$1R");

    std::vector<std::string> lines{"#EXTM3U"};
    lines.insert(lines.end(), c.lines.begin(), c.lines.end());
    lines.push_back("#EXT-X-ENDLIST");
    std::string expected;
    for (const std::string& line : lines)
        expected += line + "\r\n";
    EXPECT_EQ(text, expected);

    // Separate files: an init segment, then fragments.
    if (c.fmp4 && !c.single_file) {
        EXPECT_EQ(read_file(dir / "v-init.mp4").substr(4, 4), "ftyp");
        for (const std::string& name : c.files)
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".m4s") == 0)
                EXPECT_TRUE(starts_segment(read_file(dir / name), true)) << name;
    }
}

// Apple devices take HEVC in MP4 only as hvc1 (parameter sets in the sample entry).
TEST_F(EngineTest, HevcInFragmentedMp4IsTaggedHvc1)
{
    configure_segmenter("10.0.0.1", 80, 0, 2, "v");
    set_segmenter_standard(true);
    set_segmenter_fmp4(true);
    int result = 1;
    captured_stdout([&] { result = run_segmenter(media("hevc_aac.mp4").c_str(), dir.str().c_str(), "hls"); });
    ASSERT_EQ(result, SEGMENTER_DONE);
    const std::string init = read_file(dir / "v-init.mp4");
    EXPECT_NE(init.find("hvc1"), std::string::npos);
    EXPECT_EQ(init.find("hev1"), std::string::npos);
}

const std::string kUrl = "http://10.0.0.1:80/hls/";

INSTANTIATE_TEST_SUITE_P(
    Media, SegmentFormat,
    testing::Values(
        // Key frames every 2 s with B-frames, a 3 s target: three 4 s fragments.
        FormatCase{"Fmp4", "h264_aac.mp4", true, false, 3, 0,
                   {"#EXT-X-VERSION:6", "#EXT-X-TARGETDURATION:4", "#EXT-X-PLAYLIST-TYPE:VOD",
                    "#EXT-X-INDEPENDENT-SEGMENTS", "#EXT-X-MAP:URI=\"" + kUrl + "v-init.mp4\"",
                    "#EXTINF:4.000,", kUrl + "v-1.m4s", "#EXTINF:4.000,", kUrl + "v-2.m4s", "#EXTINF:4.000,",
                    kUrl + "v-3.m4s"},
                   {"v.m3u8", "v-init.mp4", "v-1.m4s", "v-2.m4s", "v-3.m4s"}},
        FormatCase{"SingleFileTs", "h264_aac.mp4", false, true, 3, 0,
                   {"#EXT-X-VERSION:4", "#EXT-X-TARGETDURATION:4", "#EXT-X-PLAYLIST-TYPE:VOD",
                    "#EXT-X-INDEPENDENT-SEGMENTS", "#EXT-X-BYTERANGE:R", "#EXTINF:4.000,", kUrl + "v.ts",
                    "#EXT-X-BYTERANGE:R", "#EXTINF:4.000,", kUrl + "v.ts", "#EXT-X-BYTERANGE:R", "#EXTINF:4.000,",
                    kUrl + "v.ts"},
                   {"v.m3u8", "v.ts"}},
        // The init segment at the file's start; a window trims only the playlist.
        FormatCase{"SingleFileFmp4Window", "h264_aac.mp4", true, true, 3, 2,
                   {"#EXT-X-VERSION:6", "#EXT-X-TARGETDURATION:4", "#EXT-X-MEDIA-SEQUENCE:2",
                    "#EXT-X-INDEPENDENT-SEGMENTS", "#EXT-X-MAP:URI=\"" + kUrl + "v.mp4\",BYTERANGE=\"R\"",
                    "#EXT-X-BYTERANGE:R", "#EXTINF:4.000,", kUrl + "v.mp4", "#EXT-X-BYTERANGE:R", "#EXTINF:4.000,",
                    kUrl + "v.mp4"},
                   {"v.m3u8", "v.mp4"}},
        // Two 4 s clips joined, the second one's timestamps starting again: the break
        // opens a segment, marked, and durations stay real.
        FormatCase{"Restart", "restart.ts", false, false, 2, 0,
                   {"#EXT-X-VERSION:3", "#EXT-X-TARGETDURATION:2", "#EXT-X-PLAYLIST-TYPE:VOD",
                    "#EXT-X-INDEPENDENT-SEGMENTS", "#EXTINF:2.000,", kUrl + "v.ts-1.ts", "#EXTINF:2.000,",
                    kUrl + "v.ts-2.ts", "#EXT-X-DISCONTINUITY", "#EXTINF:2.000,", kUrl + "v.ts-3.ts",
                    "#EXTINF:2.000,", kUrl + "v.ts-4.ts"},
                   {"v.m3u8", "v.ts-1.ts", "v.ts-2.ts", "v.ts-3.ts", "v.ts-4.ts"}},
        // Once the marked segment has left a window, the discontinuity sequence counts it.
        FormatCase{"RestartWindow", "restart.ts", true, false, 2, 1,
                   {"#EXT-X-VERSION:6", "#EXT-X-TARGETDURATION:2", "#EXT-X-MEDIA-SEQUENCE:4",
                    "#EXT-X-DISCONTINUITY-SEQUENCE:1", "#EXT-X-INDEPENDENT-SEGMENTS",
                    "#EXT-X-MAP:URI=\"" + kUrl + "v-init.mp4\"", "#EXTINF:2.000,", kUrl + "v-4.m4s"},
                   {"v.m3u8", "v-init.mp4", "v-4.m4s"}},
        // Timestamps run on (0.08 s apart: no break) but the picture size changes.
        FormatCase{"NewParameterSets", "resize.ts", false, false, 2, 0,
                   {"#EXT-X-VERSION:3", "#EXT-X-TARGETDURATION:2", "#EXT-X-PLAYLIST-TYPE:VOD",
                    "#EXT-X-INDEPENDENT-SEGMENTS", "#EXTINF:2.000,", kUrl + "v.ts-1.ts", "#EXTINF:2.079,",
                    kUrl + "v.ts-2.ts", "#EXT-X-DISCONTINUITY", "#EXTINF:2.000,", kUrl + "v.ts-3.ts",
                    "#EXTINF:2.000,", kUrl + "v.ts-4.ts"},
                   {"v.m3u8", "v.ts-1.ts", "v.ts-2.ts", "v.ts-3.ts", "v.ts-4.ts"}}),
    [](const testing::TestParamInfo<FormatCase>& info) { return info.param.name; });

} // namespace
