#include <cstdio>
#include <cstring>

#include "segmenter.h"
#include "text.h"

static BsfContextPtr open_h264_filter(const AVStream* video)
{
    const AVBitStreamFilter* filter = av_bsf_get_by_name("h264_mp4toannexb");
    AVBSFContext* raw = nullptr;
    if (!filter || av_bsf_alloc(filter, &raw) < 0)
        return nullptr;
    BsfContextPtr bsf(raw);
    if (avcodec_parameters_copy(bsf->par_in, video->codecpar) < 0)
        return nullptr;
    bsf->time_base_in = video->time_base;
    if (av_bsf_init(bsf.get()) < 0)
        return nullptr;
    return bsf;
}

int probe_input(const char* filename, InputContextPtr& input_ctx)
{
    SegmenterState& s = segmenter_state;

    // Local files only: a crafted input (a playlist, a concat list, a URL for a
    // name) must not make the library open network addresses.
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    AVFormatContext* ctx = nullptr;
    s.last_error = avformat_open_input(&ctx, filename, nullptr, &options);
    av_dict_free(&options);
    if (s.last_error != 0) {
        s.error_text = av_error_text(s.last_error);
        std::printf("%s", s.error_text.c_str());
        std::printf("\n");
        std::printf("Call avformat_open_input function failed!\n");
        return -1;
    }
    input_ctx.reset(ctx);

    if (avformat_find_stream_info(ctx, nullptr) < 0) {
        std::printf("Call av_find_stream_info function failed!\n");
        return -1;
    }
    std::fflush(stdout);
    av_dump_format(ctx, -1, filename, 0);

    // The last video and the last audio stream are the ones carried. Cover art is a
    // single still picture the library reports as video: it would leave the segment
    // clock standing, so it is not taken for the video.
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
        const AVStream* st = ctx->streams[i];
        const AVMediaType type = st->codecpar->codec_type;
        if (type == AVMEDIA_TYPE_VIDEO && !(st->disposition & AV_DISPOSITION_ATTACHED_PIC))
            s.video_index = static_cast<int>(i);
        else if (type == AVMEDIA_TYPE_AUDIO)
            s.audio_index = static_cast<int>(i);
    }
    if (s.video_index == -1 && s.audio_index == -1) {
        std::printf("have no audio and video\n");
        return -1;
    }

    // MP4, MOV and FLV carry length-prefixed H.264; MPEG-TS needs start codes.
    const char* name = ctx->iformat->name;
    if (!std::strstr(name, "flv") && !std::strstr(name, "mp4") && !std::strstr(name, "mov"))
        return 0;
    if (s.video_index != -1 && ctx->streams[s.video_index]->codecpar->codec_id == AV_CODEC_ID_H264)
        s.h264_filter = open_h264_filter(ctx->streams[s.video_index]);
    return 0;
}

int close_input()
{
    segmenter_state.input_ctx.reset();
    segmenter_state.h264_filter.reset();
    return 1;
}
