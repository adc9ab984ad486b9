#include <cmath>
#include <cstring>
#include <map>
#include <sstream>

#include "segmenter.h"
#include "test_support.h"

namespace {

const std::string kServer = "10.0.0.1";

// Runs one whole job and returns what it printed on standard output.
std::string run_job(const std::string& input, const std::string& dir, uint32_t max_segments, uint32_t duration,
                    int* result, const std::string& index_name = "video_list", const std::string& url_dir = "hls")
{
    configure_segmenter(kServer.c_str(), 80, max_segments, duration, index_name.c_str());
    return captured_stdout([&] { *result = run_segmenter(input.c_str(), dir.c_str(), url_dir.c_str()); });
}

std::string entry(uint32_t duration, uint32_t n, const std::string& name = "video_list", const std::string& url_dir = "hls")
{
    return "#EXTINF:" + std::to_string(duration) + ",\r\nhttp://" + kServer + ":80/" + url_dir + "/" + name + ".ts-" +
           std::to_string(n) + ".ts\r\n";
}

std::string segment_name(uint32_t n)
{
    return "video_list.ts-" + std::to_string(n) + ".ts";
}

using Loop = EngineTest;

// The worked example: 45 s of video every 0.04 s on a 1 ms time base, 10 s segments.
// Cuts fall exactly at 10.0, 20.0, 30.0 and 40.0 s; the last segment runs to 44.96 s.
struct WindowCase {
    const char* name;
    uint32_t max_segments;
    std::string header;
    uint32_t first_listed;
    std::set<std::string> files;
};

void PrintTo(const WindowCase& c, std::ostream* os)
{
    *os << c.name;
}

using LoopWindow = EngineParamTest<WindowCase>;

TEST_P(LoopWindow, WorkedExample)
{
    const WindowCase& c = GetParam();
    int result = 1;
    run_job(media("worked_example.flv"), dir.str(), c.max_segments, 10, &result);
    ASSERT_EQ(result, SEGMENTER_DONE);

    std::string expected = "#EXTM3U\r\n#EXT-X-TARGETDURATION:10\r\n" + c.header;
    const uint32_t durations[] = {10, 10, 10, 10, 5};
    for (uint32_t n = c.first_listed; n <= 5; ++n)
        expected += entry(durations[n - 1], n);
    expected += "#EXT-X-ENDLIST\r\n";
    EXPECT_EQ(read_file(dir / "video_list.m3u8"), expected);
    EXPECT_EQ(file_names(dir.path()), c.files);
}

INSTANTIATE_TEST_SUITE_P(
    Windows, LoopWindow,
    testing::Values(WindowCase{"Three", 3, "#EXT-X-MEDIA-SEQUENCE:3\r\n", 3,
                               {"video_list.m3u8", segment_name(3), segment_name(4), segment_name(5)}},
                    WindowCase{"KeepAll", 0, "", 1,
                               {"video_list.m3u8", segment_name(1), segment_name(2), segment_name(3), segment_name(4),
                                segment_name(5)}},
                    WindowCase{"One", 1, "#EXT-X-MEDIA-SEQUENCE:5\r\n", 5, {"video_list.m3u8", segment_name(5)}}),
    [](const testing::TestParamInfo<WindowCase>& info) { return info.param.name; });

// What one segment file holds when it is read on its own.
struct SegmentInfo {
    bool opened = false;
    std::vector<AVMediaType> streams;
    std::map<int, int64_t> first_dts, last_dts; // by stream, 90 kHz
    std::map<int, int> packets;
};

SegmentInfo read_segment(const std::string& path)
{
    SegmentInfo info;
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) != 0)
        return info;
    InputContextPtr ctx(raw);
    if (avformat_find_stream_info(raw, nullptr) < 0)
        return info;
    info.opened = true;
    for (unsigned i = 0; i < raw->nb_streams; ++i)
        info.streams.push_back(raw->streams[i]->codecpar->codec_type);
    PacketPtr pkt(av_packet_alloc());
    while (av_read_frame(raw, pkt.get()) >= 0) {
        const int s = pkt->stream_index;
        if (!info.first_dts.count(s))
            info.first_dts[s] = pkt->dts;
        info.last_dts[s] = pkt->dts;
        ++info.packets[s];
        av_packet_unref(pkt.get());
    }
    return info;
}

