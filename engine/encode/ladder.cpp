/*
 * Turns one input into a ladder of renditions. Video is decoded once and each frame goes, through
 * a short bounded queue, to one thread per rung that scales it and encodes it with x264. Audio is
 * copied, or decoded, resampled into a FIFO and encoded to AAC for the main audio and, under
 * "auto", a low-rate cellular audio. Other audio and subtitle streams can be passed on as read.
 * Every rendition's packets meet in deliver(), which interleaves them by decoding time under one
 * mutex before calling the consumer. open() must succeed before run(), and run() works only once.
 * A file is read on the calling thread; a live input is read on a thread of its own through a
 * backlog, and publisher changes flush and reopen the decoders.
 */
#include "ladder.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "av_handles.h"
#include "bounded_queue.h"
#include "ladder_source.h"
#include "live_backlog.h"
#include "text.h"

namespace transcode {

namespace {

// The engine's owners of the library's objects, under this file's short names.
using InputPtr = InputContextPtr;
using CodecPtr = CodecContextPtr;
using ParametersPtr = CodecParametersPtr;
using SwsPtr = ScalerPtr;
using SwrPtr = ResamplerPtr;
using FifoPtr = AudioFifoPtr;

// Rate of the encoded main audio. It is also the rate assumed for a passed audio stream that
// states none.
constexpr int64_t audio_bit_rate = 128000;
// The source's AAC is copied up to this rate; above it, it is encoded at audio_bit_rate.
constexpr int64_t copied_audio_limit = 160000;
// Decoded frames waiting for each rung's encoder: enough to keep every encoder busy,
// few enough that memory stays small.
constexpr size_t rung_queue_frames = 4;

// True only for AAC LC with exactly two channels and a stated rate in (0, 160000]. A 192 kbit/s
// stream, or one whose bit_rate is 0 (unknown), is re-encoded.
bool aac_lc_stereo(const AVCodecParameters* par)
{
    return par->codec_id == AV_CODEC_ID_AAC && par->profile == FF_PROFILE_AAC_LOW && par->ch_layout.nb_channels == 2 &&
           par->bit_rate > 0 && par->bit_rate <= copied_audio_limit;
}

// x264 threads for a rung: its share of all rungs' pixels of the machine's cores, at
// least one, so that the rungs together fill the cores without crowding them.
int encoder_threads(const Rung& rung, int64_t all_pixels)
{
    // hardware_concurrency() may return 0, so at least one core is assumed.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    // Example: 8 cores, 1080p and 720p rungs, 2995200 pixels in all. 1080p gets lround(8 × 0.692)
    // = 6 threads and 720p gets lround(8 × 0.308) = 2. Rounding and the floor of one can give more
    // threads in all than there are cores.
    const double share = double(rung.width) * rung.height / double(all_pixels);
    return std::max(1, static_cast<int>(std::lround(cores * share)));
}

} // namespace

// Built once on first use. open() rejects any preset not in this list before it opens anything.
const std::vector<std::string>& x264_presets()
{
    static const std::vector<std::string> presets = {"ultrafast", "superfast", "veryfast", "faster", "fast",
                                                     "medium",    "slow",      "slower",   "veryslow", "placebo"};
    return presets;
}

// Everything one rung's thread uses. Impl::rungs holds each worker by unique_ptr, so the address
// captured by the thread's lambda in run() stays valid while the vector grows. Queued frames are
// clones owned by the queue until the rung thread frees them.
struct RungWorker {
    Rung rung;
    // Index into renditions. open() lowers it once the audio renditions are rotated to the end.
    int rendition = 0;
    CodecPtr encoder;
    SwsPtr scaler;
    // Scaling target, reused for every frame. Its buffer is allocated at the first frame that
    // needs scaling.
    FramePtr scaled;
    PacketPtr packet;
    BoundedQueue<AVFrame*> queue{rung_queue_frames};
    std::thread thread;
};

// State shared by the reading thread, the live reader thread and the rung threads. deliver_mutex
// guards the pending queues and the consumer, message_mutex guards message, and the flags and
// counters are atomics.
struct Ladder::Impl {
    LadderOptions options;
    std::shared_ptr<LadderSource> source;
    // Belongs to the source; not freed here.
    AVFormatContext* input = nullptr; // the source's streams
    int video_index = -1;
    int audio_index = -1;
    CodecPtr video_decoder;
    // A live input's decoders follow its publishers: what each was opened with.
    ParametersPtr video_opened;
    ParametersPtr audio_opened;
    // Set by a break or a new publisher. Cleared by decode_audio at the first decoded frame that
    // carries a timestamp.
    bool audio_resync = false; // audio after a break: its timestamps go on from its own
    // renditions and parameters run in step: each rendition's par points at the parameters entry
    // of the same index.
    std::vector<std::unique_ptr<RungWorker>> rungs;
    std::vector<Rendition> renditions;
    std::vector<ParametersPtr> parameters;
    // all_audio: the rendition of each input stream handed out as read (-1: none).
    std::vector<int> passed;

    // Audio: copied, or decoded, resampled and encoded here.
    int audio_rendition = -1;
    // Only for a file whose audio passes aac_lc_stereo.
    bool audio_copy = false;
    CodecPtr audio_decoder;
    CodecPtr audio_encoder;
    // The cellular rung's own low-rate audio, from the same decoded samples.
    CodecPtr cellular_encoder;
    int cellular_rendition = -1;
    SwrPtr resampler;
    // Converted samples wait here until a whole encoder frame can be taken.
    FifoPtr fifo;
    // Counted in the encoder's time base of one tick per sample, so each frame adds its sample
    // count.
    int64_t audio_next_pts = AV_NOPTS_VALUE;

    // Key frames: every multiple of the key frame step from the first frame.
    AVRational segment{2, 1};
    int64_t first_pts = AV_NOPTS_VALUE;
    int64_t last_pts = AV_NOPTS_VALUE;
    // Index of the next multiple of segment that still lacks a key frame.
    int64_t next_boundary = 0; // multiples of `segment` from first_pts

    // Read and written from several threads. request_stop() and fail() set stop; the accessors
    // read the counters and position while run() works.
    std::atomic<bool> stop{false};
    std::atomic<bool> failed{false};
    std::atomic<int64_t> decoded{0};
    std::atomic<int64_t> damaged{0};
    std::atomic<double> position{0.0};
    double duration = 0.0;
    double start = 0.0;
    // run() refuses a second call.
    bool ran = false;

    // Packets wait here until they can be handed out in decoding-time order across all
    // renditions.
    struct Pending {
        // Clones owned here until they are handed out.
        std::deque<PacketPtr> packets;
        bool ended = false;     // its end arrived
        bool end_handed = false; // ... and was handed out
        // Subtitle renditions. An empty sparse queue never makes the others wait, and its packets
        // do not set the window's latest time.
        bool sparse = false;    // subtitles: the others never wait for it
    };
    // Serialises deliver() from every rung thread and the reading thread, so hand_out and the
    // consumer never run on two threads at once, though they may run on different threads in turn.
    std::mutex deliver_mutex;
    std::deque<Pending> pending; // a deque: its items never move
    // Set by run() for its duration only.
    const PacketConsumer* consumer = nullptr;
    std::mutex message_mutex;
    std::string message;

