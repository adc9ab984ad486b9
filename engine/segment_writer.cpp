/*
 * Writes MPEG-TS segments through the one muxer held in segmenter_state. start opens the output.
 * For each packet, write rescales timestamps and interleaves the packet into the muxer. At each
 * cut, the caller runs flush, then end_segment to close the current file, then begin_segment to
 * open the next. finish closes the output. file_open is false between end_segment and the next
 * successful begin_segment.
 */
#include "segment_writer.h"

#include <cstdio>

extern "C" {
#include <libavutil/opt.h>
}

#include "segment_file.h"
#include "segmenter.h"

namespace {

// The "no value" marker passes through rescaling unchanged.
void rescale_packet(AVPacket* pkt, AVRational from, AVRational to)
{
    // The rounding mode rounds to the nearest value. With 1/1000 in and 1/90000 out, a pts of 40
    // becomes 3600.
    const auto rounding = static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX);
    pkt->pts = av_rescale_q_rnd(pkt->pts, from, to, rounding);
    pkt->dts = av_rescale_q_rnd(pkt->dts, from, to, rounding);
    pkt->duration = av_rescale_q(pkt->duration, from, to);
}

} // namespace

bool MpegTsSegmentWriter::start(const std::string& path)
{
    // Success is counted only when open_output_into returns exactly 1.
    return open_output_into(path) == 1;
}

bool MpegTsSegmentWriter::header_refused() const
{
    return segmenter_state.header_refused;
}

SegmentWriter::Written MpegTsSegmentWriter::write(const SourcePacket& p)
{
    SegmenterState& s = segmenter_state;
    AVFormatContext* const output = s.output_ctx.get();
    const AVStream* out = p.kind == MediaKind::Video ? s.video_stream : s.audio_stream;
    rescale_packet(p.packet, p.stream->time_base, out->time_base);
    p.packet->stream_index = out->index;
    // The muxer takes the packet's data and leaves the packet blank, so the caller must not reuse
    // its contents.
    const int ret = av_interleaved_write_frame(output, p.packet);
    if (ret < 0) {
        std::printf("Warning: Could not write frame of stream\n");
        // A packet the muxer refuses is skipped; a file that takes no more writes ends the job.
        if (output->pb && output->pb->error < 0) {
            note_segment_failure("write", output->pb->error);
            return Written::Failed;
        }
        return Written::Skipped;
    }
    // A positive return from the muxer is passed on as a request to stop.
    if (ret > 0) {
        std::printf("End of stream requested\n");
        return Written::EndRequested;
    }
    return Written::Ok;
}

bool MpegTsSegmentWriter::flush()
{
    AVFormatContext* const output = segmenter_state.output_ctx.get();
    if (flush_segment(output) < 0)
        std::printf("Warning: Could not av_write_trailer of stream\n");
    // A flush error is only printed; the result depends on whether the current file holds any
    // bytes.
    return segment_file_bytes(output) > 0;
}

bool MpegTsSegmentWriter::end_segment()
{
    AVFormatContext* const output = segmenter_state.output_ctx.get();
    // A failed close is recorded as a "write" failure with the muxer's error code.
    if (const int ret = close_segment_file(output); ret < 0) {
        note_segment_failure("write", ret);
        return false;
    }
    return true;
}

bool MpegTsSegmentWriter::begin_segment(const std::string& path)
{
    SegmenterState& s = segmenter_state;
    AVFormatContext* const output = s.output_ctx.get();
    if (const int ret = open_segment_file(output, path); ret < 0) {
        note_segment_failure("create", ret);
        std::printf("Could not open '%s'\n", s.output_filename.c_str());
        return false;
    }
    note_partial_file(path);
    // One muxer runs on across files, so timestamps and continuity counters stay
    // continuous; this makes the next file start with its own PAT and PMT. The
    // muxer clears the flag once used.
    if (av_opt_set(output->priv_data, "mpegts_flags", "+resend_headers", 0) < 0) {
        std::printf("Could not write mpegts header to first output file\n");
        s.failure_text = "could not start the next MPEG-TS file";
        return false;
    }
    return true;
}

bool MpegTsSegmentWriter::finish()
{
    return close_output() == 1;
}

bool MpegTsSegmentWriter::file_open() const
{
    const AVFormatContext* output = segmenter_state.output_ctx.get();
    // pb is null after close_segment_file until the next file is opened.
    return output && output->pb != nullptr;
}
