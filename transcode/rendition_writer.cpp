/*
 * Muxes one rendition's encoded packets into a chain of MPEG-TS files through a single format
 * context kept across files. start builds that context and its streams from the stored codec
 * parameters, opens the first file and writes the header. write rescales and interleaves packets.
 * At each cut, end_segment flushes and closes the file, then begin_segment opens the next one.
 * finish writes the trailer and frees the context, and failed calls leave their reason in
 * failure_.
 */
#include "rendition_writer.h"

extern "C" {
#include <libavutil/opt.h>
}

#include "segment_file.h"
#include "text.h"

RenditionTsWriter::RenditionTsWriter(const AVCodecParameters* video, AVRational video_time_base,
                                     const AVCodecParameters* audio, AVRational audio_time_base)
    : video_(video), audio_(audio), video_time_base_(video_time_base), audio_time_base_(audio_time_base)
{
}

RenditionTsWriter::~RenditionTsWriter()
{
    // If finish never ran, the open file is closed and the context freed without writing a
    // trailer.
    if (ctx_) {
        close_segment_file(ctx_);
        avformat_free_context(ctx_);
    }
    av_packet_free(&copy_);
}

void RenditionTsWriter::fail(const char* verb, int error)
{
    failure_ = format_text("could not %s '%s': %s", verb, path_.c_str(), av_error_text(error).c_str());
}

bool RenditionTsWriter::start(const std::string& path)
{
    path_ = path;
    // copy_ is allocated once here and reused by every write.
    copy_ = av_packet_alloc();
    if (!copy_ || avformat_alloc_output_context2(&ctx_, nullptr, "mpegts", nullptr) < 0 || !ctx_) {
        failure_ = "out of memory";
        return false;
    }
    auto add = [&](const AVCodecParameters* par, AVRational time_base) -> AVStream* {
        AVStream* st = avformat_new_stream(ctx_, nullptr);
        if (!st || avcodec_parameters_copy(st->codecpar, par) < 0)
            return nullptr;
        // A zero tag lets the MPEG-TS muxer pick its own tag instead of one carried over from the
        // encoder's parameters.
        st->codecpar->codec_tag = 0;
        st->time_base = time_base;
        return st;
    };
    // Short-circuiting means audio is added first and takes index 0 when present, and a failed
    // audio stream stops video from being added.
    if ((audio_ && !(audio_stream_ = add(audio_, audio_time_base_))) ||
        (video_ && !(video_stream_ = add(video_, video_time_base_)))) {
        failure_ = "could not set up the MPEG-TS streams";
        return false;
    }
    if (const int ret = open_segment_file(ctx_, path); ret < 0) {
        fail("create", ret);
        return false;
    }
    // As the engine's writer: 0.7 s of mux delay, fewer and fuller audio PES packets.
    ctx_->max_delay = 700000;
    if (const int ret = avformat_write_header(ctx_, nullptr); ret < 0) {
        // This is set only when the I/O layer holds no error, so a muxer rejecting the streams is
        // told apart from a failed file write.
        header_refused_ = !(ctx_->pb && ctx_->pb->error < 0);
        fail("write", ret);
        return false;
    }
    return true;
}

SegmentWriter::Written RenditionTsWriter::write(const SourcePacket& p)
{
    AVStream* out = p.kind == MediaKind::Video ? video_stream_ : p.kind == MediaKind::Audio ? audio_stream_ : nullptr;
    if (!out)
        return Written::Skipped;
    // Referencing into copy_ leaves the caller's packet untouched. Timestamps then move to the
    // muxer's stream time base; for example, pts 3 at 1/30 becomes 9000 at 1/90000.
    if (av_packet_ref(copy_, p.packet) < 0) {
        failure_ = "out of memory";
        return Written::Failed;
    }
    av_packet_rescale_ts(copy_, p.kind == MediaKind::Video ? video_time_base_ : audio_time_base_, out->time_base);
    copy_->stream_index = out->index;
    const int ret = av_interleaved_write_frame(ctx_, copy_);
    av_packet_unref(copy_);
    if (ret < 0) {
        // A write error with no I/O error recorded only drops this packet; an I/O error fails the
        // writer.
        if (ctx_->pb && ctx_->pb->error < 0) {
            fail("write", ctx_->pb->error);
            return Written::Failed;
        }
        return Written::Skipped;
    }
    return Written::Ok;
}

bool RenditionTsWriter::flush()
{
    flush_segment(ctx_);
    // Reports whether the current file has received any bytes yet.
    return segment_file_bytes(ctx_) > 0;
}

bool RenditionTsWriter::end_segment()
{
    flush_segment(ctx_);
    if (const int ret = close_segment_file(ctx_); ret < 0) {
        fail("write", ret);
        return false;
    }
    return true;
}

bool RenditionTsWriter::begin_segment(const std::string& path)
{
    path_ = path;
    if (const int ret = open_segment_file(ctx_, path); ret < 0) {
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

bool RenditionTsWriter::finish()
{
    if (!ctx_)
        return true;
    bool ok = true;
    // The trailer is written only while a file is open, and the first failure's message is the one
    // kept.
    if (ctx_->pb) {
        if (const int ret = av_write_trailer(ctx_); ret < 0) {
            fail("finish", ret);
            ok = false;
        }
        if (const int ret = close_segment_file(ctx_); ret < 0 && ok) {
            fail("write", ret);
            ok = false;
        }
    }
    avformat_free_context(ctx_);
    ctx_ = nullptr;
    return ok;
}
