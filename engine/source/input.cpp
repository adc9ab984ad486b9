#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include "input.h"
#include "packet_source.h"
#include "text.h"

namespace {

BsfContextPtr open_h264_filter(const AVStream* video)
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

// Codecs the MPEG-TS muxer gives a stream type (or a registration descriptor) that
// readers recognise. Anything else it writes as "private data", which no player decodes.
bool carried_by_mpegts(AVCodecID id)
{
    switch (id) {
    case AV_CODEC_ID_MPEG1VIDEO:
    case AV_CODEC_ID_MPEG2VIDEO:
    case AV_CODEC_ID_MPEG4:
    case AV_CODEC_ID_H264:
    case AV_CODEC_ID_HEVC:
    case AV_CODEC_ID_CAVS:
    case AV_CODEC_ID_DIRAC:
    case AV_CODEC_ID_VC1:
    case AV_CODEC_ID_MP2:
    case AV_CODEC_ID_MP3:
    case AV_CODEC_ID_AAC:
    case AV_CODEC_ID_AAC_LATM:
    case AV_CODEC_ID_AC3:
    case AV_CODEC_ID_EAC3:
    case AV_CODEC_ID_DTS:
    case AV_CODEC_ID_TRUEHD:
    case AV_CODEC_ID_OPUS:
        return true;
    default:
        return false;
    }
}

// What most HLS players decode.
bool common_hls_codec(AVCodecID id)
{
    switch (id) {
    case AV_CODEC_ID_H264:
    case AV_CODEC_ID_HEVC:
    case AV_CODEC_ID_AAC:
    case AV_CODEC_ID_MP3:
    case AV_CODEC_ID_AC3:
    case AV_CODEC_ID_EAC3:
        return true;
    default:
        return false;
    }
}

// Codecs the mp4 muxer writes with a sample entry of their own.
bool carried_by_mp4(AVCodecID id)
{
    const AVOutputFormat* mp4 = av_guess_format("mp4", nullptr, nullptr);
    return mp4 && avformat_query_codec(mp4, id, FF_COMPLIANCE_NORMAL) == 1;
}

// Leaves out a chosen stream that the segment format could carry only as private data.
void drop_uncarriable(const AVFormatContext* ctx, int* index, const char* kind, bool fmp4)
{
    if (*index < 0)
        return;
    const AVCodecID id = ctx->streams[*index]->codecpar->codec_id;
    if (fmp4 ? carried_by_mp4(id) : carried_by_mpegts(id))
        return;
    std::fprintf(stderr, "Leaving out %s stream %d: %s cannot carry codec %s so that players decode it%s\n", kind,
                 *index, fmp4 ? "MP4" : "MPEG-TS", avcodec_get_name(id),
                 !fmp4 && carried_by_mp4(id) ? " (fragmented MP4 can: --standard --segment-format fmp4)" : "");
    *index = -1;
}

void warn_uncommon(const AVFormatContext* ctx, int index, const char* kind)
{
    if (index < 0)
        return;
    const AVCodecID id = ctx->streams[index]->codecpar->codec_id;
    if (!common_hls_codec(id))
        std::fprintf(stderr, "Warning: %s codec %s is not played by most HLS players (H.264/HEVC video, "
                             "AAC/MP3/AC-3/E-AC-3 audio are)\n",
                     kind, avcodec_get_name(id));
}

// How long the input says the carried streams last, from its start, in seconds; 0
// when it does not say. Streams that are not carried (a chapter or data track) do not
// count, and a length estimated from the bit rate is a guess.
double stated_length(const AVFormatContext* ctx, std::initializer_list<int> carried)
{
    if (ctx->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE)
        return 0.0;
    const double start = ctx->start_time != AV_NOPTS_VALUE ? ctx->start_time / double(AV_TIME_BASE) : 0.0;
    double end = 0.0;
    bool known = true;
    for (const int index : carried) {
        if (index < 0)
            continue;
        const AVStream* st = ctx->streams[index];
        if (st->duration == AV_NOPTS_VALUE || st->duration <= 0) {
            known = false;
            continue;
        }
        const int64_t first = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
        end = std::fmax(end, (first + st->duration) * av_q2d(st->time_base) - start);
    }
    if (known && end > 0)
        return end;
    return ctx->duration > 0 ? ctx->duration / double(AV_TIME_BASE) : 0.0;
}

int interrupt_on_stop(void*)
{
    return segmenter_stop_requested() ? 1 : 0;
}

// The input is read in 256 KiB calls instead of the library's 32 KiB: a copy job reads
// the whole file once, and each read call costs about as much as copying 60 KiB here.
constexpr int kReadBufferSize = 256 * 1024;

// Opens `filename` for reading as the library would for the demuxer (its protocols,
// whitelist, interrupt callback and errors), with the larger buffer. The context is one
// the library closes itself: its opaque is the library's own URL context.
int open_read_buffered(AVIOContext** pb, const char* filename, const AVIOInterruptCB* interrupt)
{
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    AVIOContext* opened = nullptr;
    int ret = avio_open2(&opened, filename, AVIO_FLAG_READ, interrupt, &options);
    av_dict_free(&options);
    if (ret < 0)
        return ret;
    // A pipe or a protocol reading packets of its own size keeps the library's buffer.
    if (!(opened->seekable & AVIO_SEEKABLE_NORMAL) || opened->direct || opened->max_packet_size) {
        *pb = opened;
        return 0;
    }
    auto* buffer = static_cast<unsigned char*>(av_malloc(kReadBufferSize));
    AVIOContext* buffered = buffer ? avio_alloc_context(buffer, kReadBufferSize, 0, opened->opaque,
                                                        opened->read_packet, nullptr, opened->seek)
                                   : nullptr;
    if (!buffered || (opened->protocol_whitelist && !(buffered->protocol_whitelist = av_strdup(opened->protocol_whitelist))) ||
        (opened->protocol_blacklist && !(buffered->protocol_blacklist = av_strdup(opened->protocol_blacklist)))) {
        if (buffered) {
            av_freep(&buffered->buffer);
            avio_context_free(&buffered);
        } else {
            av_free(buffer);
        }
        avio_closep(&opened);
        return AVERROR(ENOMEM);
    }
    buffered->av_class = opened->av_class;
    buffered->seekable = opened->seekable;
    buffered->read_pause = opened->read_pause;
    buffered->read_seek = opened->read_seek;
    // Every fill reads a whole buffer from its start.
    buffered->max_packet_size = kReadBufferSize;
    // The URL context now belongs to the new context alone.
    opened->opaque = nullptr;
    av_freep(&opened->buffer);
    av_opt_free(opened);
    avio_context_free(&opened);
    *pb = buffered;
    return 0;
}

} // namespace

