#include "segment_writer.h"

#include <utility>

#include <cstdio>

extern "C" {
#include <libavutil/opt.h>
}

#include "key_frame_audio.h"
#include "segment_file.h"
#include "text.h"

namespace {

// The "no value" marker passes through rescaling unchanged.
void rescale_packet(AVPacket* pkt, AVRational from, AVRational to)
{
    const auto rounding = static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX);
    pkt->pts = av_rescale_q_rnd(pkt->pts, from, to, rounding);
    pkt->dts = av_rescale_q_rnd(pkt->dts, from, to, rounding);
    pkt->duration = av_rescale_q(pkt->duration, from, to);
}

// Writes `pkt`, on the time base `from`, into `out` of `output`; what the muxer says of it.
// `trick`: audio placed behind each video key frame (MPEG-TS with I-frame playlists).
SegmentWriter::Written write_packet(AVFormatContext* output, const AVStream* out, AVPacket* pkt, AVRational from,
                                    const CopiedInput& job, KeyFrameAudio* trick = nullptr)
{
    rescale_packet(pkt, from, out->time_base);
    pkt->stream_index = out->index;
    const bool video = out->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
    const bool key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
    int ret = 0;
    if (trick && video)
        trick->before_video(output, key);
    if (!(trick && !video && trick->write_audio(output, pkt, &ret)))
        ret = av_interleaved_write_frame(output, pkt);
    if (trick && video && ret >= 0)
        trick->after_video(output, key);
    if (ret < 0) {
        std::printf("Warning: Could not write frame of stream\n");
        // A packet the muxer refuses is skipped; a file that takes no more writes ends the job.
        if (output->pb && output->pb->error < 0) {
            if (job.failure)
                *job.failure = segment_failure_text("write", *job.shown, output->pb->error);
            return SegmentWriter::Written::Failed;
        }
        return SegmentWriter::Written::Skipped;
    }
    if (ret > 0) {
        std::printf("End of stream requested\n");
        return SegmentWriter::Written::EndRequested;
    }
    return SegmentWriter::Written::Ok;
}

// AAC read from ADTS (MPEG-TS) has no AudioSpecificConfig, which an MP4 sample entry
// and every MSE player need: it is built from what the ADTS headers told the probe
// (object type, sampling frequency index, channel configuration). False when the
// stream's rate or channel count has no ADTS code.
bool give_aac_config(AVCodecParameters* par)
{
    if (par->codec_id != AV_CODEC_ID_AAC || par->extradata_size > 0)
        return true;
    static const int rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};
    int rate_index = -1;
    for (int i = 0; i < 13; ++i)
        if (rates[i] == par->sample_rate)
            rate_index = i;
    const int channels = par->ch_layout.nb_channels;
    const int channel_config = channels >= 1 && channels <= 6 ? channels : channels == 8 ? 7 : -1;
    if (rate_index < 0 || channel_config < 0)
        return false;
    const int object_type = par->profile >= 0 ? par->profile + 1 : 2; // AAC LC unless told
    par->extradata = static_cast<uint8_t*>(av_mallocz(2 + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!par->extradata)
        return false;
    par->extradata[0] = uint8_t(object_type << 3 | rate_index >> 1);
    par->extradata[1] = uint8_t((rate_index & 1) << 7 | channel_config << 3);
    par->extradata_size = 2;
    return true;
}

} // namespace

AVStream* add_stream_from(AVFormatContext* ctx, const AVCodecParameters* par, AVRational time_base)
{
    AVStream* st = avformat_new_stream(ctx, nullptr);
    if (!st || avcodec_parameters_copy(st->codecpar, par) < 0)
        return nullptr;
    st->codecpar->codec_tag = 0;
    st->time_base = time_base;
    return st;
}

bool MpegTsSegmentWriter::start(const std::string& path)
{
    return open_ts_output(out_, job_, path) == 1;
}

bool MpegTsSegmentWriter::header_refused() const
{
    return out_.header_refused;
}

SegmentWriter::Written MpegTsSegmentWriter::write(const SourcePacket& p)
{
    return write_packet(out_.ctx.get(), p.kind == MediaKind::Video ? out_.video_stream : out_.audio_stream, p.packet,
                        p.stream->time_base, job_, &key_frame_audio_);
}

bool MpegTsSegmentWriter::flush()
{
    AVFormatContext* const output = out_.ctx.get();
    if (flush_segment(output) < 0)
        std::printf("Warning: Could not av_write_trailer of stream\n");
    return segment_file_bytes(output) > 0;
}

bool MpegTsSegmentWriter::end_segment()
{
    AVFormatContext* const output = out_.ctx.get();
    if (single_file_) {
        avio_flush(output->pb);
        if (output->pb->error < 0) {
            *job_.failure = segment_failure_text("write", *job_.shown, output->pb->error);
            return false;
        }
        return true;
    }
    if (const int ret = close_segment_file(output); ret < 0) {
        *job_.failure = segment_failure_text("write", *job_.shown, ret);
        return false;
    }
    return true;
}