    // Only the first failure's text is kept. Setting stop as well ends the reading and the
    // encoding loops.
    void fail(const std::string& why)
    {
        {
            std::lock_guard<std::mutex> lock(message_mutex);
            if (message.empty())
                message = why;
        }
        failed = true;
        stop = true;
    }
    // A null packet marks the end of that rendition. The packet is cloned, so the caller may unref
    // it at once. When the consumer refuses, every queued packet is dropped and the ladder fails.
    // After a failure, calls return false without taking the lock.
    bool deliver(int rendition, AVPacket* packet)
    {
        if (failed)
            return false;
        std::lock_guard<std::mutex> lock(deliver_mutex);
        Pending& q = pending[size_t(rendition)];
        if (!packet) {
            q.ended = true;
        } else {
            PacketPtr copy(av_packet_clone(packet));
            if (!copy) {
                fail("out of memory");
                return false;
            }
            q.packets.push_back(std::move(copy));
        }
        if (hand_out())
            return true;
        for (Pending& p : pending)
            p.packets.clear();
        fail("the packet consumer refused a packet");
        return false;
    }
    // Decoding time, else presentation time, in seconds. A packet with neither gets -1e300, so it
    // is the earliest and goes out first.
    double seconds(int rendition, const AVPacket* p) const
    {
        const int64_t ts = p->dts != AV_NOPTS_VALUE ? p->dts : p->pts;
        return ts == AV_NOPTS_VALUE ? -1e300 : ts * av_q2d(renditions[size_t(rendition)].time_base);
    }
    // Hands out the earliest packet while every rendition that has not ended has one
    // waiting (or the waiting ones span more than max_interleave seconds, so that a
    // stream that stops early does not hold the others). False when the consumer refused.
    bool hand_out()
    {
        // Example: video waits with packets from 4.0 s to 15.0 s while audio has none and has not
        // ended. 15 − 4 = 11 > 10, so video is handed out until its queue spans 10 s or less.
        static constexpr double max_interleave = 10.0;
        for (;;) {
            int earliest = -1;
            bool waiting = false;
            double latest = -1e300;
            for (size_t i = 0; i < pending.size(); ++i) {
                Pending& q = pending[i];
                if (q.packets.empty()) {
                    // An ended, empty queue hands its end out once, even while other renditions
                    // still wait.
                    if (q.ended && !q.end_handed) {
                        q.end_handed = true;
                        if (!(*consumer)(static_cast<int>(i), nullptr))
                            return false;
                    }
                    // An empty queue that has not ended and is not sparse holds back every other
                    // rendition, within the window.
                    waiting = waiting || (!q.ended && !q.sparse);
                    continue;
                }
                if (!q.sparse)
                    latest = std::max(latest, seconds(static_cast<int>(i), q.packets.back().get()));
                // Ties keep the lower rendition, which after open() is video before audio.
                if (earliest < 0 || seconds(static_cast<int>(i), q.packets.front().get()) <
                                        seconds(earliest, pending[size_t(earliest)].packets.front().get()))
                    earliest = static_cast<int>(i);
            }
            // Every queue is empty: nothing to hand out.
            if (earliest < 0)
                return true;
            // Something still waits for packets, and the spread is within the window: wait for
            // more deliveries.
            if (waiting &&
                latest - seconds(earliest, pending[size_t(earliest)].packets.front().get()) <= max_interleave)
                return true;
            // The packet moves out of the queue before the consumer sees it and is freed at the
            // end of this pass.
            PacketPtr next = std::move(pending[size_t(earliest)].packets.front());
            pending[size_t(earliest)].packets.pop_front();
            if (!(*consumer)(earliest, next.get()))
                return false;
        }
    }

    LadderResult open_video(std::vector<std::string>* notes, int64_t audio_rate);
    bool open_encoder(RungWorker& w, const AVStream* st, AVRational frame_rate, int64_t all_pixels);
    LadderResult open_audio(std::vector<std::string>* notes);
    void add_rendition(Rendition r, const AVCodecContext* encoder, const AVCodecParameters* copied);

    void rung_main(RungWorker& w);
    bool encode(RungWorker& w, AVFrame* frame);
    void dispatch_video_frame(AVFrame* frame);
    bool decode_video(const AVPacket* packet);
    bool decode_audio(const AVPacket* packet);
    // flush: also empties the resampler, encodes a short last frame and drains the encoders.
    bool drain_audio(bool flush);
    bool encode_audio(AVFrame* frame);
    bool encode_audio_with(AVCodecContext* enc, int rendition, AVFrame* frame);
    // The encoder whose sample format, rate and channels the decoded audio is made into.
    AVCodecContext* audio_format() const { return audio_encoder ? audio_encoder.get() : cellular_encoder.get(); }
    LadderResult open_cellular_audio(std::vector<std::string>* notes);

    // Reading: a file as fast as the encoders take it, paced if asked; a live input
    // from a thread of its own, through a backlog that never holds up the reading.
    int read_file();
    void read_live();
    void handle(AVPacket* packet);
    void publisher_left();
    bool publisher_joined(const LiveBacklog::Item& joined);
    bool reopen_decoder(CodecPtr& decoder, ParametersPtr& opened, int index, const AVCodecParameters* sent);
};

// Ladder::Impl is created at construction; open() fills it.
Ladder::Ladder() : impl_(new Impl) {}

// Closing each queue ends its rung thread once the queue is empty. After run() the threads are
// already joined, so only threads still running are waited for.
Ladder::~Ladder()
{
    impl_->stop = true;
    for (auto& w : impl_->rungs) {
        w->queue.close();
        if (w->thread.joinable())
            w->thread.join();
    }
}

const std::vector<Rendition>& Ladder::renditions() const
{
    return impl_->renditions;
}
AVFormatContext* Ladder::input() const
{
    return impl_->input;
}
const std::string& Ladder::message() const
{
    return impl_->message;
}
int64_t Ladder::frames_decoded() const
{
    return impl_->decoded;
}
int64_t Ladder::damaged_frames() const
{
    return impl_->damaged;
}
double Ladder::position() const
{
    return impl_->position;
}
double Ladder::duration() const
{
    return impl_->duration;
}
void Ladder::request_stop()
{
    impl_->stop = true;
}

// Longest step of at most 2 s that divides the segment into whole steps. Examples: 6 s gives
// ceil(3 − 1e-9) = 3 steps of 2 s; 5 s gives 3 steps of 1.667 s; 1 s gives one step of 1 s. The
// 1e-9 keeps an exact multiple from rounding up to one step more.
double key_frame_step(double segment_seconds)
{
    constexpr double longest = 2.0;
    // The negated test also catches NaN.
    if (!(segment_seconds > 0))
        return longest;
    return segment_seconds / std::ceil(segment_seconds / longest - 1e-9);
}

// Order matters: the audio is opened before the video because its rate sizes the rungs, and the
// streams passed on as read are added last, after the rotation, so their indices are final.
LadderResult Ladder::open(const std::string& path, const LadderOptions& options, std::vector<std::string>* notes)
{
    Impl& s = *impl_;
    s.options = options;
    {
        // The step as an exact share of the segment, so that boundaries fall on it.
        const AVRational whole = av_d2q(options.segment_seconds, 1 << 20);
        const int64_t steps = std::max<int64_t>(1, std::llround(options.segment_seconds /
                                                                key_frame_step(options.segment_seconds)));
        av_reduce(&s.segment.num, &s.segment.den, whole.num, int64_t(whole.den) * steps, INT_MAX);
    }
    // Checked before the source is opened, so a bad preset costs no input access.
    if (std::find(x264_presets().begin(), x264_presets().end(), options.preset) == x264_presets().end()) {
        s.message = "unknown x264 preset '" + options.preset + "'";
        return LadderResult::Failed;
    }
    if (!(options.segment_seconds > 0)) {
        s.message = "the segment duration must be above 0";
        return LadderResult::Failed;
    }

    // Without a source in the options, the file at path is opened, with reading tied to stop.
    s.source = options.source ? options.source : std::shared_ptr<LadderSource>(file_source(path, &s.stop));
    if (s.source->open(&s.message) < 0)
        return LadderResult::Unsupported;
    AVFormatContext* ctx = s.source->streams();
    s.input = ctx;
    // Both in seconds, from AV_TIME_BASE units; 0 when the input does not state them.
    s.start = ctx->start_time != AV_NOPTS_VALUE ? ctx->start_time / double(AV_TIME_BASE) : 0.0;
    s.duration = ctx->duration > 0 ? ctx->duration / double(AV_TIME_BASE) : 0.0;
    // The first video stream that is not cover art and the first audio stream are the ladder's
    // own; any others are ignored unless passed on below.
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
        const AVStream* st = ctx->streams[i];
        const AVMediaType type = st->codecpar->codec_type;
        // Cover art is one still picture, not the video.
        if (type == AVMEDIA_TYPE_VIDEO && !(st->disposition & AV_DISPOSITION_ATTACHED_PIC) && s.video_index < 0)
            s.video_index = static_cast<int>(i);
        else if (type == AVMEDIA_TYPE_AUDIO && s.audio_index < 0)
            s.audio_index = static_cast<int>(i);
    }
    if (s.video_index < 0 && s.audio_index < 0) {
        s.message = "no audio and no video stream";
        return LadderResult::Unsupported;
    }