// Transport packets of all files, in order: a table (PID 0) comes before any other
// payload in each file, and continuity counters run on across files.
void check_transport_packets(const std::vector<std::string>& files)
{
    std::map<int, int> counter;
    for (const std::string& file : files) {
        const std::string data = read_file(file);
        ASSERT_EQ(data.size() % 188, 0u) << file;
        bool seen_pat = false;
        for (size_t at = 0; at < data.size(); at += 188) {
            const auto* p = reinterpret_cast<const unsigned char*>(data.data() + at);
            ASSERT_EQ(p[0], 0x47) << file << " at " << at;
            const int pid = ((p[1] & 0x1f) << 8) | p[2];
            if (pid == 0) {
                seen_pat = true;
            } else if (pid >= 0x20 && pid != 0x1fff) {
                ASSERT_TRUE(seen_pat) << file << ": payload before the PAT";
            }
            if (!(p[3] & 0x10) || pid == 0x1fff)
                continue; // no payload: the counter does not move
            const int cc = p[3] & 0x0f;
            if (counter.count(pid)) {
                EXPECT_EQ(cc, (counter[pid] + 1) & 0x0f) << file << " pid " << pid << " at " << at;
            }
            counter[pid] = cc;
        }
        EXPECT_TRUE(seen_pat) << file;
    }
}

struct IntegrityCase {
    const char* file;
    uint32_t duration;
    std::vector<AVMediaType> streams;
};

void PrintTo(const IntegrityCase& c, std::ostream* os)
{
    *os << c.file;
}

using LoopSegments = EngineParamTest<IntegrityCase>;

// Every segment is a complete MPEG-TS file of its own, with audio first, every
// stream present in every segment, and timestamps and counters running on across files.
TEST_P(LoopSegments, StandAloneAndContinuous)
{
    const IntegrityCase& c = GetParam();
    int result = 1;
    run_job(media(c.file), dir.str(), 0, c.duration, &result);
    ASSERT_EQ(result, SEGMENTER_DONE);
    const size_t count = file_names(dir.path()).size() - 1;
    ASSERT_GE(count, 3u);

    std::vector<std::string> files;
    std::map<int, int64_t> last_dts;
    for (uint32_t n = 1; n <= count; ++n) {
        files.push_back(dir / segment_name(n));
        const SegmentInfo info = read_segment(files.back());
        ASSERT_TRUE(info.opened) << files.back();
        EXPECT_EQ(info.streams, c.streams) << files.back();
        for (size_t s = 0; s < c.streams.size(); ++s) {
            const int stream = int(s);
            EXPECT_GT(info.packets.count(stream) ? info.packets.at(stream) : 0, 0) << files.back() << " stream " << s;
            if (last_dts.count(stream) && info.first_dts.count(stream)) {
                EXPECT_GT(info.first_dts.at(stream), last_dts[stream]) << files.back() << " stream " << s;
            }
            if (info.last_dts.count(stream))
                last_dts[stream] = info.last_dts.at(stream);
        }
    }
    check_transport_packets(files);
}

INSTANTIATE_TEST_SUITE_P(
    Media, LoopSegments,
    testing::Values(IntegrityCase{"worked_example.flv", 10, {AVMEDIA_TYPE_AUDIO, AVMEDIA_TYPE_VIDEO}},
                    IntegrityCase{"h264_aac.mp4", 2, {AVMEDIA_TYPE_AUDIO, AVMEDIA_TYPE_VIDEO}},
                    // H.264 from Matroska: the muxer converts it to start codes itself.
                    IntegrityCase{"h264_aac.mkv", 2, {AVMEDIA_TYPE_AUDIO, AVMEDIA_TYPE_VIDEO}},
                    // A subtitle and an earlier audio stream never reach the output.
                    IntegrityCase{"two_audio_sub.mkv", 2, {AVMEDIA_TYPE_AUDIO, AVMEDIA_TYPE_VIDEO}},
                    IntegrityCase{"aac_only.mp4", 2, {AVMEDIA_TYPE_AUDIO}},
                    // Cover art neither reaches the output nor stops the clock.
                    IntegrityCase{"aac_cover.mp4", 2, {AVMEDIA_TYPE_AUDIO}},
                    IntegrityCase{"h264_only.mp4", 2, {AVMEDIA_TYPE_VIDEO}}));

