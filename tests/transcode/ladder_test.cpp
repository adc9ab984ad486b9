#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <utility>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "ladder.h"

using namespace transcode;

namespace {

std::string media(const std::string& name)
{
    return std::string(VELOMAR_MEDIA_DIR) + "/" + name;
}

int thread_count()
{
    int n = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (const dirent* e = readdir(dir))
            n += e->d_name[0] != '.';
        closedir(dir);
    }
    return n;
}

// Whether an Annex B H.264 packet holds an IDR slice (NAL unit type 5).
bool has_idr(const AVPacket* p)
{
    for (int i = 0; i + 3 < p->size; ++i)
        if (p->data[i] == 0 && p->data[i + 1] == 0 && p->data[i + 2] == 1 && (p->data[i + 3] & 0x1f) == 5)
            return true;
    return false;
}

// What one rendition handed out.
struct Received {
    std::vector<int64_t> key_pts; // key packets, in order
    std::vector<int64_t> idr_pts; // packets with an IDR slice
    int64_t packets = 0;
    int64_t last_dts = INT64_MIN;
    bool dts_rising = true;
    bool ended = false;
    bool after_end = false;
};

struct Job {
    Ladder ladder;
    std::vector<std::string> notes;
    std::map<int, Received> got;
    double last_seconds = -1e300;
    bool in_time_order = true;
    LadderResult opened = LadderResult::Failed;

    Job(const std::string& input, const std::string& request, double segment = 2.0,
        std::shared_ptr<LadderSource> source = nullptr)
    {
        av_log_set_level(AV_LOG_ERROR);
        LadderOptions options;
        std::string error;
        EXPECT_TRUE(parse_ladder(request, &options.request, &error)) << error;
        options.preset = "superfast"; // has B-frames, unlike ultrafast
        options.segment_seconds = segment;
        options.source = std::move(source);
        opened = ladder.open(input, options, &notes);
    }
    LadderResult run(const std::function<void(int, const AVPacket*)>& also = nullptr)
    {
        return ladder.run([&](int r, AVPacket* p) {
            Received& g = got[r];
            if (!p) {
                g.ended = true;
                return true;
            }
            g.after_end |= g.ended;
            ++g.packets;
            const double seconds = p->dts * av_q2d(ladder.renditions()[size_t(r)].time_base);
            in_time_order &= seconds >= last_seconds;
            last_seconds = seconds;
            g.dts_rising &= p->dts > g.last_dts;
            g.last_dts = p->dts;
            if (p->flags & AV_PKT_FLAG_KEY)
                g.key_pts.push_back(p->pts);
            if (ladder.renditions()[size_t(r)].video && has_idr(p))
                g.idr_pts.push_back(p->pts);
            if (also)
                also(r, p);
            return true;
        });
    }
};