    // Every audio stream goes out as read: none is the ladder's own.
    const bool pass_streams = options.all_audio && s.video_index >= 0;
    if (pass_streams)
        s.audio_index = -1;
    // Any failure of the audio (except an undecodable track beside video) ends open() here.
    LadderResult result = s.open_audio(notes);
    if (result != LadderResult::Done)
        return result;
    // The cellular rung is sized for its own audio and what MPEG-TS adds.
    int64_t audio_rate = s.cellular_encoder ? cellular_audio_bit_rate + cellular_overhead_bit_rate
                         : s.audio_rendition < 0 ? 0
                         : s.audio_copy          ? ctx->streams[s.audio_index]->codecpar->bit_rate
                                                 : audio_bit_rate;
    // Streams handed out as read: every rung is played with one of them, the largest counts.
    for (unsigned i = 0; pass_streams && i < ctx->nb_streams; ++i)
        if (const AVCodecParameters* par = ctx->streams[i]->codecpar; par->codec_type == AVMEDIA_TYPE_AUDIO)
            audio_rate = std::max(audio_rate, par->bit_rate > 0 ? par->bit_rate : audio_bit_rate);
    // An audio-only input skips the rungs entirely.
    if (s.video_index >= 0) {
        result = s.open_video(notes, audio_rate);
        if (result != LadderResult::Done)
            return result;
    } else if (!options.request.automatic && !options.request.rungs.empty()) {
        // Noted only when rungs were asked for by hand.
        notes->push_back("No video in the input: audio only");
    }
    // Reached when there is no video and the audio was left out or passed on.
    if (s.renditions.empty()) {
        s.message = "nothing in the input can be decoded";
        return LadderResult::Unsupported;
    }
    // Video renditions first, best first; audio last.
    if (s.audio_rendition >= 0) {
        // Audio was added first (main at 0, cellular at 1). Example: with three rungs at 2–4,
        // rotating by 2 gives rungs 0–2, main audio 3 and cellular 4, and each rung's rendition
        // drops by 2. Both vectors rotate together, so each rendition still sits beside its
        // parameters.
        const int audio_count = s.cellular_rendition >= 0 ? 2 : 1;
        std::rotate(s.renditions.begin(), s.renditions.begin() + audio_count, s.renditions.end());
        std::rotate(s.parameters.begin(), s.parameters.begin() + audio_count, s.parameters.end());
        s.audio_rendition = static_cast<int>(s.renditions.size()) - audio_count;
        if (s.cellular_rendition >= 0)
            s.cellular_rendition = s.audio_rendition + 1;
        for (auto& w : s.rungs)
            w->rendition -= audio_count;
    }
    // Passed streams are appended after the ladder's own audio, so their indices go past it.
    s.passed.assign(ctx->nb_streams, -1);
    for (unsigned i = 0; pass_streams && i < ctx->nb_streams; ++i) {
        const AVStream* st = ctx->streams[i];
        const AVMediaType type = st->codecpar->codec_type;
        if (type != AVMEDIA_TYPE_AUDIO && type != AVMEDIA_TYPE_SUBTITLE)
            continue;
        Rendition r;
        r.copied = true;
        r.stream = static_cast<int>(i);
        r.time_base = st->time_base;
        s.passed[i] = static_cast<int>(s.renditions.size());
        s.add_rendition(r, nullptr, st->codecpar);
    }
    return LadderResult::Done;
}

// From the encoder after it is opened, so its extradata is included, or copied from an input
// stream. r.par points at the owned parameters, which stay put however the vector grows.
void Ladder::Impl::add_rendition(Rendition r, const AVCodecContext* encoder, const AVCodecParameters* copied)
{
    ParametersPtr par(avcodec_parameters_alloc());
    if (encoder)
        avcodec_parameters_from_context(par.get(), encoder);
    else
        avcodec_parameters_copy(par.get(), copied);
    r.par = par.get();
    parameters.push_back(std::move(par));
    renditions.push_back(r);
}

