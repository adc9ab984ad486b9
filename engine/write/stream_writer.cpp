/*
 * Writes a rendition encoded elsewhere as MPEG-TS segment files through one mpegts muxer that runs
 * across files. start() opens the first file and writes the header; write() takes each packet;
 * each cut runs flush(), end_segment() and begin_segment(); finish() writes the trailer. Packets
 * are referenced into copy_ rather than consumed, so one packet can also go to other writers.
 * failure_ holds "could not VERB '<path>': reason" for the file named by path_.
 */
#include "stream_writer.h"

#include <unistd.h>

extern "C" {
#include <libavutil/opt.h>
}

#include "segment_file.h"
#include "text.h"

StreamTsWriter::StreamTsWriter(WriterStreams streams, std::optional<int64_t> ts_offset)
    : streams_(streams), ts_offset_(ts_offset)
{
}

void StreamTsWriter::fail(const char* verb, int error)
{
    failure_ = format_text("could not %s '%s': %s", verb, path_.c_str(), av_error_text(error).c_str());
}

bool StreamTsWriter::start(const std::string& path)
{
    path_ = path;
    AVFormatContext* ctx = nullptr;
    avformat_alloc_output_context2(&ctx, nullptr, "mpegts", nullptr);
    copy_.reset(av_packet_alloc());
    if (!ctx || !copy_) {
        // ctx_ does not own the context yet, so it is freed here when only the packet allocation
        // failed.
        avformat_free_context(ctx);
        failure_ = "out of memory";
        return false;
    }
    ctx_.reset(ctx);
    if ((streams_.audio && !(audio_ = add_stream_from(ctx, streams_.audio, streams_.audio_time_base))) ||
        (streams_.video && !(video_ = add_stream_from(ctx, streams_.video, streams_.video_time_base)))) {
        failure_ = "could not set up the MPEG-TS streams";
        return false;
    }
    ctx->max_delay = 700000; // as the main variant's muxer
    // Without an offset the muxer's defaults apply; with one, negative-timestamp shifting is
    // turned off so timestamps stay on the job's timeline.
    if (ts_offset_) {
        ctx->output_ts_offset = *ts_offset_;
        ctx->avoid_negative_ts = AVFMT_AVOID_NEG_TS_DISABLED;
    }
    if (const int ret = open_segment_file(ctx, path); ret < 0) {
        fail("create", ret);
        return false;
    }
    AVDictionary* options = nullptr;
    // A period of 3600 seconds leaves the PAT and SDT to the start of each file, where
    // resend_headers puts them.
    if (sparse_tables_) {
        av_dict_set(&options, "pat_period", "3600", 0);
        av_dict_set(&options, "sdt_period", "3600", 0);
    }
    const int header = avformat_write_header(ctx, &options);
    av_dict_free(&options);
    if (const int ret = header; ret < 0) {
        // The header counts as refused by the streams unless the file itself reported a write
        // error.
        header_refused_ = !(ctx->pb && ctx->pb->error < 0);
        fail("write", ret);
        // The half-written file is closed and removed, so a failed start leaves nothing behind.
        close_segment_file(ctx);
        ::unlink(path.c_str());
        return false;
    }
    return true;
}

SegmentWriter::Written StreamTsWriter::write(const SourcePacket& p)
{
    const bool video = p.kind == MediaKind::Video;
    AVStream* const out = video ? video_ : audio_;
    if (!out)
        return Written::Skipped;
    AVPacket* const pkt = copy_.get();
    if (av_packet_ref(pkt, p.packet) < 0) {
        failure_ = "out of memory";
        return Written::Failed;
    }
    av_packet_rescale_ts(pkt, video ? streams_.video_time_base : streams_.audio_time_base, out->time_base);
    pkt->stream_index = out->index;
    AVFormatContext* ctx = ctx_.get();
    const bool key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
    int ret = 0;
    if (video)
        key_frame_audio_.before_video(ctx, key);
    // Audio is first offered to key_frame_audio_; when it takes the packet, it sets ret itself.
    if (video || !key_frame_audio_.write_audio(ctx, pkt, &ret))
        ret = av_interleaved_write_frame(ctx, pkt);
    // Releasing the reference here lets copy_ be reused for the next packet.
    av_packet_unref(pkt);
    if (video && ret >= 0)
        key_frame_audio_.after_video(ctx, key);
    if (ret < 0) {
        // Only an I/O error on the file ends the job; a packet the muxer refuses is just skipped.
        if (ctx->pb && ctx->pb->error < 0) {
            fail("write", ctx->pb->error);
            return Written::Failed;
        }
        return Written::Skipped;
    }
    return Written::Ok;
}

bool StreamTsWriter::flush()
{
    return flush_segment(ctx_.get()) >= 0 && segment_file_bytes(ctx_.get()) > 0;
}

bool StreamTsWriter::end_segment()
{
    // The flush result is ignored: close_segment_file reports the first write or close error.
    flush_segment(ctx_.get());
    if (const int ret = close_segment_file(ctx_.get()); ret < 0) {
        fail("write", ret);
        return false;
    }
    return true;
}

bool StreamTsWriter::begin_segment(const std::string& path)
{
    path_ = path;
    if (const int ret = open_segment_file(ctx_.get(), path); ret < 0) {
        fail("create", ret);
        return false;
    }
    // Every file starts with its own PAT and PMT; the muxer clears the flag once used.
    if (av_opt_set(ctx_->priv_data, "mpegts_flags", "+resend_headers", 0) < 0) {
        failure_ = "could not start the next MPEG-TS file";
        return false;
    }
    return true;
}

bool StreamTsWriter::finish()
{
    AVFormatContext* ctx = ctx_.get();
    if (!ctx || !ctx->pb)
        return true;
    int ret = av_write_trailer(ctx);
    // The file is closed even after a failed trailer, and the trailer's error then takes
    // precedence.
    const int closed = close_segment_file(ctx);
    if (ret >= 0)
        ret = closed;
    if (ret < 0)
        fail("finish", ret);
    return ret >= 0;
}
