// Whole standards-mode jobs with encryption and extra tracks, judged by openssl and ffmpeg.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <sstream>

#include "keys.h"
#include "segmenter.h"
#include "test_support.h"
#include "tool.h"

namespace {

class TracksJob : public EngineTest {
protected:
    void TearDown() override
    {
        set_segmenter_standard(false);
        set_segmenter_fmp4(false);
        set_segmenter_base_url(nullptr);
        set_segmenter_tracks({});
        EngineTest::TearDown();
    }
};

std::string hex(const std::string& bytes)
{
    std::string out;
    char two[3];
    for (const unsigned char c : bytes) {
        std::snprintf(two, sizeof two, "%02x", c);
        out += two;
    }
    return out;
}

// Audio and video packets ffprobe reads from the file as `format` (the container it
// claims to be): left to guess, ffprobe now and then takes random bytes for some
// other format with a packet.
int packets_in(const std::string& file, const std::string& format)
{
    std::istringstream out(run_tool("ffprobe -v quiet -f " + format +
                                    " -count_packets -show_entries stream=codec_type,nb_read_packets -of csv=p=0 '" +
                                    file + "'"));
    int total = 0;
    for (std::string line; std::getline(out, line);)
        if (line.rfind("video,", 0) == 0 || line.rfind("audio,", 0) == 0)
            total += std::atoi(line.c_str() + 6);
    return total;
}

} // namespace