// Outcomes: copied audio, encoded audio, audio left out beside video, or Unsupported when the
// audio is all there is.
LadderResult Ladder::Impl::open_audio(std::vector<std::string>* notes)
{
    if (audio_index < 0)
        return LadderResult::Done;
    const AVStream* st = input->streams[audio_index];
    Rendition r;
    // A live input's audio is encoded: its publishers may send another rate, or gaps.
    if (aac_lc_stereo(st->codecpar) && !source->live()) {
        audio_copy = true;
        r.copied = true;
        r.time_base = st->time_base;
        // The first rendition added; open() rotates it to the end later.
        audio_rendition = 0;
        add_rendition(r, nullptr, st->codecpar);
        // A copied track may still get a cellular audio, decoded for it alone.
        return open_cellular_audio(notes);
    }
    const AVCodec* decoder = avcodec_find_decoder(st->codecpar->codec_id);
    audio_decoder.reset(decoder ? avcodec_alloc_context3(decoder) : nullptr);
    if (!audio_decoder || avcodec_parameters_to_context(audio_decoder.get(), st->codecpar) < 0 ||
        avcodec_open2(audio_decoder.get(), decoder, nullptr) < 0) {
        audio_decoder.reset();
        const std::string why = std::string("audio codec ") + avcodec_get_name(st->codecpar->codec_id) +
                                " cannot be decoded";
        // With no video, an undecodable audio leaves nothing to make.
        if (video_index < 0) {
            message = why;
            return LadderResult::Unsupported;
        }
        notes->push_back("Leaving out the audio: " + why);
        audio_index = -1;
        return LadderResult::Done;
    }
    const AVCodec* aac = avcodec_find_encoder(AV_CODEC_ID_AAC);
    audio_encoder.reset(aac ? avcodec_alloc_context3(aac) : nullptr);
    if (!audio_encoder) {
        message = "no AAC encoder";
        return LadderResult::Failed;
    }
    // The source's rate when AAC has it, else 48 kHz.
    int rate = 48000;
    // The decoder's rate when AAC supports it. Example: 44100 stays 44100; a rate not in the list
    // falls back to 48000.
    for (const int* r2 = aac->supported_samplerates; r2 && *r2; ++r2)
        if (*r2 == audio_decoder->sample_rate)
            rate = *r2;
    AVCodecContext* enc = audio_encoder.get();
    enc->sample_rate = rate;
    // The FIFO below and the cellular encoder both use this planar float format.
    enc->sample_fmt = AV_SAMPLE_FMT_FLTP;
    // Mono stays mono: a second channel would only double the bits.
    av_channel_layout_default(&enc->ch_layout, audio_decoder->ch_layout.nb_channels == 1 ? 1 : 2);
    enc->bit_rate = audio_bit_rate;
    enc->profile = FF_PROFILE_AAC_LOW;
    // One tick per sample, so a frame's pts steps by its sample count.
    enc->time_base = AVRational{1, rate};
    if (options.global_header)
        enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (const int ret = avcodec_open2(enc, aac, nullptr); ret < 0) {
        message = "cannot open the AAC encoder: " + av_error_text(ret);
        return LadderResult::Failed;
    }
    // Room for four frames to begin with; av_audio_fifo_write grows it when more arrive.
    fifo.reset(av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, enc->ch_layout.nb_channels, enc->frame_size * 4));
    r.time_base = enc->time_base;
    audio_rendition = 0;
    add_rendition(r, enc, nullptr);
    return open_cellular_audio(notes);
}

// "auto" gives its cellular rung audio of its own at cellular_audio_bit_rate: 128 kbit/s
// of audio would leave too little of 192 for any picture. Made from the same decoded
// samples as the main audio (decoded for it alone when that is copied).
LadderResult Ladder::Impl::open_cellular_audio(std::vector<std::string>* notes)
{
    // Only "auto" with video gets a cellular audio. audio_index is valid here since open_audio
    // returned early without it.
    if (!options.request.automatic || video_index < 0)
        return LadderResult::Done;
    const AVStream* st = input->streams[audio_index];
    // With copied audio no decoder is open yet. Failing to open one is not fatal: the cellular
    // variant then carries the main audio.
    if (!audio_decoder) {
        const AVCodec* decoder = avcodec_find_decoder(st->codecpar->codec_id);
        audio_decoder.reset(decoder ? avcodec_alloc_context3(decoder) : nullptr);
        if (!audio_decoder || avcodec_parameters_to_context(audio_decoder.get(), st->codecpar) < 0 ||
            avcodec_open2(audio_decoder.get(), decoder, nullptr) < 0) {
            audio_decoder.reset();
            notes->push_back("The cellular variant carries the main audio: it cannot be decoded");
            return LadderResult::Done;
        }
    }
    const AVCodec* aac = avcodec_find_encoder(AV_CODEC_ID_AAC);
    cellular_encoder.reset(aac ? avcodec_alloc_context3(aac) : nullptr);
    if (!cellular_encoder) {
        message = "no AAC encoder";
        return LadderResult::Failed;
    }
    AVCodecContext* enc = cellular_encoder.get();
    // Same rate and channels as the main encoder, since both encode the same converted samples
    // from one resampler and one FIFO.
    if (const AVCodecContext* main = audio_encoder.get()) {
        enc->sample_rate = main->sample_rate;
        av_channel_layout_copy(&enc->ch_layout, &main->ch_layout);
    } else {
        enc->sample_rate = 48000;
        for (const int* r2 = aac->supported_samplerates; r2 && *r2; ++r2)
            if (*r2 == audio_decoder->sample_rate)
                enc->sample_rate = *r2;
        av_channel_layout_default(&enc->ch_layout, audio_decoder->ch_layout.nb_channels == 1 ? 1 : 2);
    }
    enc->sample_fmt = AV_SAMPLE_FMT_FLTP;
    enc->bit_rate = cellular_audio_bit_rate;
    enc->profile = FF_PROFILE_AAC_LOW;
    enc->time_base = AVRational{1, enc->sample_rate};
    if (options.global_header)
        enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (const int ret = avcodec_open2(enc, aac, nullptr); ret < 0) {
        message = "cannot open the AAC encoder: " + av_error_text(ret);
        return LadderResult::Failed;
    }
    // The FIFO already exists when the main audio is encoded.
    if (!fifo)
        fifo.reset(av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, enc->ch_layout.nb_channels, enc->frame_size * 4));
    Rendition r;
    r.cellular = true;
    r.time_base = enc->time_base;
    // Index 1 here: the main audio is at 0. open() moves it after the rotation.
    cellular_rendition = static_cast<int>(renditions.size());
    add_rendition(r, enc, nullptr);
    return LadderResult::Done;
}

LadderResult Ladder::Impl::open_video(std::vector<std::string>* notes, int64_t audio_rate)
{
    AVStream* st = input->streams[video_index];
    const AVCodecParameters* par = st->codecpar;
    const AVCodec* decoder = avcodec_find_decoder(par->codec_id);
    video_decoder.reset(decoder ? avcodec_alloc_context3(decoder) : nullptr);
    // 0 lets the decoder pick its thread count.
    if (video_decoder)
        video_decoder->thread_count = 0; // one per core
    // A stream of unknown picture size is refused with the undecodable ones.
    if (!video_decoder || avcodec_parameters_to_context(video_decoder.get(), par) < 0 ||
        avcodec_open2(video_decoder.get(), decoder, nullptr) < 0 || par->width <= 0 || par->height <= 0) {
        message = std::string("video codec ") + avcodec_get_name(par->codec_id) + " cannot be decoded";
        return LadderResult::Unsupported;
    }
    // Lets the decoder stamp frames in the stream's time base, which the encoders share.
    video_decoder->pkt_timebase = st->time_base;

    // The stream's aspect ratio wins; the codec's is the fallback.
    const AVRational sar = st->sample_aspect_ratio.num ? st->sample_aspect_ratio : par->sample_aspect_ratio;
    std::vector<std::string> skipped;
    const std::vector<Rung> chosen =
        choose_rungs(options.request, par->width, par->height, sar.num, sar.den, audio_rate, &skipped);
    notes->insert(notes->end(), skipped.begin(), skipped.end());
    // choose_rungs' reasons for skipping are already in notes.
    if (chosen.empty()) {
        message = "no rung at or below the source's " + std::to_string(par->height) + " lines";
        return LadderResult::Failed;
    }
    // 25 fps when the rate cannot be guessed; it sets the key frame interval.
    AVRational frame_rate = av_guess_frame_rate(input, st, nullptr);
    if (frame_rate.num <= 0 || frame_rate.den <= 0)
        frame_rate = AVRational{25, 1};
    // Sum of every rung's pixels, to share the cores among them.
    int64_t all_pixels = 0;
    for (const Rung& r : chosen)
        all_pixels += int64_t(r.width) * r.height;
    for (const Rung& r : chosen) {
        auto w = std::make_unique<RungWorker>();
        w->rung = r;
        // Index before the audio is rotated to the end.
        w->rendition = static_cast<int>(renditions.size());
        if (!open_encoder(*w, st, frame_rate, all_pixels))
            return LadderResult::Failed;
        Rendition out;
        out.video = true;
        out.rung = r;
        out.frame_rate = frame_rate;
        // The stream's time base, set in open_encoder.
        out.time_base = w->encoder->time_base;
        add_rendition(out, w->encoder.get(), nullptr);
        rungs.push_back(std::move(w));
    }
    return LadderResult::Done;
}

