#include "key_frame_audio.h"

extern "C" {
#include <libavutil/opt.h>
}

void KeyFrameAudio::before_video(AVFormatContext* ctx, bool key)
{
    if (!on_ || !key)
        return;
    if (av_interleaved_write_frame(ctx, nullptr) >= 0)
        av_write_frame(ctx, nullptr);
}

void KeyFrameAudio::after_video(AVFormatContext* ctx, bool key)
{
    if (!on_ || !key)
        return;
    // Video handed after the key frame waits in the queue for audio to interleave with,
    // so the audio frame written directly next lands right behind the key frame.
    if (av_interleaved_write_frame(ctx, nullptr) >= 0)
        pending_ = true;
}

bool KeyFrameAudio::write_audio(AVFormatContext* ctx, AVPacket* pkt, int* ret)
{
    if (!on_ || !pending_)
        return false;
    pending_ = false;
    // A payload size of 0 makes the muxer write out its buffered group and then this
    // frame alone; the size it had is set back at once.
    int64_t saved = 0;
    if (av_opt_get_int(ctx->priv_data, "pes_payload_size", 0, &saved) < 0 ||
        av_opt_set_int(ctx->priv_data, "pes_payload_size", 0, 0) < 0)
        return false;
    *ret = av_write_frame(ctx, pkt);
    av_opt_set_int(ctx->priv_data, "pes_payload_size", saved, 0);
    av_packet_unref(pkt);
    return true;
}