TEST(Ladder, EveryRungHasIdrFramesExactlyAtTheSegmentBoundaries)
{
    Job job(media("h264_aac_720p.mp4"), "1080p:6000k,720p:2000k,360p:600k,234p:145k");
    ASSERT_EQ(job.opened, LadderResult::Done) << job.ladder.message();
    ASSERT_EQ(job.notes.size(), 1u);
    EXPECT_NE(job.notes[0].find("1080p"), std::string::npos) << job.notes[0];

    const auto& r = job.ladder.renditions();
    ASSERT_EQ(r.size(), 4u);
    const int sizes[3][2] = {{1280, 720}, {640, 360}, {416, 234}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(r[i].video);
        EXPECT_EQ(r[i].par->codec_id, AV_CODEC_ID_H264);
        EXPECT_EQ(r[i].par->width, sizes[i][0]);
        EXPECT_EQ(r[i].par->height, sizes[i][1]);
        EXPECT_EQ(av_cmp_q(r[i].frame_rate, AVRational{25, 1}), 0);
    }
    // Stereo AAC-LC at 128 kbit/s is carried as it is.
    EXPECT_FALSE(r[3].video);
    EXPECT_TRUE(r[3].copied);
    EXPECT_EQ(r[3].par->codec_id, AV_CODEC_ID_AAC);

    ASSERT_EQ(job.run(), LadderResult::Done) << job.ladder.message();
    EXPECT_EQ(job.ladder.frames_decoded(), 150);
    EXPECT_EQ(job.ladder.damaged_frames(), 0);
    EXPECT_TRUE(job.in_time_order);
    for (int i = 0; i < 4; ++i) {
        const Received& g = job.got[i];
        EXPECT_TRUE(g.ended) << i;
        EXPECT_FALSE(g.after_end) << i;
        EXPECT_TRUE(g.dts_rising) << i;
    }
    // 6 s at 25 fps in 2 s segments: key frames at 0, 2 and 4 s and nowhere else, in
    // every rung, and each one an IDR picture.
    for (int i = 0; i < 3; ++i) {
        const Received& g = job.got[i];
        EXPECT_EQ(g.packets, 150) << i;
        ASSERT_EQ(g.key_pts.size(), 3u) << i;
        const int64_t first = g.key_pts[0];
        for (int n = 0; n < 3; ++n)
            EXPECT_EQ(av_compare_ts(g.key_pts[n] - first, r[i].time_base, 2 * n, AVRational{1, 1}), 0) << i;
        EXPECT_EQ(g.idr_pts, g.key_pts) << i;
        EXPECT_EQ(g.key_pts, job.got[0].key_pts) << i;
    }
}

TEST(Ladder, KeyFramesComeAtMost2SecondsApartAndOnEverySegmentBoundary)
{
    // The segment split into the fewest equal steps of at most 2 s.
    for (const auto& [segment, step] : std::vector<std::pair<double, double>>{
             {1, 1}, {2, 2}, {3, 1.5}, {5, 5.0 / 3}, {6, 2}, {10, 2}, {7, 1.75}})
        EXPECT_DOUBLE_EQ(key_frame_step(segment), step) << segment;

    // 6 s at 25 fps in 5 s segments: steps of 1.667 s, so key frames on the first frame
    // at or past 0, 1.667, 3.333 and 5 s (the boundary itself), the same in every rung.
    Job job(media("h264_aac_720p.mp4"), "360p:600k,234p:145k", 5.0);
    ASSERT_EQ(job.opened, LadderResult::Done) << job.ladder.message();
    ASSERT_EQ(job.run(), LadderResult::Done) << job.ladder.message();
    const auto& r = job.ladder.renditions();
    for (int i = 0; i < 2; ++i) {
        const Received& g = job.got[i];
        ASSERT_EQ(g.key_pts.size(), 4u) << i;
        const int64_t first = g.key_pts[0];
        const double frames[] = {0, 42, 84, 125};
        for (int n = 0; n < 4; ++n)
            EXPECT_NEAR((g.key_pts[n] - first) * av_q2d(r[i].time_base), frames[n] / 25, 1e-6) << i << " " << n;
        EXPECT_EQ(g.idr_pts, g.key_pts) << i;
        EXPECT_EQ(g.key_pts, job.got[0].key_pts) << i;
    }
}

TEST(Ladder, AutoGivesTheCellularRungAudioOfItsOwnAndKeepsMonoMono)
{
    // 320x240 with mono AAC: the table's 234p rung, the cellular 234p rung sized for its
    // own audio and what MPEG-TS adds, the main audio (mono, re-encoded) and the cellular
    // audio (mono, 48 kbit/s), which the ladder fills from the same samples.
    Job job(media("h264_aac.mp4"), "auto", 6.0);
    ASSERT_EQ(job.opened, LadderResult::Done) << job.ladder.message();
    const auto& r = job.ladder.renditions();
    ASSERT_EQ(r.size(), 4u);
    EXPECT_TRUE(r[0].video);
    EXPECT_FALSE(r[0].rung.cellular);
    EXPECT_TRUE(r[1].video);
    EXPECT_TRUE(r[1].rung.cellular);
    EXPECT_EQ(r[1].rung.bit_rate, cellular_total_bit_rate - cellular_audio_bit_rate - cellular_overhead_bit_rate);
    EXPECT_FALSE(r[2].video);
    EXPECT_FALSE(r[2].cellular);
    EXPECT_EQ(r[2].par->ch_layout.nb_channels, 1);
    EXPECT_FALSE(r[3].video);
    EXPECT_TRUE(r[3].cellular);
    EXPECT_EQ(r[3].par->codec_id, AV_CODEC_ID_AAC);
    EXPECT_EQ(r[3].par->profile, FF_PROFILE_AAC_LOW);
    EXPECT_EQ(r[3].par->ch_layout.nb_channels, 1);
    EXPECT_EQ(r[3].par->bit_rate, cellular_audio_bit_rate);
    ASSERT_EQ(job.run(), LadderResult::Done) << job.ladder.message();
    // 12 s at 48 kHz in frames of 1024 samples, and the priming frame, in both audios.
    EXPECT_NEAR(job.got[2].packets, 12 * 48000 / 1024 + 1, 3);
    EXPECT_EQ(job.got[3].packets, job.got[2].packets);
    EXPECT_TRUE(job.got[3].ended);
}

