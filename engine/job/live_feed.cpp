/*
 * Turns a live input into an ordered packet stream for a ladder job. Each packet read is first
 * passed through a TimestampMender, which may drop it or flag a discontinuity, and then pushed
 * into a PacketInterleaver, which hands packets back in order across a video slot and an audio
 * slot. LiveFeed::read keeps reading until the interleaver yields a packet, and after the input
 * ends it drains the interleaver before returning the end code. wait_for_publisher reconnects and
 * clears that end. LiveLadderSource wraps all of this as a transcode::LadderSource.
 */
#include "live_feed.h"

#include <atomic>
#include <optional>

namespace {

// Slot 0 is video and slot 1 is audio; a missing stream (index -1) keeps the placeholder time base
// 1/1 and wrap 0.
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

// Uses the same slot layout as make_mender, with default interleaver limits.
PacketInterleaver make_order(const AVFormatContext* channel, int video, int audio)
{
    AVRational time_base[2] = {{1, 1}, {1, 1}};
    const int index[2] = {video, audio};
    for (int slot = 0; slot < 2; ++slot)
        if (index[slot] >= 0)
            time_base[slot] = channel->streams[index[slot]]->time_base;
    return PacketInterleaver(video >= 0, audio >= 0, time_base, PacketInterleaver::Limits());
}

} // namespace

LiveFeed::LiveFeed(LiveInput& input, const AVFormatContext* channel, int video_index, int audio_index)
    : input_(input), mender_(make_mender(input, channel, video_index, audio_index)),
      order_(make_order(channel, video_index, audio_index)), read_(av_packet_alloc()), video_index_(video_index)
{
}

int LiveFeed::read(AVPacket* out)
{
    // Pops before reading, so queued packets go out first; once ended_ is set, pop is asked to
    // flush, and the end code is returned only when nothing is left.
    for (;;) {
        bool broken = false;
        if (order_.pop(out, &broken, ended_ != 0)) {
            // The break flag stays set until take_break reads it.
            break_ = broken;
            return 0;
        }
        if (ended_)
            return ended_;
        if (!read_)
            return AVERROR(ENOMEM);
        AVPacket* const pkt = read_.get();
        // A failed read is stored as ended_, and the loop goes on to drain what the interleaver
        // still holds.
        if (const int ret = input_.read(pkt); ret < 0) {
            ended_ = ret;
            continue;
        }
        TimestampMender::Stamp stamp;
        stamp.pts = pkt->pts;
        stamp.dts = pkt->dts;
        stamp.duration = pkt->duration;
        stamp.key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
        // Any packet not from the video stream goes to the audio slot.
        const int slot = pkt->stream_index == video_index_ ? 0 : 1;
        const TimestampMender::Verdict verdict = mender_.mend(slot, stamp);
        if (!verdict.keep) {
            // A dropped packet is unreferenced so that read_ can be reused on the next pass.
            av_packet_unref(pkt);
            continue;
        }
        pkt->pts = stamp.pts;
        pkt->dts = stamp.dts;
        if (!order_.push(slot, pkt, verdict.discontinuity))
            return AVERROR(ENOMEM);
    }
}

bool LiveFeed::take_break()
{
    // Reports a break only once: it returns the flag and then clears it.
    const bool was = break_;
    break_ = false;
    return was;
}

bool LiveFeed::wait_for_publisher(const std::function<void()>& idle)
{
    // If reconnecting fails, ended_ stays set, so read keeps returning the end.
    if (!input_.reconnect(idle))
        return false;
    ended_ = 0;
    mender_.new_connection();
    return true;
}

namespace {

class LiveLadderSource : public transcode::LadderSource {
public:
    LiveLadderSource(LiveSettings settings, std::function<bool()> stop_requested)
        : settings_(std::move(settings)), stop_requested_(std::move(stop_requested))
    {
        settings_.decoded = true;
    }

    int open(std::string* failure) override
    {
        // The interrupt check combines the flag set by interrupt() with the caller's stop request.
        input_ = std::make_unique<LiveInput>(settings_, [this] { return interrupted_ || stop_requested_(); });
        if (input_->open(channel_, &video_, &audio_, failure) != 0)
            return AVERROR(EIO);
        // feed_ exists only after a successful open, and read, take_break and wait_for_more rely
        // on it.
        feed_.emplace(*input_, channel_.get(), video_, audio_);
        return 0;
    }
    AVFormatContext* streams() override { return channel_.get(); }
    int read(AVPacket* packet) override { return feed_->read(packet); }
    bool live() const override { return true; }
    bool take_break() override { return feed_->take_break(); }
    bool wait_for_more() override { return feed_->wait_for_publisher([] {}); }
    const AVCodecParameters* sent_parameters(int index) override { return input_->sent_parameters(index); }
    void interrupt() override { interrupted_ = true; }

private:
    LiveSettings settings_;
    std::function<bool()> stop_requested_;
    std::atomic<bool> interrupted_{false};
    std::unique_ptr<LiveInput> input_;
    InputContextPtr channel_;
    int video_ = -1;
    int audio_ = -1;
    std::optional<LiveFeed> feed_;
};

} // namespace

std::unique_ptr<transcode::LadderSource> live_ladder_source(LiveSettings settings, std::function<bool()> stop_requested)
{
    return std::make_unique<LiveLadderSource>(std::move(settings), std::move(stop_requested));
}