bool Ladder::Impl::open_encoder(RungWorker& w, const AVStream* st, AVRational frame_rate, int64_t all_pixels)
{
    const AVCodec* x264 = avcodec_find_encoder_by_name("libx264");
    w.encoder.reset(x264 ? avcodec_alloc_context3(x264) : nullptr);
    w.scaled.reset(av_frame_alloc());
    w.packet.reset(av_packet_alloc());
    if (!w.encoder || !w.scaled || !w.packet) {
        message = x264 ? "out of memory" : "no libx264 encoder in this libavcodec";
        return false;
    }
    AVCodecContext* enc = w.encoder.get();
    enc->width = w.rung.width;
    enc->height = w.rung.height;
    enc->pix_fmt = AV_PIX_FMT_YUV420P;
    enc->sample_aspect_ratio = AVRational{1, 1};
    // Frames keep the input stream's timestamps, so no rescaling is needed between decoder and
    // encoders.
    enc->time_base = st->time_base;
    enc->framerate = frame_rate;
    enc->color_primaries = video_decoder->color_primaries;
    enc->color_trc = video_decoder->color_trc;
    enc->colorspace = video_decoder->colorspace;
    // Output is always marked limited range.
    enc->color_range = AVCOL_RANGE_MPEG;
    // Average rate as asked; VBV holds any stretch of a segment near it: a peak of
    // 110 % with a buffer of 1.5 s at the average rate.
    enc->bit_rate = w.rung.bit_rate;
    // Example: 3,000,000 bit/s gives a peak of 3,300,000 and a buffer of 4,500,000 bits.
    enc->rc_max_rate = w.rung.bit_rate * 11 / 10;
    enc->rc_buffer_size = static_cast<int>(w.rung.bit_rate * 3 / 2);
    // Key frames come at every step, where segments start among them (forced below);
    // x264's own interval is only a safety net twice as long, and it places none at scene
    // changes, so that every rung has the same key frames.
    const int64_t segment_frames =
        std::max<int64_t>(1, std::llround(key_frame_step(options.segment_seconds) * av_q2d(frame_rate)));
    enc->gop_size = static_cast<int>(std::min<int64_t>(2 * segment_frames, 100000));
    enc->thread_count = encoder_threads(w.rung, all_pixels);
    if (options.global_header)
        enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "preset", options.preset.c_str(), 0);
    av_dict_set(&opts, "forced-idr", "1", 0);
    // With no scene cut key frames, key frames come only where forced, the same on every rung.
    av_dict_set(&opts, "x264-params", "scenecut=0", 0);
    const int ret = avcodec_open2(enc, x264, &opts);
    av_dict_free(&opts);
    if (ret < 0) {
        message = "cannot open the H.264 encoder for " + std::to_string(w.rung.height) + "p: " + av_error_text(ret);
        return false;
    }
    return true;
}

LadderResult Ladder::run(const PacketConsumer& consumer)
{
    Impl& s = *impl_;
    // Needs a successful open() and works once.
    if (s.ran || s.renditions.empty()) {
        s.message = "the ladder is not open";
        return LadderResult::Failed;
    }
    s.ran = true;
    s.consumer = &consumer;
    s.pending.clear();
    // One queue per rendition, with subtitles marked sparse.
    s.pending.resize(s.renditions.size());
    for (size_t i = 0; i < s.renditions.size(); ++i)
        s.pending[i].sparse = s.renditions[i].par->codec_type == AVMEDIA_TYPE_SUBTITLE;
    for (auto& w : s.rungs)
        w->thread = std::thread([&s, worker = w.get()] { s.rung_main(*worker); });

    int read_error = 0;
    if (s.source->live())
        s.read_live();
    else
        read_error = s.read_file();
    if (read_error)
        s.fail("reading the input failed at " + std::to_string(static_cast<int>(s.position)) +
               " s: " + av_error_text(read_error));
    // A stop ends every rung after the same frame: whatever the decoder still holds
    // goes to all of them, as at the end of the input.
    if (!s.failed && s.video_decoder)
        s.decode_video(nullptr);
    // Closed after the last frames are queued: each rung thread drains its queue, flushes its
    // encoder and delivers its end.
    for (auto& w : s.rungs)
        w->queue.close();
    // Only decoded audio is drained: encoded audio, or copied audio with a cellular encoder. This
    // runs while the rung threads may still be encoding; deliver_mutex keeps the two apart.
    if (!s.failed && s.audio_index >= 0 && (!s.audio_copy || s.cellular_encoder))
        s.drain_audio(true);
    // All rung ends are delivered before the audio's and the passed streams' ends.
    for (auto& w : s.rungs)
        if (w->thread.joinable())
            w->thread.join();
    if (!s.failed && s.audio_rendition >= 0)
        s.deliver(s.audio_rendition, nullptr);
    if (!s.failed && s.cellular_rendition >= 0)
        s.deliver(s.cellular_rendition, nullptr);
    for (const int r : s.passed)
        if (r >= 0 && !s.failed)
            s.deliver(r, nullptr);
    // Every codec's threads end here, not with the object.
    for (auto& w : s.rungs) {
        w->encoder.reset();
        w->scaler.reset();
    }
    s.video_decoder.reset();
    s.audio_decoder.reset();
    s.audio_encoder.reset();
    s.cellular_encoder.reset();
    s.consumer = nullptr;
    // Anything still waiting after a failure is dropped.
    s.pending.clear();
    return s.failed ? LadderResult::Failed : LadderResult::Done;
}

// Returns the read error, or 0 at the end of the input or on a stop.
int Ladder::Impl::read_file()
{
    PacketPtr packet(av_packet_alloc());
    // fail() also sets stop, so the loop below never starts.
    if (!packet)
        fail("out of memory");
    int read_error = 0;
    while (!stop) {
        const int ret = source->read(packet.get());
        if (ret < 0) {
            // The end of the input, and a read cut short by a stop, are not errors.
            if (ret != AVERROR_EOF && !stop)
                read_error = ret;
            break;
        }
        // Pacing follows video when there is any, else the audio.
        const int clock_index = video_index >= 0 ? video_index : audio_index;
        const int64_t ts = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
        // The callback gets the clock stream's time in seconds; false ends the reading like a
        // stop.
        if (options.pace && packet->stream_index == clock_index && ts != AV_NOPTS_VALUE &&
            !options.pace(ts * av_q2d(input->streams[clock_index]->time_base))) {
            stop = true;
            break;
        }
        handle(packet.get());
        av_packet_unref(packet.get());
    }
    return read_error;
}