TEST(Ladder, AudioOnlyInputGivesOneAacRendition)
{
    Job job(media("audio_only.mp3"), "720p:2000k,360p:600k");
    ASSERT_EQ(job.opened, LadderResult::Done) << job.ladder.message();
    ASSERT_EQ(job.notes.size(), 1u);
    const auto& r = job.ladder.renditions();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_FALSE(r[0].video);
    EXPECT_FALSE(r[0].copied); // MP3 is encoded to AAC-LC
    EXPECT_EQ(r[0].par->codec_id, AV_CODEC_ID_AAC);
    EXPECT_EQ(r[0].par->profile, FF_PROFILE_AAC_LOW);
    EXPECT_EQ(r[0].par->ch_layout.nb_channels, 1); // mono stays mono
    EXPECT_EQ(r[0].par->bit_rate, 128000);
    ASSERT_EQ(job.run(), LadderResult::Done) << job.ladder.message();
    const Received& g = job.got[0];
    EXPECT_TRUE(g.ended);
    EXPECT_TRUE(g.dts_rising);
    // 6 s at 48 kHz in frames of 1024 samples, and the encoder's priming frame.
    EXPECT_NEAR(g.packets, 6 * 48000 / 1024 + 1, 2);
    EXPECT_NEAR(job.ladder.position(), 6.0, 0.1);
}

TEST(Ladder, StopRequestEndsEveryRungAfterTheSameFrameAndLeavesNoThread)
{
    const int threads_before = thread_count();
    {
        Job job(media("h264_aac_720p.mp4"), "720p:2000k,360p:600k,234p:145k");
        ASSERT_EQ(job.opened, LadderResult::Done) << job.ladder.message();
        std::map<int, int64_t> last_pts;
        const LadderResult result = job.run([&](int r, const AVPacket* p) {
            if (r == 0 && p->pts >= p->dts && job.got[0].packets == 20)
                job.ladder.request_stop();
            if (job.ladder.renditions()[size_t(r)].video)
                last_pts[r] = std::max(last_pts.count(r) ? last_pts[r] : INT64_MIN, p->pts);
        });
        EXPECT_EQ(result, LadderResult::Done) << job.ladder.message();
        // The whole input would be 150 frames.
        EXPECT_LT(job.got[0].packets, 150);
        for (int i = 0; i < 3; ++i) {
            EXPECT_TRUE(job.got[i].ended) << i;
            EXPECT_EQ(job.got[i].packets, job.ladder.frames_decoded()) << i;
            EXPECT_EQ(last_pts[i], last_pts[0]) << i;
        }
        // The encoders' and decoder's threads have ended with run().
        EXPECT_EQ(thread_count(), threads_before);
    }
    EXPECT_EQ(thread_count(), threads_before);
}