bool MpegTsSegmentWriter::begin_segment(const std::string& path)
{
    AVFormatContext* const output = out_.ctx.get();
    if (!single_file_) {
        if (const int ret = open_segment_file(output, path, false, job_.tap); ret < 0) {
            *job_.failure = segment_failure_text("create", *job_.shown, ret);
            std::printf("Could not open '%s'\n", job_.shown->c_str());
            return false;
        }
        note_partial_file(path);
    }
    // One muxer runs on across files, so timestamps and continuity counters stay
    // continuous; this makes the next file start with its own PAT and PMT. The
    // muxer clears the flag once used.
    if (av_opt_set(output->priv_data, "mpegts_flags", "+resend_headers", 0) < 0) {
        std::printf("Could not write mpegts header to first output file\n");
        *job_.failure = "could not start the next MPEG-TS file";
        return false;
    }
    return true;
}

bool MpegTsSegmentWriter::finish()
{
    return close_ts_output(out_, job_) == 1;
}

bool MpegTsSegmentWriter::file_open() const
{
    const AVFormatContext* output = out_.ctx.get();
    return output && output->pb != nullptr;
}

int64_t MpegTsSegmentWriter::file_bytes()
{
    AVFormatContext* const output = out_.ctx.get();
    return output ? segment_file_bytes(output) : 0;
}

// ------------------------------------------------------------------ fragmented MP4

Fmp4SegmentWriter::Fmp4SegmentWriter(std::string init_path, bool single_file, WriterStreams streams, CopiedInput job)
    : init_path_(std::move(init_path)), single_file_(single_file), streams_(streams), job_(job)
{
}

Fmp4SegmentWriter::~Fmp4SegmentWriter() = default;

bool Fmp4SegmentWriter::fail(const char* verb, int error)
{
    failure_ = format_text("could not %s '%s': %s", verb, path_.c_str(), av_error_text(error).c_str());
    if (!streams_.given() && job_.failure)
        *job_.failure = segment_failure_text(verb, *job_.shown, error);
    return false;
}

bool Fmp4SegmentWriter::refuse(std::string why)
{
    failure_ = why;
    if (!streams_.given() && job_.failure)
        *job_.failure = std::move(why);
    return false;
}

// `shown`: the name the job's messages give the file, "" for none.
bool Fmp4SegmentWriter::open_file(const std::string& path, const std::string& shown, bool clear)
{
    path_ = path;
    if (const int ret = open_segment_file(ctx_.get(), path, clear); ret < 0) {
        if (!streams_.given() && !shown.empty())
            std::printf("Could not open '%s'\n", shown.c_str());
        return fail("create", ret);
    }
    if (!streams_.given())
        note_partial_file(path);
    return true;
}

bool Fmp4SegmentWriter::start(const std::string& path)
{
    const CopiedInput& s = job_;
    AVFormatContext* ctx = nullptr;
    avformat_alloc_output_context2(&ctx, nullptr, "mp4", nullptr);
    copy_.reset(av_packet_alloc());
    if (!ctx || !copy_)
        return refuse("out of memory");
    ctx_.reset(ctx);
    const std::string& first = single_file_ ? path : init_path_;
    // The init segment stays in the clear: EXT-X-MAP comes before the first key.
    if (!open_file(first, first, !single_file_))
        return false;
    if (!single_file_)
        pending_path_ = path;
    // Video is the first track: players that take a fragment's timing from its first
    // track then read it on the video's clock.
    const bool video = streams_.given() ? streams_.video != nullptr : s.video_index != -1;
    const bool audio = streams_.given() ? streams_.audio != nullptr : s.audio_index != -1;
    if (video)
        video_ = streams_.given() ? add_stream_from(ctx, streams_.video, streams_.video_time_base)
                                  : add_copied_stream(ctx, s.input->streams[s.video_index]);
    if (audio)
        audio_ = streams_.given() ? add_stream_from(ctx, streams_.audio, streams_.audio_time_base)
                                  : add_copied_stream(ctx, s.input->streams[s.audio_index]);
    if ((audio && !audio_) || (video && !video_))
        return refuse("could not set up the MP4 streams");
    if (audio_ && !give_aac_config(audio_->codecpar)) {
        header_refused_ = true;
        return refuse("the AAC stream's configuration cannot be written as MP4");
    }
    if (video_ && video_->codecpar->codec_id == AV_CODEC_ID_HEVC)
        video_->codecpar->codec_tag = MKTAG('h', 'v', 'c', '1');
    // A job with renditions puts every stream on the timeline of its MPEG-TS muxers
    // (their offset and their 1.4 s of mux delay), which the WebVTT timestamp map names.
    const int64_t offset = streams_.given() ? timeline_offset_ : s.output_ts_offset;
    const bool ts_timeline = offset != 0;
    if (ts_timeline) {
        ctx->output_ts_offset = offset + 2 * 700000;
        ctx->avoid_negative_ts = AVFMT_AVOID_NEG_TS_DISABLED;
    }
    // Fragments only where the job flushes; the moov waits for the first flush, when
    // every stream's configuration is known; offsets count from each moof, so a
    // fragment reads the same in any file; no index at the end (segments are listed).
    AVDictionary* options = nullptr;
    // Each track gets a moof of its own (video first): a byte range from the video's moof
    // through its key frame then describes only samples of one track, which browser
    // players can cut short for trick play; a moof of both tracks points past the range.
    av_dict_set(&options, "movflags", "+frag_custom+delay_moov+default_base_moof+skip_trailer+separate_moof", 0);
    if (ts_timeline) {
        // The first fragment's decode time is the packet's own, not 0 behind an edit list.
        av_dict_set(&options, "movflags", "+frag_discont", AV_DICT_APPEND);
        av_dict_set(&options, "use_editlist", "0", 0);
    }
    const int ret = avformat_write_header(ctx, &options);
    av_dict_free(&options);
    if (ret < 0) {
        if (!streams_.given())
            std::printf("Call avformat_write_header function failed.\n");
        header_refused_ = !(ctx->pb && ctx->pb->error < 0);
        if (header_refused_)
            return refuse("the input's streams cannot be written as MP4: " + av_error_text(ret));
        return fail("write", ctx->pb->error);
    }
    return true;
}

