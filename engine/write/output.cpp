#include <unistd.h>

#include <cstdio>

extern "C" {
#include <libavutil/opt.h>
}

#include "segment_file.h"
#include "text.h"

AVStream* add_copied_stream(AVFormatContext* output_ctx, const AVStream* src)
{
    AVStream* st = avformat_new_stream(output_ctx, nullptr);
    if (!st)
        return nullptr;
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

int open_ts_output(TsOutput& s, const CopiedInput& job, const std::string& file)
{
    s.video_stream = s.audio_stream = nullptr;
    s.header_refused = false;
    const std::string& shown = *job.shown;

    AVFormatContext* ctx = nullptr;
    avformat_alloc_output_context2(&ctx, nullptr, nullptr, shown.c_str());
    if (!ctx)
        return 0;
    s.ctx.reset(ctx);

    if (!(ctx->oformat->flags & AVFMT_NOFILE)) {
        const int ret = open_segment_file(ctx, file, false, job.tap);
        if (ret < 0) {
            *job.failure = segment_failure_text("create", shown, ret);
            std::printf("Could not open '%s'\n", shown.c_str());
            s.ctx.reset();
            return 0;
        }
    }
    note_partial_file(file);
    // A set-up that fails once the file exists leaves neither muxer nor file behind.
    auto abandon_file = [&] {
        s.ctx.reset();
        s.video_stream = s.audio_stream = nullptr;
        ::unlink(file.c_str());
        note_partial_file("");
        return 0;
    };
    if (job.audio_index != -1)
        s.audio_stream = add_copied_stream(ctx, job.input->streams[job.audio_index]);
    if (job.video_index != -1)
        s.video_stream = add_copied_stream(ctx, job.input->streams[job.video_index]);
    if ((job.audio_index != -1 && !s.audio_stream) || (job.video_index != -1 && !s.video_stream)) {
        *job.failure = "could not set up the MPEG-TS streams";
        return abandon_file();
    }

    std::fflush(stdout);
    av_dump_format(ctx, 0, shown.c_str(), 1);

    // 0.7 s of mux delay, as ffmpeg's command line uses: the PCR then runs ahead of
    // the DTS, giving decoders the buffering margin the MPEG-TS timing model expects,
    // and audio frames are grouped into fewer PES packets (about 60 instead of 470 per
    // 10 s of AAC), so segments carry less padding. The library default of 0 puts
    // the PCR on the DTS itself.
    ctx->max_delay = 700000;
    if (job.output_ts_offset) {
        ctx->output_ts_offset = job.output_ts_offset;
        ctx->avoid_negative_ts = AVFMT_AVOID_NEG_TS_DISABLED;
    }

    if (const int ret = avformat_write_header(ctx, nullptr); ret < 0) {
        std::printf("Call avformat_write_header function failed.\n");
        // A header the muxer refuses while the file takes writes is the input's fault.
        s.header_refused = !(ctx->pb && ctx->pb->error < 0);
        if (s.header_refused)
            *job.failure = "the input's streams cannot be written as MPEG-TS: " + av_error_text(ret);
        else
            *job.failure = segment_failure_text("write", shown, ctx->pb->error);
        return abandon_file();
    }
    return 1;
}

int close_ts_output(TsOutput& s, const CopiedInput& job)
{
    AVFormatContext* ctx = s.ctx.get();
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
            *job.failure = segment_failure_text("finish", *job.shown, s.last_error);
            result = 0;
        }
        if (const int ret = close_segment_file(ctx); ret < 0) {
            if (result)
                *job.failure = segment_failure_text("write", *job.shown, ret);
            result = 0;
        }
    }
    s.ctx.reset();
    s.video_stream = s.audio_stream = nullptr;
    return result;
}