// A copy of `input` whose n-th video packet has its slice data spoiled (its length
// prefix and slice header kept, so that the decoder conceals rather than drops it).
std::string spoiled_copy(const std::string& input, int n, const std::string& copy)
{
    std::string bytes;
    {
        std::ifstream in(input, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    AVFormatContext* ctx = nullptr;
    EXPECT_EQ(avformat_open_input(&ctx, input.c_str(), nullptr, nullptr), 0);
    AVPacket* p = av_packet_alloc();
    for (int seen = 0; av_read_frame(ctx, p) >= 0; av_packet_unref(p)) {
        if (ctx->streams[p->stream_index]->codecpar->codec_type != AVMEDIA_TYPE_VIDEO || ++seen < n)
            continue;
        for (int64_t i = p->pos + 16; i < p->pos + p->size; ++i)
            bytes[size_t(i)] = char(bytes[size_t(i)] ^ 0x5a);
        break;
    }
    av_packet_free(&p);
    avformat_close_input(&ctx);
    std::ofstream(copy, std::ios::binary) << bytes;
    return copy;
}

TEST(Ladder, DamagedFrameIsConcealedCountedAndTheJobGoesOn)
{
    const std::string copy = testing::TempDir() + "/spoiled_720p.mp4";
    Job job(spoiled_copy(media("h264_aac_720p.mp4"), 30, copy), "360p:600k,234p:145k");
    ASSERT_EQ(job.opened, LadderResult::Done) << job.ladder.message();
    ASSERT_EQ(job.run(), LadderResult::Done) << job.ladder.message();
    EXPECT_GE(job.ladder.damaged_frames(), 1);
    EXPECT_GE(job.ladder.frames_decoded(), 145);
    EXPECT_EQ(job.got[0].packets, job.ladder.frames_decoded());
    EXPECT_EQ(job.got[1].packets, job.ladder.frames_decoded());
    std::remove(copy.c_str());
}

TEST(Ladder, RefusedInputsSayWhy)
{
    struct Case {
        const char* file;
        LadderResult result;
        const char* says;
    } cases[] = {
        {"not_media.bin", LadderResult::Unsupported, "cannot open the input"},
        {"subtitle_only.mkv", LadderResult::Unsupported, "no audio and no video"},
        // Rungs all above the 240-line source.
        {"h264_only.mp4", LadderResult::Failed, "no rung at or below"},
    };
    for (const Case& c : cases) {
        Job job(media(c.file), "480p:1000k");
        EXPECT_EQ(job.opened, c.result) << c.file;
        EXPECT_NE(job.ladder.message().find(c.says), std::string::npos) << c.file << ": " << job.ladder.message();
    }
    LadderOptions options;
    options.preset = "quick";
    std::vector<std::string> notes;
    Ladder ladder;
    EXPECT_EQ(ladder.open(media("h264_aac.mp4"), options, &notes), LadderResult::Failed);
    EXPECT_NE(ladder.message().find("preset"), std::string::npos);
}

} // namespace

// A live input's publishers played from files: each file's first `seconds`, one after
// the other, the later ones' packets as packets of the first one's streams, their
// timestamps going on from the latest end so far (as the live feed mends them).
class FilePublishers : public LadderSource {
public:
    FilePublishers(std::vector<std::string> files, double seconds) : files_(std::move(files)), seconds_(seconds) {}
    ~FilePublishers() override
    {
        for (AVFormatContext*& ctx : publishers_)
            avformat_close_input(&ctx);
    }

    int open(std::string* failure) override
    {
        if (!connect()) {
            *failure = "cannot open " + files_[0];
            return AVERROR(EIO);
        }
        return 0;
    }
    AVFormatContext* streams() override { return publishers_.front(); }
    int read(AVPacket* p) override
    {
        AVFormatContext* now = publishers_.back();
        while (av_read_frame(now, p) >= 0) {
            const int slot = p->stream_index;
            if (slot > 1) {
                av_packet_unref(p);
                continue;
            }
            const AVRational from = now->streams[slot]->time_base;
            const AVRational to = streams()->streams[slot]->time_base;
            const int64_t ts = p->dts != AV_NOPTS_VALUE ? p->dts : p->pts;
            if (!started_) {
                started_ = true;
                shift_ = end_ - ts * av_q2d(from);
            }
            if (ts * av_q2d(from) - first_[publishers_.size() - 1] >= seconds_)
                break;
            av_packet_rescale_ts(p, from, to);
            const int64_t shift = std::llround(shift_ / av_q2d(to));
            p->pts += shift;
            p->dts += shift;
            end_ = std::max(end_, (p->dts + p->duration) * av_q2d(to));
            video_packets += slot == 0;
            broke_ = broke_ || (publishers_.size() > 1 && !any_read_);
            any_read_ = true;
            return 0;
        }
        av_packet_unref(p);
        return AVERROR_EOF;
    }
    bool live() const override { return true; }
    bool take_break() override { return std::exchange(broke_, false); }
    bool wait_for_more() override { return publishers_.size() < files_.size() && connect(); }
    const AVCodecParameters* sent_parameters(int index) override
    {
        return publishers_.back()->streams[index]->codecpar;
    }

    int64_t video_packets = 0;

private:
    bool connect()
    {
        AVFormatContext* ctx = nullptr;
        if (avformat_open_input(&ctx, files_[publishers_.size()].c_str(), nullptr, nullptr) < 0)
            return false;
        publishers_.push_back(ctx);
        if (avformat_find_stream_info(ctx, nullptr) < 0)
            return false;
        first_.push_back(ctx->start_time != AV_NOPTS_VALUE ? ctx->start_time / double(AV_TIME_BASE) : 0.0);
        started_ = any_read_ = false;
        return true;
    }

    std::vector<std::string> files_;
    double seconds_;
    std::vector<AVFormatContext*> publishers_;
    std::vector<double> first_;
    bool started_ = false;
    bool any_read_ = false;
    bool broke_ = false;
    double shift_ = 0.0;
    double end_ = 0.0;
};

// The second publisher sends another picture size, as MP4 (length-prefixed H.264 and
// parameter sets of its own): the decoder is made again for it, every one of its frames
// reaches every rung at the rung's size, and the encoders go on with one clock and one
// set of key frames.
TEST(LadderLive, ANewPublisherWithOtherParametersGoesOnInEveryRung)
{
    auto publishers = std::make_shared<FilePublishers>(
        std::vector<std::string>{media("h264_aac.ts"), media("h264_aac_720p.mp4")}, 2.0);
    Job job("", "180p:300k,120p:150k", 2.0, publishers);
    ASSERT_EQ(job.opened, LadderResult::Done) << job.ladder.message();
    const auto& r = job.ladder.renditions();
    ASSERT_EQ(r.size(), 3u);
    // A live input's audio is encoded, never copied: publishers may differ.
    EXPECT_FALSE(r[2].copied);

    ASSERT_EQ(job.run(), LadderResult::Done) << job.ladder.message();
    EXPECT_GE(publishers->video_packets, 100); // 2 s of each, from its first decoding time
    EXPECT_EQ(job.ladder.frames_decoded(), publishers->video_packets);
    EXPECT_EQ(job.ladder.damaged_frames(), 0);
    EXPECT_TRUE(job.in_time_order);
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(job.got[i].ended) << i;
        EXPECT_TRUE(job.got[i].dts_rising) << i;
    }
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(job.got[i].packets, job.ladder.frames_decoded()) << i;
        EXPECT_EQ(job.got[i].key_pts, job.got[0].key_pts) << i;
        EXPECT_EQ(job.got[i].idr_pts, job.got[i].key_pts) << i;
    }
    // Key frames on every 2 s step from the first (the first frame at or past it),
    // through the break.
    const std::vector<int64_t>& keys = job.got[0].key_pts;
    ASSERT_GE(keys.size(), 2u);
    for (size_t n = 0; n < keys.size(); ++n) {
        const double at = (keys[n] - keys[0]) * av_q2d(r[0].time_base);
        EXPECT_GE(at, 2.0 * n - 1e-9) << n;
        EXPECT_LT(at, 2.0 * n + 0.2) << n;
    }
    // The break is the job's: after it a segment opens with a discontinuity, and its
    // date is read again.
    EXPECT_EQ(publishers->timeline().breaks_until(1.0), 0u);
    EXPECT_EQ(publishers->timeline().breaks_until(1e9), 1u);
}