// Passed streams go out untouched; the ladder's own video and audio are decoded, or copied;
// packets of any other stream are ignored.
void Ladder::Impl::handle(AVPacket* packet)
{
    if (size_t(packet->stream_index) < passed.size() && passed[size_t(packet->stream_index)] >= 0) {
        deliver(passed[size_t(packet->stream_index)], packet);
        return;
    }
    if (packet->stream_index == video_index) {
        // decode_video returns false only when it has failed, which ends the reading.
        if (!decode_video(packet))
            stop = true;
    } else if (packet->stream_index == audio_index) {
        if (audio_copy) {
            const AVStream* st = input->streams[audio_index];
            // Position comes from the audio only without video.
            if (packet->pts != AV_NOPTS_VALUE && video_index < 0)
                position = std::max(0.0, packet->pts * av_q2d(st->time_base) - start);
            deliver(audio_rendition, packet);
            // The copied packet is also decoded, for the cellular audio alone.
            if (cellular_encoder && !decode_audio(packet))
                stop = true;
        } else if (!decode_audio(packet)) {
            stop = true;
        }
    }
}

namespace {

// Wall clock, for the backlog's arrival times and the lag messages.
int64_t wall_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// How often the terminal hears that the encoders are behind, and from how far.
constexpr int64_t behind_said_every_ms = 10000;
// Lag below this is never reported; "caught up" is said below a quarter of it, 500 ms.
constexpr int64_t behind_from_ms = 2000;

} // namespace

// Two threads: the reader pushes packets and publisher events into the backlog, and this thread
// pops them in order, decodes and reports lag. It ends on a stop, a failure, or when the reader
// closes the backlog.
void Ladder::Impl::read_live()
{
    const AVRational none{1, 1};
    LiveBacklog::Limits limits;
    // At least two segments: a moment's slowness (a scene of many bits, a busy machine)
    // passes without a gap; at most that, so the channel stays near its input.
    limits.seconds = std::max(options.live_backlog_seconds, 2 * options.segment_seconds);
    LiveBacklog backlog(video_index, video_index >= 0 ? input->streams[video_index]->time_base : none, audio_index,
                        audio_index >= 0 ? input->streams[audio_index]->time_base : none, limits);
    // The reading: never held up by the encoders, as a live input does not wait.
    std::thread reader([this, &backlog, &limits] {
        for (;;) {
            LiveBacklog::Item item;
            // A new packet for each item, since the backlog keeps the item.
            item.packet.reset(av_packet_alloc());
            if (!item.packet) {
                fail("out of memory");
                break;
            }
            const int ret = source->read(item.packet.get());
            // Checked after the read, so a read cut short by interrupt() ends the thread without
            // pushing anything.
            if (stop)
                break;
            // A failed read means the publisher left: a Left marker goes in, then the reader waits
            // for a new publisher and, when one comes, pushes a Joined item.
            if (ret < 0) {
                item.packet.reset();
                item.kind = LiveBacklog::Kind::Left;
                backlog.push(std::move(item));
                if (!source->wait_for_more())
                    break;
                LiveBacklog::Item joined;
                joined.kind = LiveBacklog::Kind::Joined;
                const int index[2] = {video_index, audio_index};
                for (int slot = 0; slot < 2; ++slot) {
                    const AVCodecParameters* sent = index[slot] >= 0 ? source->sent_parameters(index[slot]) : nullptr;
                    // Copied so the item owns them; a slot whose copy fails stays null, which
                    // reopen_decoder takes as nothing to change.
                    if (sent) {
                        joined.parameters[slot].reset(avcodec_parameters_alloc());
                        if (!joined.parameters[slot] || avcodec_parameters_copy(joined.parameters[slot].get(), sent) < 0)
                            joined.parameters[slot].reset();
                    }
                }
                backlog.push(std::move(joined));
                continue;
            }
            // Whether the source marked a break before this packet, and when the packet arrived.
            item.broke = source->take_break();
            item.arrived_ms = wall_ms();
            // A positive result is reported as that many seconds of input left out.
            if (const double dropped = backlog.push(std::move(item)); dropped > 0)
                std::fprintf(stderr,
                             "Live: the encoders fell %.0f s behind the input; left out %.1f s of it (whole GOPs) to "
                             "catch up\n",
                             limits.seconds, dropped);
        }
        // After this, pop returns false once the backlog is empty.
        backlog.close();
    });

    const int clock_index = video_index >= 0 ? video_index : audio_index;
    int64_t behind_said_ms = 0;
    bool said_behind = false;
    bool break_pending = false;
    LiveBacklog::Item item;
    while (!stop && backlog.pop(&item)) {
        if (item.kind == LiveBacklog::Kind::Left) {
            publisher_left();
            continue;
        }
        if (item.kind == LiveBacklog::Kind::Joined) {
            if (!publisher_joined(item))
                stop = true;
            continue;
        }
        AVPacket* packet = item.packet.get();
        // Any break, on any stream, makes the audio take its time from the input again.
        if (item.broke)
            audio_resync = true;
        // The timeline reads breaks on the clock stream.
        break_pending = break_pending || item.broke;
        const int64_t now = wall_ms();
        if (packet->stream_index == clock_index) {
            const int64_t ts = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
            if (ts != AV_NOPTS_VALUE) {
                source->timeline().passed(ts * av_q2d(input->streams[clock_index]->time_base), item.arrived_ms,
                                          break_pending);
                break_pending = false;
            }
            // Lag is wall time since the packet arrived. Example: a packet that arrived 3.2 s ago
            // is reported, and no more than once every 10 s.
            const int64_t behind = now - item.arrived_ms;
            if (behind >= behind_from_ms && now - behind_said_ms >= behind_said_every_ms) {
                std::fprintf(stderr, "Live: the encoders are %.1f s behind the input\n", behind / 1000.0);
                behind_said_ms = now;
                said_behind = true;
            } else if (said_behind && behind < behind_from_ms / 4) {
                std::fprintf(stderr, "Live: the encoders have caught up with the input\n");
                said_behind = false;
            }
        }
        handle(packet);
    }
    // Ends the reading: a stop, or a failure of the encoders.
    source->interrupt();
    backlog.close();
    reader.join();
}

// What the decoders hold goes on to the encoders, which keep theirs: the next
// publisher's frames follow.
void Ladder::Impl::publisher_left()
{
    if (video_decoder) {
        decode_video(nullptr);
        avcodec_flush_buffers(video_decoder.get());
    }
    if (audio_decoder) {
        decode_audio(nullptr);
        avcodec_flush_buffers(audio_decoder.get());
    }
}

// The audio's time is taken again from the new publisher. When the video decoder cannot be
// reopened, the audio's is not tried.
bool Ladder::Impl::publisher_joined(const LiveBacklog::Item& joined)
{
    audio_resync = true;
    return (!video_decoder || reopen_decoder(video_decoder, video_opened, video_index, joined.parameters[0].get())) &&
           (!audio_decoder || reopen_decoder(audio_decoder, audio_opened, audio_index, joined.parameters[1].get()));
}

