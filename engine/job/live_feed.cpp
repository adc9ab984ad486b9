#include "live_feed.h"

namespace {

TimestampMender make_mender(const LiveInput& input, const AVFormatContext* channel, int video, int audio)
{
    AVRational time_base[2] = {{1, 1}, {1, 1}};
    int64_t wrap[2] = {0, 0};
    const int index[2] = {video, audio};
    for (int slot = 0; slot < 2; ++slot)
        if (index[slot] >= 0) {
            time_base[slot] = channel->streams[index[slot]]->time_base;
            wrap[slot] = input.wrap(index[slot]);
        }
    return TimestampMender(video >= 0, audio >= 0, time_base, wrap);
}

} // namespace

LiveFeed::LiveFeed(LiveInput& input, const AVFormatContext* channel, int video_index, int audio_index)
    : input_(input), mender_(make_mender(input, channel, video_index, audio_index)), video_index_(video_index)
{
}

int LiveFeed::read(AVPacket* pkt)
{
    for (;;) {
        if (const int ret = input_.read(pkt); ret < 0)
            return ret;
        TimestampMender::Stamp stamp;
        stamp.pts = pkt->pts;
        stamp.dts = pkt->dts;
        stamp.duration = pkt->duration;
        stamp.key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
        const TimestampMender::Verdict verdict = mender_.mend(pkt->stream_index == video_index_ ? 0 : 1, stamp);
        if (!verdict.keep) {
            av_packet_unref(pkt);
            continue;
        }
        pkt->pts = stamp.pts;
        pkt->dts = stamp.dts;
        break_ = verdict.discontinuity;
        return 0;
    }
}

bool LiveFeed::take_break()
{
    const bool was = break_;
    break_ = false;
    return was;
}

bool LiveFeed::wait_for_publisher(const std::function<void()>& idle)
{
    if (!input_.reconnect(idle))
        return false;
    mender_.new_connection();
    return true;
}
