/*
 * Tests turning subtitle streams into WebVTT segments and into the HLS tags that name them. Most
 * inputs are built on the fly: the SubRip text made from kCues is converted by ffmpeg into each
 * text codec, read packet by packet into SubtitleTracks, cut at fixed times, and the written
 * segments are read back through ffprobe so that their cue times can be compared with kCues. The
 * smaller tests call WebVttSegmenter, webvtt_time, the language-tag helpers and media_tag
 * directly. A last test builds a Matroska file with four subtitle streams and checks which
 * renditions SubtitleTracks lists and how it names them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

extern "C" {
#include <libavformat/avformat.h>
}

#include "av_handles.h"
#include "language_tags.h"
#include "renditions.h"
#include "subtitle_tracks.h"
#include "text.h"
#include "test_support.h"
#include "tool.h"
#include "webvtt.h"

namespace {

// Cue times of the subtitle source (seconds); the first spans the cut at 2 s, the last
// runs past the end of the media's last segment.
const double kCues[][2] = {{0.5, 2.5}, {3.0, 3.4}, {4.0, 5.0}, {5.8, 6.2}, {7.1, 9.5}};

std::string srt_time(double t)
{
    // Rounds to whole milliseconds first, so every field is taken from one integer: 3723.0456 s
    // gives 3723046 ms, which prints as 01:02:03,046.
    const int ms = int(std::lround(t * 1000));
    return format_text("%02d:%02d:%02d,%03d", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, ms % 1000);
}

std::string make_srt()
{
    std::string srt;
    int n = 1;
    for (const auto& c : kCues) {
        srt += std::to_string(n) + "\n" + srt_time(c[0]) + " --> " + srt_time(c[1]) + "\n";
        // The first cue has two lines and an italic tag, to check that both lines and the markup
        // survive; each later cue is a single line naming its number, and a blank line ends every
        // cue.
        srt += n == 1 ? "<i>first</i> line\nsecond line\n\n" : "cue " + std::to_string(n) + "\n\n";
        ++n;
    }
    return srt;
}

// Cuts the subtitle tracks of `path` at `cuts` into files of `dir`, segments numbered from 1.
std::vector<std::string> segment_file(const std::string& path, const std::vector<double>& cuts, const TempDir& dir)
{
    AVFormatContext* raw = nullptr;
    EXPECT_EQ(avformat_open_input(&raw, path.c_str(), nullptr, nullptr), 0);
    InputContextPtr in(raw);
    EXPECT_GE(avformat_find_stream_info(raw, nullptr), 0);
    SubtitleTracks tracks;
    std::string error;
    // The tracks are named from "v" and given 126000, the value the segment headers must carry as
    // MPEGTS in the parameterized test.
    EXPECT_TRUE(tracks.open(raw, "v", 126000, error)) << error;
    EXPECT_EQ(tracks.size(), 1u);
    PacketPtr pkt(av_packet_alloc());
    while (av_read_frame(raw, pkt.get()) >= 0) {
        // Every packet of the file is handed in, not only subtitle packets; take is expected to
        // accept each one.
        EXPECT_TRUE(tracks.take(pkt.get()));
        av_packet_unref(pkt.get());
    }
    std::vector<std::string> files;
    // Consecutive cut times make one segment each, numbered from 1: cuts {0, 2, 4, 6, 8} give
    // segments 1 to 4, and the last cut only closes segment 4.
    for (size_t i = 0; i + 1 < cuts.size(); ++i) {
        std::string failed;
        EXPECT_EQ(tracks.cut(uint32_t(i + 1), cuts[i], cuts[i + 1],
                             [&](const std::string& name, const std::string& text) {
                                 files.push_back(dir / name);
                                 write_file(files.back(), text);
                                 // Returning 0 reports the write as done, so cut has no failure to
                                 // report through `failed`.
                                 return 0;
                             },
                             failed),
                  0);
    }
    EXPECT_EQ(files.front(), dir / "v.sub1-1.vtt");
    return files;
}

// Cue start and end times of a WebVTT file as ffmpeg reads them.
std::vector<std::pair<double, double>> ffmpeg_cues(const std::string& file)
{
    int status = -1;
    std::istringstream out(run_tool("ffprobe -v error -of csv=p=0 -show_entries packet=pts_time,duration_time '" +
                                        file + "'",
                                    &status));
    EXPECT_EQ(status, 0) << file;
    std::vector<std::pair<double, double>> cues;
    double pts, duration;
    char comma;
    // ffprobe prints one "pts,duration" line per cue; the loop stops at the first line that does
    // not parse as that.
    while (out >> pts >> comma >> duration)
        cues.emplace_back(pts, pts + duration);
    return cues;
}

// A segment's text after its two header lines.
std::string cues_of(const std::string& segment)
{
    // 19 is the length of "LOCAL:00:00:00.000\n", so the result starts just after the map line, at
    // the blank line before the first cue.
    return segment.substr(segment.find("LOCAL:00:00:00.000\n") + 19);
}

// A PGS stream (one empty display set), the bitmap subtitles of Blu-ray discs.
const char kPgs[] = "PG\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x16\\x00\\x0b\\x07\\x80\\x04\\x38\\x10\\x00\\x00\\x80"
                    "\\x00\\x00\\x00PG\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x80\\x00\\x00";

} // namespace

class WebVttFromSource : public testing::TestWithParam<const char*> {};

// A subtitle stream of each text codec, cut at 0/2/4/6/8 s: every segment parses in
// ffmpeg and carries the timestamp map; each cue is in every segment it overlaps, at
// its own times (±0.1 s), and nowhere else.
TEST_P(WebVttFromSource, CuesLandInTheSegmentsTheyOverlap)
{
    TempDir dir;
    write_file(dir / "subs.srt", make_srt());
    const std::string input = dir / "subs.mkv";
    const std::string codec = GetParam();
    // The mov_text output goes into an .mp4 file and every other codec into .mkv.
    const std::string ext = codec == "mov_text" ? ".mp4" : ".mkv";
    int status = -1;
    run_tool("ffmpeg -v error -nostdin -y -i '" + dir / "subs.srt" + "' -c:s " + codec + " '" + input + ext + "'",
             &status);
    ASSERT_EQ(status, 0);
    const std::vector<double> cuts = {0, 2, 4, 6, 8};
    const auto files = segment_file(input + ext, cuts, dir);
    ASSERT_EQ(files.size(), 4u);
    for (size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i]);
        const std::string text = read_file(files[i]);
        // rfind from position 0 only matches at the start, so this checks that the file begins
        // with exactly these two lines.
        EXPECT_EQ(text.rfind("WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:126000,LOCAL:00:00:00.000\n", 0), 0u) << text;
        const auto got = ffmpeg_cues(files[i]);
        std::vector<std::pair<double, double>> want;
        // A cue belongs to every segment it overlaps: {0.5, 2.5} is expected in the 0–2 s and 2–4
        // s segments, and {7.1, 9.5} only in the 6–8 s segment, since no segment follows it.
        for (const auto& c : kCues)
            if (c[0] < cuts[i + 1] && c[1] > cuts[i])
                want.emplace_back(c[0], c[1]);
        ASSERT_EQ(got.size(), want.size());
        for (size_t k = 0; k < got.size(); ++k) {
            EXPECT_NEAR(got[k].first, want[k].first, 0.1);
            EXPECT_NEAR(got[k].second, want[k].second, 0.1);
        }
    }
    // Both lines of the first cue, its italics kept, no blank line inside.
    EXPECT_NE(read_file(files[0]).find("00:00:00.500 --> 00:00:02.500\n<i>first</i> line\nsecond line\n"),
              std::string::npos)
        << read_file(files[0]);
}

// Each of the four text codecs runs the same test.
INSTANTIATE_TEST_SUITE_P(Codecs, WebVttFromSource, testing::Values("srt", "ass", "webvtt", "mov_text"));

TEST(WebVttSegmenter, OpenCuesAndTheTimestampMap)
{
    // A cue without an end lasts until the next one; the map wraps at 33 bits.
    WebVttSegmenter segmenter(-90000);
    // An end of -1 leaves the cue open; within the 0–2 s segment it is closed at the segment end.
    // The offset of -90000 wraps to 2^33 - 90000 = 8589844592 in the map.
    segmenter.add({1.0, -1, "open"});
    EXPECT_EQ(segmenter.segment(0, 2), "WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:8589844592,LOCAL:00:00:00.000\n\n"
                                       "00:00:01.000 --> 00:00:02.000\nopen\n");
    // Once "next" is added, the open cue ends where "next" starts, 3.25 s; the 4–6 s segment is
    // empty because "next" ends exactly at 4 s.
    segmenter.add({3.25, 4.0, "next"});
    EXPECT_EQ(cues_of(segmenter.segment(2, 4)), "\n00:00:01.000 --> 00:00:03.250\nopen\n"
                                                  "\n00:00:03.250 --> 00:00:04.000\nnext\n");
    EXPECT_EQ(cues_of(segmenter.segment(4, 6)), "");
    EXPECT_EQ(webvtt_time(3723.0456), "01:02:03.046");
}

TEST(Renditions, LanguageTagsInTheirShortestFormAndNamedInTheirLanguage)
{
    struct Case {
        const char* input;
        const char* tag;
        const char* name;
    };
    // The inputs cover two- and three-letter codes, both three-letter forms of French and German,
    // upper case, a region subtag that is kept ("fre-CA" gives "fr-CA"), and "gsw", which keeps
    // its three letters and gets an empty name.
    for (const Case& c : {Case{"eng", "en", "English"}, Case{"fre", "fr", "Français"}, Case{"fra", "fr", "Français"},
                          Case{"ger", "de", "Deutsch"}, Case{"deu", "de", "Deutsch"}, Case{"JPN", "ja", "日本語"},
                          Case{"chi", "zh", "中文"}, Case{"fre-CA", "fr-CA", "Français"}, Case{"en", "en", "English"},
                          Case{"gsw", "gsw", ""}, Case{"zul", "zu", "isiZulu"}, Case{"aar", "aa", "Afar"}}) {
        EXPECT_EQ(rfc5646_tag(c.input), c.tag) << c.input;
        EXPECT_EQ(language_name(c.input), c.name) << c.input;
    }
}

TEST(Renditions, MediaTagsCarryTheStreamsTags)
{
    EXPECT_EQ(media_tag({"AUDIO", "audio", "de", "Deutsch", true, true, 6, "audio_de.m3u8"}),
              "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"audio\",LANGUAGE=\"de\",NAME=\"Deutsch\",DEFAULT=YES,"
              "AUTOSELECT=YES,CHANNELS=\"6\",URI=\"audio_de.m3u8\"");
    // With an empty language no LANGUAGE attribute is written and with 0 channels no CHANNELS;
    // double quotes in the name become apostrophes and the newline is dropped.
    EXPECT_EQ(media_tag({"SUBTITLES", "subs", "", "Say \"hi\"\n", false, false, 0, "s.m3u8"}),
              "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"subs\",NAME=\"Say 'hi'\",DEFAULT=NO,AUTOSELECT=NO,"
              "URI=\"s.m3u8\"");

    // Language, name and default from a real file's tags; a bitmap stream is left out
    // and named in its line.
    TempDir dir;
    write_file(dir / "s.srt", make_srt());
    int status = -1;
    // printf turns kPgs's escapes into bytes for s.sup. The Matroska file then gets streams 0 to
    // 3: French SubRip with its disposition cleared, the PGS stream copied, a second French SubRip
    // marked default, and an undetermined one marked default with a quoted title.
    run_tool(std::string("printf '") + kPgs + "' > '" + dir / "s.sup" + "' && ffmpeg -v error -nostdin -y -i '" +
                 dir / "s.srt" + "' -f sup -i '" + dir / "s.sup" + "' -i '" + dir / "s.srt" + "' -i '" +
                 dir / "s.srt" + "' -map 0 -map 1 -map 2 -map 3 -c:s srt -c:s:1 copy -metadata:s:0 language=fra "
                 "-metadata:s:1 language=eng -metadata:s:2 language=fra -metadata:s:3 language=und "
                 "-disposition:s:0 0 -disposition:s:2 default -disposition:s:3 default "
                 "-metadata:s:3 title='Director \"cut\"' '" + dir / "s.mkv" + "'",
             &status);
    ASSERT_EQ(status, 0);
    AVFormatContext* raw = nullptr;
    ASSERT_EQ(avformat_open_input(&raw, (dir / "s.mkv").c_str(), nullptr, nullptr), 0);
    InputContextPtr in(raw);
    ASSERT_GE(avformat_find_stream_info(raw, nullptr), 0);
    EXPECT_EQ(bitmap_subtitle_line(raw->streams[1]),
              "Leaving out subtitle stream 1: hdmv_pgs_subtitle subtitles are pictures, which WebVTT cannot carry");
    SubtitleTracks tracks;
    std::string error;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(tracks.open(raw, "v", 0, error)) << error;
    // open writes the bitmap stream's line to stderr just once, and nothing else.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), bitmap_subtitle_line(raw->streams[1]) + "\n");
    std::string lines;
    for (const Rendition& r : tracks.renditions("subs"))
        lines += media_tag(r) + "\n";
    // The expected lines number the text streams only (sub1 to sub3, with the PGS stream skipped),
    // give the repeated French name a " (2)" suffix, take the third name from its title, and keep
    // DEFAULT=YES for stream 2 alone, although stream 3 is marked default too.
    EXPECT_EQ(lines,
              "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"subs\",LANGUAGE=\"fr\",NAME=\"Français\",DEFAULT=NO,AUTOSELECT=YES,"
              "URI=\"v.sub1.m3u8\"\n"
              "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"subs\",LANGUAGE=\"fr\",NAME=\"Français (2)\",DEFAULT=YES,"
              "AUTOSELECT=YES,URI=\"v.sub2.m3u8\"\n"
              "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"subs\",NAME=\"Director 'cut'\",DEFAULT=NO,AUTOSELECT=YES,"
              "URI=\"v.sub3.m3u8\"\n");
}