TEST(RunningDuration, RoundsHalvesUpAndNeverWraps)
{
    const std::pair<double, uint32_t> cases[] = {
        {9.5, 10}, {9.49, 9}, {10.0, 10}, {0.0, 1}, {1.49, 1}, {-1.4, 1}, {-2.0, 1},
        {-1e12, 1}, {3e9, 3000000000u}, {5e9, UINT32_MAX}, {std::nan(""), 1},
    };
    for (const auto& [difference, listed] : cases)
        EXPECT_EQ(running_duration(difference), listed) << difference;
}

TEST_F(Loop, LateFirstClockPacketStartsTheSegmentThere)
{
    int result = 1;
    run_job(media("late_start.ts"), dir.str(), 50, 10, &result);
    ASSERT_EQ(result, SEGMENTER_DONE);
    // The first packet is 12 s in: no empty segment for the gap before it.
    EXPECT_EQ(read_file(dir / "video_list.m3u8"),
              "#EXTM3U\r\n#EXT-X-TARGETDURATION:10\r\n#EXT-X-MEDIA-SEQUENCE:1\r\n" + entry(6, 1) + "#EXT-X-ENDLIST\r\n");
    EXPECT_TRUE(read_segment(dir / segment_name(1)).opened);
}

TEST_F(Loop, TrailingAudioDoesNotShortenTheLastSegment)
{
    int result = 1;
    run_job(media("h264_aac.mkv"), dir.str(), 0, 4, &result); // audio packets come last
    ASSERT_EQ(result, SEGMENTER_DONE);
    EXPECT_EQ(read_file(dir / "video_list.m3u8"),
              "#EXTM3U\r\n#EXT-X-TARGETDURATION:4\r\n" + entry(4, 1) + entry(4, 2) + entry(4, 3) + "#EXT-X-ENDLIST\r\n");
}

TEST_F(Loop, PacketsWithoutPtsStillDriveTheClock)
{
    int result = 1;
    run_job(media("mpeg4_bframes.avi"), dir.str(), 0, 2, &result);
    ASSERT_EQ(result, SEGMENTER_DONE);
    const std::string index = read_file(dir / "video_list.m3u8");
    EXPECT_EQ(index, "#EXTM3U\r\n#EXT-X-TARGETDURATION:2\r\n" + entry(2, 1) + entry(2, 2) + entry(2, 3) +
                         "#EXT-X-ENDLIST\r\n");
}

// File position of the n-th packet of stream 0.
int64_t packet_position(const std::string& path, int n)
{
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) != 0)
        return -1;
    InputContextPtr ctx(raw);
    PacketPtr pkt(av_packet_alloc());
    int64_t pos = -1;
    while (pos < 0 && av_read_frame(raw, pkt.get()) >= 0) {
        if (pkt->stream_index == 0 && --n == 0)
            pos = pkt->pos;
        av_packet_unref(pkt.get());
    }
    return pos;
}

// A copy of an FLV file whose n-th video packet has its first NAL length spoiled
// (after the 11-byte tag header and 5 bytes of AVC packet header), so that the
// start-code conversion rejects it; "" when there is no such packet.
std::string spoiled_copy(const std::string& flv, int n, const std::string& copy)
{
    const int64_t pos = packet_position(flv, n);
    if (pos <= 0)
        return "";
    std::string data = read_file(flv);
    data.replace(size_t(pos) + 16, 4, "\xff\xff\xff\xff");
    write_file(copy, data);
    return copy;
}

// Cuts a copy of `flv` with its n-th video packet spoiled into `dir`/out at 4 s; returns
// what the job said on standard error.
std::string run_spoiled(const std::string& flv, int n, const TempDir& dir, int* result)
{
    const std::string input = spoiled_copy(flv, n, dir / "spoiled.flv");
    EXPECT_FALSE(input.empty());
    fs::create_directory(dir / "out");
    testing::internal::CaptureStderr();
    run_job(input, dir / "out", 0, 4, result);
    return testing::internal::GetCapturedStderr();
}