namespace {

// Only these fields are compared: codec, size, pixel or sample format, rate, channel count and the
// extradata bytes.
bool same_parameters(const AVCodecParameters* a, const AVCodecParameters* b)
{
    return a->codec_id == b->codec_id && a->width == b->width && a->height == b->height && a->format == b->format &&
           a->sample_rate == b->sample_rate && a->ch_layout.nb_channels == b->ch_layout.nb_channels &&
           a->extradata_size == b->extradata_size &&
           (a->extradata_size == 0 || std::memcmp(a->extradata, b->extradata, size_t(a->extradata_size)) == 0);
}

} // namespace

// A publisher that sends other parameters (another picture size, other parameter sets,
// another sample rate) gets a decoder of its own; the scaler and the resampler take its
// frames to the rungs' format as they come.
bool Ladder::Impl::reopen_decoder(CodecPtr& decoder, ParametersPtr& opened, int index, const AVCodecParameters* sent)
{
    // No sent parameters, or the same as last opened (the input's own at first): the current
    // decoder stays.
    if (!sent || same_parameters(opened ? opened.get() : input->streams[index]->codecpar, sent))
        return true;
    const AVCodec* codec = avcodec_find_decoder(sent->codec_id);
    CodecPtr fresh(codec ? avcodec_alloc_context3(codec) : nullptr);
    if (fresh && index == video_index)
        fresh->thread_count = 0; // one per core
    if (!fresh || avcodec_parameters_to_context(fresh.get(), sent) < 0 || avcodec_open2(fresh.get(), codec, nullptr) < 0) {
        fail(std::string("the publisher's ") + avcodec_get_name(sent->codec_id) + " cannot be decoded");
        return false;
    }
    fresh->pkt_timebase = input->streams[index]->time_base;
    // What was opened is remembered for the next comparison.
    if (!opened)
        opened.reset(avcodec_parameters_alloc());
    if (!opened || avcodec_parameters_copy(opened.get(), sent) < 0) {
        fail("out of memory");
        return false;
    }
    // The old decoder is replaced only once the new one is open.
    decoder = std::move(fresh);
    if (index == audio_index)
        resampler.reset(); // made again for the new decoder's frames
    return true;
}

// False only when memory ran out; undecodable packets and frames are counted as damaged and
// skipped.
bool Ladder::Impl::decode_video(const AVPacket* packet)
{
    AVCodecContext* dec = video_decoder.get();
    // A null packet drains the decoder; AVERROR_EOF from an already drained decoder still lets the
    // loop below run.
    int ret = avcodec_send_packet(dec, packet);
    if (ret < 0 && ret != AVERROR_EOF) {
        if (ret == AVERROR(ENOMEM)) {
            fail("out of memory");
            return false;
        }
        // A packet the decoder cannot take: the frames around it are concealed.
        ++damaged;
        return true;
    }
    FramePtr frame(av_frame_alloc());
    if (!frame) {
        fail("out of memory");
        return false;
    }
    // Every frame the packet yields goes to all rungs before the next packet is read.
    for (;;) {
        ret = avcodec_receive_frame(dec, frame.get());
        if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF)
            return true;
        if (ret < 0) {
            ++damaged;
            return true;
        }
        // Damaged frames are still passed on; they are only counted.
        if (frame->decode_error_flags || (frame->flags & AV_FRAME_FLAG_CORRUPT))
            ++damaged;
        dispatch_video_frame(frame.get());
        av_frame_unref(frame.get());
    }
}

// Gives each frame a timestamp above the last, decides whether it opens a segment step, and hands
// a clone to every rung.
void Ladder::Impl::dispatch_video_frame(AVFrame* frame)
{
    const AVStream* st = input->streams[video_index];
    int64_t pts = frame->best_effort_timestamp;
    // A frame with no timestamp follows the last one by its duration, at least one tick; the first
    // such frame gets 0.
    if (pts == AV_NOPTS_VALUE)
        pts = last_pts == AV_NOPTS_VALUE ? 0 : last_pts + std::max<int64_t>(1, frame->pkt_duration);
    // The encoders need rising timestamps: a frame that goes back is left out.
    if (last_pts != AV_NOPTS_VALUE && pts <= last_pts)
        return;
    last_pts = pts;
    bool boundary = false;
    // The first frame always opens a segment, and the next boundary is one step on.
    if (first_pts == AV_NOPTS_VALUE) {
        first_pts = pts;
        boundary = true;
        next_boundary = 1;
    } else if (av_compare_ts(pts - first_pts, st->time_base, next_boundary, segment) >= 0) {
        boundary = true;
        while (av_compare_ts(pts - first_pts, st->time_base, next_boundary, segment) >= 0)
            ++next_boundary;
    }
    frame->pts = pts;
    // The source's own frame types must not steer the encoders.
    frame->pict_type = boundary ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    ++decoded;
    position = std::max(0.0, pts * av_q2d(st->time_base) - start);
    for (auto& w : rungs) {
        // A new reference to the same picture for each rung, not a copy of its pixels.
        AVFrame* copy = av_frame_clone(frame);
        if (!copy) {
            fail("out of memory");
            return;
        }
        // Blocks while a rung's queue is full, so the slowest rung paces the decoding. False only
        // after the queue closed; the clone is then freed here.
        if (!w->queue.push(copy))
            av_frame_free(&copy);
    }
}

void Ladder::Impl::rung_main(RungWorker& w)
{
    AVFrame* frame = nullptr;
    // Runs until the queue is closed and empty.
    while (w.queue.pop(&frame)) {
        // After a failure, frames are still popped and freed, so the decoder is never left blocked
        // on a full queue.
        if (!failed)
            encode(w, frame);
        av_frame_free(&frame);
    }
    // Flushes the encoder, then marks the rendition's end. Nothing is marked after a failure.
    if (!failed && encode(w, nullptr))
        deliver(w.rendition, nullptr);
}

// Scales when needed, sends the frame (null flushes), and delivers every packet the encoder gives.
// False when anything failed.
bool Ladder::Impl::encode(RungWorker& w, AVFrame* frame)
{
    AVFrame* input_frame = frame;
    // A frame already at the rung's size and format goes to the encoder as it is.
    if (frame && (frame->width != w.rung.width || frame->height != w.rung.height ||
                  frame->format != AV_PIX_FMT_YUV420P)) {
        // Ownership passes to sws_getCachedContext, which keeps the context when nothing changed
        // and else frees it and returns a new one.
        w.scaler.reset(sws_getCachedContext(w.scaler.release(), frame->width, frame->height,
                                            static_cast<AVPixelFormat>(frame->format), w.rung.width, w.rung.height,
                                            AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr, nullptr));
        AVFrame* out = w.scaled.get();
        // Allocated once; later frames reuse it.
        if (!out->data[0]) {
            out->width = w.rung.width;
            out->height = w.rung.height;
            out->format = AV_PIX_FMT_YUV420P;
            if (av_frame_get_buffer(out, 0) < 0) {
                fail("out of memory");
                return false;
            }
        }
        // If anything still holds a reference to the buffer, a fresh one is made rather than
        // overwriting it.
        if (!w.scaler || av_frame_make_writable(out) < 0) {
            fail("cannot scale to " + std::to_string(w.rung.height) + "p");
            return false;
        }
        sws_scale(w.scaler.get(), frame->data, frame->linesize, 0, frame->height, out->data, out->linesize);
        out->pts = frame->pts;
        // The forced key frame mark must survive scaling.
        out->pict_type = frame->pict_type;
        input_frame = out;
    }
    int ret = avcodec_send_frame(w.encoder.get(), input_frame);
    if (ret < 0) {
        fail("the H.264 encoder for " + std::to_string(w.rung.height) + "p failed: " + av_error_text(ret));
        return false;
    }
    for (;;) {
        ret = avcodec_receive_packet(w.encoder.get(), w.packet.get());
        if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF)
            return true;
        if (ret < 0) {
            fail("the H.264 encoder for " + std::to_string(w.rung.height) + "p failed: " + av_error_text(ret));
            return false;
        }
        // The packet is unref'd whether or not it was delivered.
        const bool delivered = deliver(w.rendition, w.packet.get());
        av_packet_unref(w.packet.get());
        if (!delivered)
            return false;
    }
}