SegmentWriter::Written Fmp4SegmentWriter::write(const SourcePacket& p)
{
    const bool video = p.kind == MediaKind::Video;
    AVStream* const out = video ? video_ : audio_;
    if (!out)
        return Written::Skipped;
    // Packets of given streams may go to other writers too: this one writes a copy.
    AVPacket* pkt = p.packet;
    if (streams_.given()) {
        if (av_packet_ref(copy_.get(), p.packet) < 0) {
            refuse("out of memory");
            return Written::Failed;
        }
        pkt = copy_.get();
    }
    // MP4 carries raw AAC frames: an ADTS header (7 bytes, 9 with its CRC) goes.
    if (!video && out->codecpar->codec_id == AV_CODEC_ID_AAC && pkt->size > 9 && pkt->data[0] == 0xff &&
        (pkt->data[1] & 0xf6) == 0xf0) {
        const int header = (pkt->data[1] & 1) ? 7 : 9;
        pkt->data += header;
        pkt->size -= header;
    }
    // Every video key frame opens a fragment, so that it is the first sample of a moof
    // and a byte range from that moof decodes alone (I-frame playlists).
    if (video) {
        if (p.key && video_in_fragment_)
            flush();
        video_in_fragment_ = true;
    }
    const AVRational from = !streams_.given() ? p.stream->time_base
                            : video           ? streams_.video_time_base
                                              : streams_.audio_time_base;
    const Written written = write_packet(ctx_.get(), out, pkt, from, streams_.given() ? CopiedInput{} : job_);
    if (written == Written::Failed)
        fail("write", ctx_->pb->error);
    av_packet_unref(copy_.get());
    return written;
}

bool Fmp4SegmentWriter::flush()
{
    AVFormatContext* const ctx = ctx_.get();
    if (!ctx || !ctx->pb)
        return false;
    if (flush_segment(ctx) < 0)
        std::printf("Warning: Could not av_write_trailer of stream\n");
    video_in_fragment_ = false;
    if (!init_written_) {
        // The first flush wrote only the init segment; the fragment follows.
        init_bytes_ = segment_file_bytes(ctx);
        if (init_bytes_ <= 0)
            return false;
        if (!single_file_) {
            if (const int ret = close_segment_file(ctx); ret < 0)
                return fail("write", ret);
            if (!open_file(pending_path_, ""))
                return false;
        }
        init_written_ = true;
        if (av_write_frame(ctx, nullptr) < 0)
            std::printf("Warning: Could not av_write_trailer of stream\n");
    }
    return segment_file_bytes(ctx) > (single_file_ ? init_bytes_ : 0);
}

bool Fmp4SegmentWriter::end_segment()
{
    AVFormatContext* const ctx = ctx_.get();
    if (single_file_) {
        avio_flush(ctx->pb);
        return ctx->pb->error < 0 ? fail("write", ctx->pb->error) : true;
    }
    if (const int ret = close_segment_file(ctx); ret < 0)
        return fail("write", ret);
    return true;
}

bool Fmp4SegmentWriter::begin_segment(const std::string& path)
{
    return single_file_ || open_file(path, job_.shown ? *job_.shown : path);
}

bool Fmp4SegmentWriter::finish()
{
    AVFormatContext* const ctx = ctx_.get();
    if (!ctx)
        return true;
    bool ok = true;
    if (ctx->pb && init_written_) {
        if (const int ret = av_write_trailer(ctx); ret < 0)
            ok = fail("finish", ret);
    }
    if (const int ret = close_segment_file(ctx); ret < 0 && ok)
        ok = fail("write", ret);
    ctx_.reset();
    video_ = audio_ = nullptr;
    return ok;
}

bool Fmp4SegmentWriter::file_open() const
{
    return ctx_ && ctx_->pb != nullptr;
}

int64_t Fmp4SegmentWriter::file_bytes()
{
    return ctx_ ? segment_file_bytes(ctx_.get()) : 0;
}