TEST_F(Loop, PacketTheH264FilterRejectsIsSkipped)
{
    const std::string out_dir = dir / "out";
    int result = 1;
    const std::string err = run_spoiled(media("h264_aac.flv"), 30, dir, &result);
    EXPECT_EQ(result, SEGMENTER_DONE);
    EXPECT_NE(err.find("h264_mp4toannexb failed for stream 0, codec copy"), std::string::npos) << err;
    EXPECT_EQ(read_segment(out_dir + "/" + segment_name(3)).streams,
              (std::vector<AVMediaType>{AVMEDIA_TYPE_AUDIO, AVMEDIA_TYPE_VIDEO}));
}

TEST_F(Loop, InputWithoutAWritablePacketIsUnsupported)
{
    // The only video packet is rejected: no segment holds anything.
    const std::string out_dir = dir / "out";
    int result = 1;
    run_spoiled(media("one_frame.flv"), 1, dir, &result);
    EXPECT_EQ(result, SEGMENTER_UNSUPPORTED_INPUT);
    EXPECT_EQ(file_names(out_dir), std::set<std::string>{"video_list.m3u8"});
    EXPECT_EQ(read_file(out_dir + "/video_list.m3u8").find("#EXTINF"), std::string::npos);
}

// A copy of an FLV file without video before `video_from_ms` and with every AAC
// frame cut to one byte: too short for MPEG-TS, but refused only when it leaves the
// muxer's interleaving queue, where it waits for video.
std::string refused_copy(const std::string& flv, uint32_t video_from_ms, const std::string& copy)
{
    const std::string in = read_file(flv);
    std::string out = in.substr(0, 13); // file header and the first previous-tag size
    auto be = [&](size_t at, int bytes) {
        uint32_t v = 0;
        for (int i = 0; i < bytes; ++i)
            v = v << 8 | uint8_t(in[at + size_t(i)]);
        return v;
    };
    auto put = [&](uint32_t v, int bytes) {
        for (int i = bytes - 1; i >= 0; --i)
            out += char(v >> (8 * i));
    };
    for (size_t at = 13; at + 11 <= in.size(); at += 11 + be(at + 1, 3) + 4) {
        const int type = uint8_t(in[at]);
        const uint32_t ms = be(at + 4, 3) | be(at + 7, 1) << 24;
        std::string data = in.substr(at + 11, be(at + 1, 3));
        // Byte 1 tells frames (1) from codec set-up (0).
        const bool frame = data.size() > 2 && data[1] == 1;
        if (frame && type == 9 && ms < video_from_ms)
            continue;
        if (frame && type == 8)
            data.resize(3);
        out += in.substr(at, 1);
        put(uint32_t(data.size()), 3);
        out += in.substr(at + 4, 7) + data;
        put(uint32_t(data.size() + 11), 4);
    }
    write_file(copy, out);
    return copy;
}

