#include <unistd.h>

#include <cstdio>

extern "C" {
#include <libavutil/opt.h>
}

#include "segment_file.h"
#include "segmenter.h"
#include "text.h"

AVStream* add_output_stream(AVFormatContext* output_ctx, int kind)
{
    const SegmenterState& s = segmenter_state;
    AVStream* st = avformat_new_stream(output_ctx, nullptr);
    if (!st)
        return nullptr;
    const AVStream* src = s.input_ctx->streams[kind == OUTPUT_STREAM_VIDEO ? s.video_index : s.audio_index];
    st->id = static_cast<int>(output_ctx->nb_streams) - 1;
    st->time_base = src->time_base;
    if (avcodec_parameters_copy(st->codecpar, src->codecpar) < 0) {
        std::printf("Failed to copy context from input to output stream codec context\n");
        return nullptr;
    }
    st->codecpar->codec_tag = 0;
    // Packets are copied, so there is no encoder whose global-header flag would matter.
    return st;
}

int open_output()
{
    return open_output_into(segmenter_state.output_filename);
}

int open_output_into(const std::string& file)
{
    SegmenterState& s = segmenter_state;
    s.video_stream = s.audio_stream = nullptr;
    s.header_refused = false;

    AVFormatContext* ctx = nullptr;
    avformat_alloc_output_context2(&ctx, nullptr, nullptr, s.output_filename.c_str());
    if (!ctx)
        return 0;
    s.output_ctx.reset(ctx);

    if (!(ctx->oformat->flags & AVFMT_NOFILE)) {
        const int ret = open_segment_file(ctx, file);
        if (ret < 0) {
            note_segment_failure("create", ret);
            std::printf("Could not open '%s'\n", s.output_filename.c_str());
            s.output_ctx.reset();
            return 0;
        }
    }
    note_partial_file(file);
    // A set-up that fails once the file exists leaves neither muxer nor file behind.
    auto abandon_file = [&] {
        s.output_ctx.reset();
        s.video_stream = s.audio_stream = nullptr;
        ::unlink(file.c_str());
        note_partial_file("");
        return 0;
    };
    if (s.audio_index != -1)
        s.audio_stream = add_output_stream(ctx, OUTPUT_STREAM_AUDIO);
    if (s.video_index != -1)
        s.video_stream = add_output_stream(ctx, OUTPUT_STREAM_VIDEO);
    if ((s.audio_index != -1 && !s.audio_stream) || (s.video_index != -1 && !s.video_stream)) {
        s.failure_text = "could not set up the MPEG-TS streams";
        return abandon_file();
    }

    std::fflush(stdout);
    av_dump_format(ctx, 0, s.output_filename.c_str(), 1);

    // 0.7 s of mux delay, as ffmpeg's command line uses: the PCR then runs ahead of
    // the DTS, giving decoders the buffering margin the MPEG-TS timing model expects,
    // and audio frames are grouped into fewer PES packets (about 60 instead of 470 per
    // 10 s of AAC), so segments carry less padding. The library default of 0 puts
    // the PCR on the DTS itself.
    ctx->max_delay = 700000;
    if (s.output_ts_offset) {
        ctx->output_ts_offset = s.output_ts_offset;
        ctx->avoid_negative_ts = AVFMT_AVOID_NEG_TS_DISABLED;
    }

    if (const int ret = avformat_write_header(ctx, nullptr); ret < 0) {
        std::printf("Call avformat_write_header function failed.\n");
        // A header the muxer refuses while the file takes writes is the input's fault.
        s.header_refused = !(ctx->pb && ctx->pb->error < 0);
        if (s.header_refused)
            s.failure_text = "the input's streams cannot be written as MPEG-TS: " + av_error_text(ret);
        else
            note_segment_failure("write", ctx->pb->error);
        return abandon_file();
    }
    return 1;
}

int close_output()
{
    SegmenterState& s = segmenter_state;
    AVFormatContext* ctx = s.output_ctx.get();
    if (!ctx)
        return 1;
    int result = 1;
    // No trailer when the last segment file could not be opened: there is nowhere to write it.
    if (ctx->pb) {
        s.last_error = av_write_trailer(ctx);
        if (s.last_error < 0) {
            s.error_text = av_error_text(s.last_error);
            std::printf("%s", s.error_text.c_str());
            std::printf("\n");
            std::printf("Call av_write_trailer function failed\n");
            note_segment_failure("finish", s.last_error);
            result = 0;
        }
        if (const int ret = close_segment_file(ctx); ret < 0) {
            if (result)
                note_segment_failure("write", ret);
            result = 0;
        }
    }
    s.output_ctx.reset();
    s.video_stream = s.audio_stream = nullptr;
    return result;
}