// A sliding window of 3 over 6 segments with a new key every 2: every listed segment
// has its own IV and decrypts with the key its tag names; on disk only the keys of
// listed segments remain, each 0600, and what an earlier job left beside its main
// variant is gone; ffmpeg plays the playlist; no key is printed.
TEST_F(TracksJob, EncryptedWindowWithRotation)
{
    const std::vector<std::string> stale = {"video_list-9.key", "video_list.audio3-2.ts", "video_list.sub1-7.vtt",
                                            "video_list.sub1.m3u8", "video_list.master.m3u8"};
    const std::vector<std::string> kept = {"video_list-01.key", "video_list.audio.ts", "other.master.m3u8"};
    for (const auto& names : {stale, kept})
        for (const std::string& name : names)
            write_file(dir / name, "x");
    configure_segmenter("127.0.0.1", 80, 3, 2, "video_list");
    set_segmenter_standard(true);
    set_segmenter_base_url("");
    TrackSettings t;
    t.encrypt = true;
    t.key_rotation = 2;
    set_segmenter_tracks(t);
    testing::internal::CaptureStderr();
    const std::string out = captured_stdout([&] {
        ASSERT_EQ(run_segmenter(media("h264_aac.mp4").c_str(), dir.str().c_str(), "hls"), SEGMENTER_DONE);
    });
    const std::string err = testing::internal::GetCapturedStderr();

    const std::string playlist = read_file(dir / "video_list.m3u8");
    const std::regex entry("#EXT-X-KEY:METHOD=AES-128,URI=\"(video_list-(\\d+)\\.key)\",IV=0x([0-9a-f]{32})\r\n"
                           "#EXTINF:[0-9.]+,\r\n(video_list\\.ts-(\\d+)\\.ts)\r\n");
    std::set<std::string> keys_used, ivs;
    int listed = 0;
    for (std::sregex_iterator m(playlist.begin(), playlist.end(), entry), end; m != end; ++m, ++listed) {
        const std::string key_file = (*m)[1], iv = (*m)[3], segment = (*m)[4];
        SCOPED_TRACE(segment);
        EXPECT_EQ(std::stoi((*m)[2]), (std::stoi((*m)[5]) + 1) / 2) << "a new key every 2 segments";
        keys_used.insert(key_file);
        ivs.insert(iv);
        EXPECT_EQ(packets_in(dir / segment, "mpegts"), 0) << "readable without its key";
        const std::string key = read_file(dir / key_file);
        ASSERT_EQ(key.size(), 16u);
        EXPECT_EQ(out.find(hex(key)), std::string::npos);
        EXPECT_EQ(err.find(hex(key)), std::string::npos);
        int status = -1;
        run_tool("openssl enc -d -aes-128-cbc -K " + hex(key) + " -iv " + iv + " -in '" + dir / segment + "' -out '" +
                     dir / "plain.ts" + "'",
                 &status);
        EXPECT_EQ(status, 0);
        EXPECT_GT(packets_in(dir / "plain.ts", "mpegts"), 0);
    }
    EXPECT_EQ(listed, 3) << playlist;
    EXPECT_EQ(ivs.size(), 3u);
    fs::remove(dir / "plain.ts");
    std::set<std::string> keys_on_disk;
    for (const std::string& name : file_names(dir.path()))
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".key") == 0 && name != "video_list-01.key") {
            keys_on_disk.insert(name);
            struct stat st{};
            ASSERT_EQ(::stat((dir / name).c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
        }
    EXPECT_EQ(keys_on_disk, keys_used);
    for (const std::string& name : stale)
        EXPECT_FALSE(fs::exists(dir / name)) << name;
    for (const std::string& name : kept)
        EXPECT_TRUE(fs::exists(dir / name)) << name;
    int status = -1;
    const std::string ffmpeg = run_tool("ffmpeg -nostdin -v error -allowed_extensions ALL -i '" + dir / "video_list.m3u8" +
                                            "' -map 0 -f null - 2>&1",
                                        &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(ffmpeg, "");
}

// fMP4 with audio renditions: the init segment is plain, every fragment of the video
// and every audio segment is encrypted (the video's first fragment opens after the
// renditions' first segments), and ffmpeg plays the multivariant playlist.
TEST_F(TracksJob, EncryptedFmp4WithAudioRenditions)
{
    configure_segmenter("127.0.0.1", 80, 0, 2, "video_list");
    set_segmenter_standard(true);
    set_segmenter_fmp4(true);
    set_segmenter_base_url("");
    TrackSettings t;
    t.encrypt = true;
    t.all_audio = true;
    set_segmenter_tracks(t);
    testing::internal::CaptureStderr();
    captured_stdout([&] {
        ASSERT_EQ(run_segmenter(media("tracks.mkv").c_str(), dir.str().c_str(), "hls"), SEGMENTER_DONE);
    });
    testing::internal::GetCapturedStderr();

    EXPECT_NE(run_tool("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + dir / "video_list-init.mp4" +
                       "'")
                  .find("h264"),
              std::string::npos);
    const std::string init = read_file(dir / "video_list-init.mp4");
    int checked = 0;
    for (const std::string& name : file_names(dir.path())) {
        const bool fragment = name.size() > 4 && name.compare(name.size() - 4, 4, ".m4s") == 0;
        const bool audio = name.rfind("video_list.audio", 0) == 0 && name.compare(name.size() - 3, 3, ".ts") == 0;
        if (!fragment && !audio)
            continue;
        SCOPED_TRACE(name);
        ++checked;
        write_file(dir / "joined", (fragment ? init : "") + read_file(dir / name));
        EXPECT_EQ(packets_in(dir / "joined", fragment ? "mp4" : "mpegts"), 0) << "readable without its key";
    }
    EXPECT_GE(checked, 18); // 6 video fragments, 6 segments of each audio rendition
    fs::remove(dir / "joined");
    // ffmpeg 5.1 skips subtitle renditions, with a line for each.
    const std::string ffmpeg = run_tool("ffmpeg -nostdin -v error -allowed_extensions ALL -i '" + dir / "master.m3u8" +
                                        "' -map 0:v -map 0:a -f null - 2>&1 | grep -v 'the subtitle(uri'");
    EXPECT_EQ(ffmpeg, "");
}

// Two audio languages, two SubRip tracks and a PGS track with --all-audio: the
// multivariant playlist names 2 AUDIO and 2 SUBTITLES renditions, the main variant has
// no audio, the PGS track is left out with its line, ffmpeg reads it all, and the
// WebVTT timestamp map matches the timestamps the media really carries.
TEST_F(TracksJob, AudioAndSubtitleRenditions)
{
    configure_segmenter("127.0.0.1", 80, 0, 2, "video_list");
    set_segmenter_standard(true);
    set_segmenter_base_url("");
    TrackSettings t;
    t.all_audio = true;
    set_segmenter_tracks(t);
    testing::internal::CaptureStderr();
    captured_stdout([&] {
        ASSERT_EQ(run_segmenter(media("tracks.mkv").c_str(), dir.str().c_str(), "hls"), SEGMENTER_DONE);
    });
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string line = "Leaving out subtitle stream 5: hdmv_pgs_subtitle subtitles are pictures, which WebVTT "
                             "cannot carry\n";
    EXPECT_NE(err.find(line), std::string::npos) << err;
    EXPECT_EQ(err.find("Leaving out", err.find(line) + 1), std::string::npos) << err;
    EXPECT_EQ(segmenter_state.multivariant_filename, "master.m3u8");
    const std::string master = read_file(dir / "master.m3u8");
    EXPECT_EQ(std::regex_replace(master, std::regex("BANDWIDTH=\\d+"), "BANDWIDTH=N"),
              crlf({"#EXTM3U", "#EXT-X-VERSION:3", "#EXT-X-INDEPENDENT-SEGMENTS",
                    "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"audio\",LANGUAGE=\"en\",NAME=\"English\",DEFAULT=YES,"
                    "AUTOSELECT=YES,CHANNELS=\"2\",URI=\"video_list.audio1.m3u8\"",
                    "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"audio\",LANGUAGE=\"de\",NAME=\"Deutsch\",DEFAULT=NO,"
                    "AUTOSELECT=YES,CHANNELS=\"1\",URI=\"video_list.audio2.m3u8\"",
                    "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"subs\",LANGUAGE=\"en\",NAME=\"English\",DEFAULT=YES,"
                    "AUTOSELECT=YES,URI=\"video_list.sub1.m3u8\"",
                    "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"subs\",LANGUAGE=\"fr\",NAME=\"Français\",DEFAULT=NO,"
                    "AUTOSELECT=YES,URI=\"video_list.sub2.m3u8\"",
                    "#EXT-X-STREAM-INF:BANDWIDTH=N,AVERAGE-BANDWIDTH=N,CODECS=\"avc1.64000d,mp4a.40.2\","
                    "RESOLUTION=320x240,FRAME-RATE=25.000,VIDEO-RANGE=SDR,CLOSED-CAPTIONS=NONE,AUDIO=\"audio\","
                    "SUBTITLES=\"subs\"",
                    "video_list.m3u8",
                    "#EXT-X-I-FRAME-STREAM-INF:BANDWIDTH=N,AVERAGE-BANDWIDTH=N,CODECS=\"avc1.64000d\",RESOLUTION=320x240,"
                    "VIDEO-RANGE=SDR,URI=\"video_list-iframes.m3u8\""}));
    // Every rendition lists the main variant's durations.
    auto extinfs = [&](const std::string& name) {
        const std::string text = read_file(dir / name);
        std::string out;
        const std::regex extinf("#EXTINF:[0-9.]+");
        for (std::sregex_iterator m(text.begin(), text.end(), extinf), end; m != end; ++m)
            out += m->str() + " ";
        return out;
    };
    const std::string main_extinf = extinfs("video_list.m3u8");
    EXPECT_NE(main_extinf, "");
    for (const char* name : {"video_list.audio1.m3u8", "video_list.audio2.m3u8", "video_list.sub1.m3u8",
                             "video_list.sub2.m3u8"})
        EXPECT_EQ(extinfs(name), main_extinf) << name;
    // No audio in the main variant.
    EXPECT_EQ(run_tool("ffprobe -v error -select_streams a -show_entries stream=index -of csv=p=0 '" +
                       dir / "video_list.ts-1.ts" + "'")
                  .find_first_of("0123456789"),
              std::string::npos);

    int status = -1;
    const std::string ffmpeg = run_tool("ffmpeg -nostdin -v error -i '" + dir / "master.m3u8" +
                                            "' -map 0 -f null - 2>&1",
                                        &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(ffmpeg, "");

    // MPEGTS of the map: the input's time 0 as the main variant's and the audio's timestamps carry it.
    const std::string vtt = read_file(dir / "video_list.sub1-1.vtt");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(vtt, m, std::regex("X-TIMESTAMP-MAP=MPEGTS:(\\d+),LOCAL:00:00:00.000")));
    const long long mpegts = std::stoll(m[1]);
    auto first_pts = [&](const std::string& file, const char* stream) {
        return std::stod(run_tool(std::string("ffprobe -v error -select_streams ") + stream +
                                  " -show_entries packet=pts_time -of csv=p=0 -read_intervals %+#1 '" + file + "'"));
    };
    for (const auto& [file, stream] : {std::pair<std::string, const char*>{"video_list.ts-1.ts", "v:0"},
                                       {"video_list.audio2-1.ts", "a:0"}}) {
        const double input = first_pts(media("tracks.mkv"), stream[0] == 'v' ? "v:0" : "a:1");
        const double output = first_pts(dir / file, stream);
        EXPECT_NEAR(mpegts / 90000.0, output - input, 0.002) << file;
    }
}