// Names the playlist lists, after checking that the folder holds exactly the playlist
// and those segments, none of them empty.
std::vector<std::string> check_listed_segments(const fs::path& dir, const std::string& index_name)
{
    std::vector<std::string> listed;
    std::set<std::string> expected{index_name + ".m3u8"};
    std::istringstream index(read_file((dir / (index_name + ".m3u8")).string()));
    for (std::string line; std::getline(index, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        if (line.back() == '\r')
            line.pop_back();
        listed.push_back(line.substr(line.rfind('/') + 1));
        expected.insert(listed.back());
        EXPECT_GT(fs::file_size(dir / listed.back()), 0u) << listed.back();
    }
    EXPECT_EQ(file_names(dir), expected);
    return listed;
}

// The muxer takes packets into its queue and may refuse them when it writes them
// out: a file that got none of them is no segment. It goes on as the next one, so
// the listed numbers still run 1, 2, 3...
TEST_F(Loop, FileTheMuxerWroteNothingIntoIsNotListed)
{
    const std::string out_dir = dir / "out";
    fs::create_directory(out_dir);
    int result = 1;
    run_job(refused_copy(media("h264_aac.flv"), 1500, dir / "refused.flv"), out_dir, 0, 1, &result);
    ASSERT_EQ(result, SEGMENTER_DONE);
    const std::vector<std::string> listed = check_listed_segments(out_dir, "video_list");
    ASSERT_GE(listed.size(), 5u);
    for (size_t n = 1; n <= listed.size(); ++n)
        EXPECT_EQ(listed[n - 1], segment_name(uint32_t(n)));
    EXPECT_TRUE(read_segment(out_dir + "/" + segment_name(1)).opened);

    // No video at all: every packet is refused and nothing is listed.
    TempDir none;
    run_job(refused_copy(media("h264_aac.flv"), UINT32_MAX, dir / "refused.flv"), none.str(), 0, 1, &result);
    EXPECT_EQ(result, SEGMENTER_UNSUPPORTED_INPUT);
    EXPECT_EQ(file_names(none.path()), std::set<std::string>{"video_list.m3u8"});
}

// Inputs the fuzz target once found breaking the folder, each cut as the target cuts it.
TEST_F(Loop, FuzzRegressionsLeaveOnlyListedSegments)
{
    size_t inputs = 0;
    for (const auto& entry : fs::directory_iterator(VELOMAR_FUZZ_REGRESSIONS)) {
        SCOPED_TRACE(entry.path().filename().string());
        TempDir out;
        int result = 1;
        run_job(entry.path().string(), out.str(), 0, 1, &result, "clip");
        EXPECT_EQ(result, SEGMENTER_DONE);
        EXPECT_FALSE(check_listed_segments(out.path(), "clip").empty());
        reset_engine();
        ++inputs;
    }
    EXPECT_GT(inputs, 0u);
}

TEST_F(Loop, OverAThousandSegmentsAreAllListed)
{
    int result = 1;
    run_job(media("long_audio.mp4"), dir.str(), 0, 1, &result);
    ASSERT_EQ(result, SEGMENTER_DONE);
    const std::string index = read_file(dir / "video_list.m3u8");
    size_t listed = 0;
    for (size_t at = index.find("#EXTINF:"); at != std::string::npos; at = index.find("#EXTINF:", at + 1)) {
        ++listed;
        EXPECT_EQ(index.compare(at, 11, "#EXTINF:1,\r"), 0) << "entry " << listed;
    }
    EXPECT_GT(listed, 1024u);
    EXPECT_EQ(file_names(dir.path()).size(), listed + 1);
    EXPECT_NE(index.find(entry(1, uint32_t(listed)) + "#EXT-X-ENDLIST\r\n"), std::string::npos);
}

TEST_F(Loop, NonAsciiAndSpacesInNames)
{
    const std::string out_dir = dir / "输出 目录";
    fs::create_directory(out_dir);
    const std::string name = "视频 列表";
    int result = 1;
    // The clock starts at 0 and this input 1.46 s in: listed as 7.
    run_job(media("h264_aac.ts"), out_dir, 50, 10, &result, name, "输出 目录");
    ASSERT_EQ(result, SEGMENTER_DONE);
    EXPECT_EQ(read_file(out_dir + "/" + name + ".m3u8"), "#EXTM3U\r\n#EXT-X-TARGETDURATION:10\r\n#EXT-X-MEDIA-SEQUENCE:1\r\n" +
                                                            entry(7, 1, name, "输出 目录") + "#EXT-X-ENDLIST\r\n");
    EXPECT_TRUE(read_segment(out_dir + "/" + name + ".ts-1.ts").opened);
}

TEST_F(Loop, JobsRunOneAfterAnother)
{
    int result = 1;
    TempDir second;
    run_job(media("two_video.mkv"), dir.str(), 50, 2, &result);
    ASSERT_EQ(result, SEGMENTER_DONE);
    run_job(media("aac_only.mp4"), second.str(), 50, 10, &result);
    ASSERT_EQ(result, SEGMENTER_DONE);
    EXPECT_EQ(file_names(second.path()), (std::set<std::string>{"video_list.m3u8", segment_name(1)}));
    EXPECT_EQ(read_segment(second / segment_name(1)).streams, std::vector<AVMediaType>{AVMEDIA_TYPE_AUDIO});
}

void record_progress(double fraction, void* user)
{
    static_cast<std::vector<double>*>(user)->push_back(fraction);
}

TEST_F(Loop, ProgressRisesToTheEnd)
{
    // h264_aac.mp4 has B-frames: its presentation times go back and forth.
    for (const char* input : {"worked_example.flv", "h264_aac.mp4"}) {
        SCOPED_TRACE(input);
        TempDir out;
        std::vector<double> seen;
        set_segmenter_progress(record_progress, &seen);
        int result = 1;
        run_job(media(input), out.str(), 3, 10, &result);
        ASSERT_EQ(result, SEGMENTER_DONE);
        ASSERT_GT(seen.size(), 50u);
        EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
        EXPECT_GE(seen.front(), 0.0);
        EXPECT_EQ(seen.back(), 1.0);
    }
}

// Output that cannot be written is never reported as done.
TEST_F(Loop, UnwritableOutputDirectory)
{
    write_file(dir / "plain", "x");
    const std::string out_dir = dir / "plain/out";
    int result = 0;
    const std::string out = run_job(media("h264_aac.mp4"), out_dir, 50, 10, &result);
    EXPECT_EQ(result, SEGMENTER_OUTPUT_FAILED);
    EXPECT_NE(segmenter_state.failure_text.find("Not a directory"), std::string::npos) << segmenter_state.failure_text;
    EXPECT_EQ(out.find("m3u8"), std::string::npos) << out; // no index attempted once output failed
}

TEST_F(Loop, LaterSegmentThatCannotBeOpenedIsNotListed)
{
    fs::create_directory(dir / segment_name(2));
    int result = 0;
    const std::string out = run_job(media("h264_aac.mp4"), dir.str(), 50, 2, &result);
    EXPECT_EQ(result, SEGMENTER_OUTPUT_FAILED);
    EXPECT_NE(out.find("Could not open '" + (dir / segment_name(2)) + "'\n"), std::string::npos) << out;
    // A failed job keeps its last playlist: finished segments, no end tag.
    EXPECT_EQ(read_file(dir / "video_list.m3u8"),
              "#EXTM3U\r\n#EXT-X-TARGETDURATION:2\r\n#EXT-X-MEDIA-SEQUENCE:1\r\n" + entry(2, 1));
    EXPECT_EQ(file_names(dir.path()), (std::set<std::string>{"video_list.m3u8", segment_name(1), segment_name(2)}));
}

TEST_F(Loop, IndexThatCannotBeWrittenFailsTheJob)
{
    fs::create_directory(dir / index_temp_name);
    int result = 0;
    const std::string out = run_job(media("h264_aac.mp4"), dir.str(), 50, 2, &result);
    EXPECT_EQ(result, SEGMENTER_OUTPUT_FAILED);
    EXPECT_NE(out.find("Could not open m3u8 index file"), std::string::npos) << out;
    EXPECT_NE(segmenter_state.failure_text.find("Is a directory"), std::string::npos) << segmenter_state.failure_text;
    // Nothing is cut while the playlist cannot be written.
    EXPECT_EQ(file_names(dir.path()), std::set<std::string>{index_temp_name});
}

TEST_F(Loop, EmptyOutputDirectoryIsRefused)
{
    int result = 0;
    const std::string out = run_job(media("h264_aac.ts"), "", 50, 10, &result);
    EXPECT_EQ(result, SEGMENTER_OUTPUT_FAILED);
    EXPECT_FALSE(fs::exists("/video_list.ts-1.ts"));
    EXPECT_FALSE(fs::exists("/video_list.m3u8"));
}

// A listener sees each segment before the playlist that lists it, and each removal.
TEST_F(Loop, StoreListenerSeesSegmentsBeforeTheirPlaylist)
{
    struct Recorder : StoreListener {
        std::vector<std::string> events;
        void stored(const std::string& name) override { events.push_back("+" + name); }
        void removed(const std::string& name) override { events.push_back("-" + name); }
    } recorder;
    set_segmenter_store_listener(&recorder);
    int result = 1;
    run_job(media("worked_example.flv"), dir.str(), 2, 20, &result);
    set_segmenter_store_listener(nullptr);
    ASSERT_EQ(result, SEGMENTER_DONE);
    const std::vector<std::string> expected = {
        "+video_list.m3u8",
        "+" + segment_name(1), "+video_list.m3u8",
        "+" + segment_name(2), "+video_list.m3u8",
        "+" + segment_name(3), "+video_list.m3u8", "-" + segment_name(1),
    };
    EXPECT_EQ(recorder.events, expected);
}

} // namespace