int probe_source(const char* filename, const InputOptions& wanted, InputContextPtr& input_ctx, ProbedInput& s)
{

    // Local files only: a crafted input (a playlist, a concat list, a URL for a
    // name) must not make the library open network addresses.
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    AVFormatContext* ctx = avformat_alloc_context();
    if (ctx) {
        // A stop request ends a read that waits on a slow source (a pipe).
        ctx->interrupt_callback.callback = interrupt_on_stop;
        // Formats that open their files themselves (image sequences, found by the name
        // alone) are left to the library, as it would do.
        AVProbeData by_name{filename, nullptr, 0, nullptr};
        int score = AVPROBE_SCORE_RETRY;
        AVIOContext* pb = nullptr;
        s.last_error = av_probe_input_format2(&by_name, 0, &score)
                           ? 0
                           : open_read_buffered(&pb, filename, &ctx->interrupt_callback);
        if (s.last_error < 0) {
            avformat_free_context(ctx);
            ctx = nullptr;
        } else {
            ctx->pb = pb;
            s.last_error = avformat_open_input(&ctx, filename, nullptr, &options);
            if (s.last_error < 0)
                avio_closep(&pb);
            else if (pb)
                // A context shaped as the library's own: closing the input closes it.
                ctx->flags &= ~AVFMT_FLAG_CUSTOM_IO;
        }
    } else {
        s.last_error = AVERROR(ENOMEM);
    }
    av_dict_free(&options);
    if (s.last_error != 0) {
        s.error_text = av_error_text(s.last_error);
        s.failure = "cannot open the input: " + s.error_text;
        std::printf("%s", s.error_text.c_str());
        std::printf("\n");
        std::printf("Call avformat_open_input function failed!\n");
        return -1;
    }
    input_ctx.reset(ctx);

    if (avformat_find_stream_info(ctx, nullptr) < 0) {
        s.failure = "cannot read the input's stream information";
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
    const bool had_stream = s.video_index != -1 || s.audio_index != -1;
    const bool fmp4 = wanted.fmp4;
    drop_uncarriable(ctx, &s.video_index, "video", fmp4);
    drop_uncarriable(ctx, &s.audio_index, "audio", fmp4);
    if (s.video_index == -1 && s.audio_index == -1) {
        s.failure = had_stream ? "no stream MPEG-TS can carry for players" : "no audio and no video stream";
        std::printf("have no audio and video\n");
        return -1;
    }
    s.duration = stated_length(ctx, {s.video_index, s.audio_index});
    if (wanted.standard) {
        warn_uncommon(ctx, s.video_index, "video");
        warn_uncommon(ctx, s.audio_index, "audio");
        const AVCodecID video = s.video_index >= 0 ? ctx->streams[s.video_index]->codecpar->codec_id : AV_CODEC_ID_NONE;
        // AV1 never gets here in MPEG-TS: this library's MPEG-TS muxer cannot carry it.
        if (!fmp4 && video == AV_CODEC_ID_HEVC)
            std::fprintf(stderr, "Warning: HEVC video in MPEG-TS: Apple's authoring rules want HEVC and AV1 in "
                                 "fragmented MP4 (--segment-format fmp4); some TVs take HEVC in MPEG-TS\n");
    }

    // MP4, MOV and FLV carry length-prefixed H.264; MPEG-TS needs start codes (MP4
    // takes either).
    const char* name = ctx->iformat->name;
    if (fmp4)
        return 0;
    if (!std::strstr(name, "flv") && !std::strstr(name, "mp4") && !std::strstr(name, "mov"))
        return 0;
    if (s.video_index != -1 && ctx->streams[s.video_index]->codecpar->codec_id == AV_CODEC_ID_H264)
        s.h264_filter = open_h264_filter(ctx->streams[s.video_index]);
    return 0;
}