// Decodes, converts each frame to the encoder's format into the FIFO, and encodes every whole
// frame gathered. False only on failure.
bool Ladder::Impl::decode_audio(const AVPacket* packet)
{
    // This also ignores a drain request on an already drained decoder.
    if (avcodec_send_packet(audio_decoder.get(), packet) < 0)
        return true; // a damaged audio packet is skipped
    FramePtr frame(av_frame_alloc());
    FramePtr converted(av_frame_alloc());
    if (!frame || !converted) {
        fail("out of memory");
        return false;
    }
    const AVStream* st = input->streams[audio_index];
    AVCodecContext* enc = audio_format();
    while (avcodec_receive_frame(audio_decoder.get(), frame.get()) >= 0) {
        // Built from the first frame's format, and again after reopen_decoder discards it.
        if (!resampler) {
            AVChannelLayout in_layout{};
            // A layout with only a count gets that count's default, which the resampler can use.
            if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
                av_channel_layout_default(&in_layout, frame->ch_layout.nb_channels);
            else
                av_channel_layout_copy(&in_layout, &frame->ch_layout);
            SwrContext* swr = nullptr;
            const int ret = swr_alloc_set_opts2(&swr, &enc->ch_layout, enc->sample_fmt, enc->sample_rate, &in_layout,
                                                static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0,
                                                nullptr);
            av_channel_layout_uninit(&in_layout);
            resampler.reset(swr);
            if (ret < 0 || swr_init(swr) < 0) {
                fail("cannot convert the audio to AAC's sample format");
                return false;
            }
        }
        // Audio's clock starts at the first decoded frame. Example: time base 1/1000, first frame
        // at 1500, 48 kHz gives 72000.
        if (audio_next_pts == AV_NOPTS_VALUE) {
            const int64_t pts = frame->best_effort_timestamp != AV_NOPTS_VALUE ? frame->best_effort_timestamp : 0;
            audio_next_pts = av_rescale_q(pts, st->time_base, enc->time_base);
        }
        // After a break the audio goes on from its own time, never back.
        if (audio_resync && frame->best_effort_timestamp != AV_NOPTS_VALUE) {
            audio_resync = false;
            const int64_t due = av_rescale_q(frame->best_effort_timestamp, st->time_base, enc->time_base) -
                                av_audio_fifo_size(fifo.get());
            audio_next_pts = std::max(audio_next_pts, due);
        }
        if (video_index < 0 && frame->best_effort_timestamp != AV_NOPTS_VALUE)
            position = std::max(0.0, frame->best_effort_timestamp * av_q2d(st->time_base) - start);
        // Room for this frame's samples plus any the resampler still holds.
        converted->nb_samples = swr_get_out_samples(resampler.get(), frame->nb_samples);
        converted->format = enc->sample_fmt;
        converted->sample_rate = enc->sample_rate;
        av_channel_layout_copy(&converted->ch_layout, &enc->ch_layout);
        if (av_frame_get_buffer(converted.get(), 0) < 0) {
            fail("out of memory");
            return false;
        }
        const int n = swr_convert(resampler.get(), converted->data, converted->nb_samples,
                                  const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
        if (n > 0)
            av_audio_fifo_write(fifo.get(), reinterpret_cast<void**>(converted->data), n);
        av_frame_unref(converted.get());
        av_frame_unref(frame.get());
        // Every whole frame gathered is encoded before the next decoded frame.
        if (!drain_audio(false))
            return false;
    }
    return true;
}

// Audio timestamps come from the sample counter alone, so encoded audio runs without gaps except
// where decode_audio moved the counter.
bool Ladder::Impl::drain_audio(bool flush)
{
    AVCodecContext* enc = audio_format();
    // The resampler is emptied by converting with no input, at most one encoder frame's worth.
    if (flush && resampler) {
        // What the resampler still holds.
        FramePtr rest(av_frame_alloc());
        rest->nb_samples = enc->frame_size;
        rest->format = enc->sample_fmt;
        av_channel_layout_copy(&rest->ch_layout, &enc->ch_layout);
        if (av_frame_get_buffer(rest.get(), 0) >= 0) {
            const int n = swr_convert(resampler.get(), rest->data, rest->nb_samples, nullptr, 0);
            if (n > 0)
                av_audio_fifo_write(fifo.get(), reinterpret_cast<void**>(rest->data), n);
        }
    }
    const int size = enc->frame_size;
    // Whole frames only, except when flushing, which also takes a short last frame.
    while (av_audio_fifo_size(fifo.get()) >= size || (flush && av_audio_fifo_size(fifo.get()) > 0)) {
        FramePtr frame(av_frame_alloc());
        frame->nb_samples = std::min(size, av_audio_fifo_size(fifo.get()));
        frame->format = enc->sample_fmt;
        frame->sample_rate = enc->sample_rate;
        av_channel_layout_copy(&frame->ch_layout, &enc->ch_layout);
        if (av_frame_get_buffer(frame.get(), 0) < 0) {
            fail("out of memory");
            return false;
        }
        av_audio_fifo_read(fifo.get(), reinterpret_cast<void**>(frame->data), frame->nb_samples);
        frame->pts = audio_next_pts;
        audio_next_pts += frame->nb_samples;
        if (!encode_audio(frame.get()))
            return false;
    }
    // When flushing, a null frame drains both encoders.
    return !flush || encode_audio(nullptr);
}

// The main encoder runs only when the audio is not copied; the cellular one whenever it exists.
// Both receive the same frame.
bool Ladder::Impl::encode_audio(AVFrame* frame)
{
    if (audio_encoder && !audio_copy && !encode_audio_with(audio_encoder.get(), audio_rendition, frame))
        return false;
    return !cellular_encoder || encode_audio_with(cellular_encoder.get(), cellular_rendition, frame);
}

// Sends one frame (null drains) and delivers each packet to the rendition given. The packet is
// reused and unref'd after each delivery.
bool Ladder::Impl::encode_audio_with(AVCodecContext* enc, int rendition, AVFrame* frame)
{
    if (const int ret = avcodec_send_frame(enc, frame); ret < 0) {
        fail("the AAC encoder failed: " + av_error_text(ret));
        return false;
    }
    PacketPtr packet(av_packet_alloc());
    for (;;) {
        const int ret = avcodec_receive_packet(enc, packet.get());
        if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF)
            return true;
        if (ret < 0) {
            fail("the AAC encoder failed: " + av_error_text(ret));
            return false;
        }
        const bool delivered = deliver(rendition, packet.get());
        av_packet_unref(packet.get());
        if (!delivered)
            return false;
    }
}

} // namespace transcode
