/*
 * Queues a live input's packets and publisher changes between a reading thread that calls push and
 * a decoding thread that blocks in pop, under one mutex with a condition variable. push moves each
 * packet back by shift_, the seconds cut so far. When bytes or the clock span run over, it cuts
 * whole GOPs from the front through drop_gop, or it refuses packets until a key frame. Each cut
 * raises audio_floor_, and late audio timed under it is discarded.
 */
#include "live_backlog.h"

#include <cmath>

namespace transcode {

LiveBacklog::LiveBacklog(int video_index, AVRational video_time_base, int audio_index, AVRational audio_time_base,
                         Limits limits)
    : video_(video_index), audio_(audio_index), video_tb_(video_time_base), audio_tb_(audio_time_base),
      limits_(limits)
{
}

bool LiveBacklog::is_clock(const AVPacket* p) const
{
    // Video is the clock whenever it is present; otherwise audio is.
    return p->stream_index == (video_ >= 0 ? video_ : audio_);
}

bool LiveBacklog::is_clock_key(const AVPacket* p) const
{
    return is_clock(p) && (video_ < 0 || (p->flags & AV_PKT_FLAG_KEY));
}

AVRational LiveBacklog::time_base(const AVPacket* p) const
{
    return p->stream_index == video_ ? video_tb_ : audio_tb_;
}

double LiveBacklog::seconds(const AVPacket* p) const
{
    const int64_t ts = p->dts != AV_NOPTS_VALUE ? p->dts : p->pts;
    // A packet with neither dts nor pts counts as the newest clock time.
    return ts == AV_NOPTS_VALUE ? newest_ : ts * av_q2d(time_base(p));
}

void LiveBacklog::move_back(AVPacket* p, double by) const
{
    if (by == 0.0)
        return;
    // Seconds become ticks of the packet's own stream: 2.0 s is 180000 ticks at a 1/90000 time
    // base.
    const int64_t ticks = std::llround(by / av_q2d(time_base(p)));
    if (p->pts != AV_NOPTS_VALUE)
        p->pts -= ticks;
    if (p->dts != AV_NOPTS_VALUE)
        p->dts -= ticks;
}

double LiveBacklog::span() const
{
    for (const Item& item : items_)
        if (item.kind == Kind::Packet && is_clock(item.packet.get()))
            return newest_ - seconds(item.packet.get());
    return 0.0;
}

double LiveBacklog::drop_gop()
{
    // The oldest run from a clock packet to the next key frame, with no publisher
    // change between them.
    size_t first = items_.size();
    size_t key = items_.size();
    for (size_t i = 0; i < items_.size(); ++i) {
        const Item& item = items_[i];
        // A publisher change restarts the search, so a cut never spans one.
        if (item.kind != Kind::Packet) {
            first = items_.size();
            continue;
        }
        if (!is_clock(item.packet.get()))
            continue;
        // The first clock packet opens the run even when it is itself a key; the run ends at the
        // next clock key.
        if (first == items_.size()) {
            first = i;
        } else if (is_clock_key(item.packet.get())) {
            key = i;
            break;
        }
    }
    if (key == items_.size())
        return 0.0;
    const double from = seconds(items_[first].packet.get());
    const double to = seconds(items_[key].packet.get());
    // E.g. a run from 10.0 s to a key at 12.0 s: gone is 2.0, and the key moves back to 10.0.
    const double gone = to - from;
    std::deque<Item> kept;
    for (size_t i = 0; i < items_.size(); ++i) {
        Item& item = items_[i];
        bool leave_out = false;
        if (item.kind == Kind::Packet) {
            AVPacket* p = item.packet.get();
            if (i < first)
                leave_out = false; // audio ahead of the video: moves back if after the GOP
            else if (i < key)
                leave_out = is_clock(p) || !(p->stream_index == audio_) || seconds(p) < to;
            else if (p->stream_index == audio_ && !is_clock(p))
                leave_out = seconds(p) < to;
            // Packets ahead of the run move back only when they are timed past its end; everything
            // from the run on moves back by gone.
            if (!leave_out && (i >= first || seconds(p) >= to))
                move_back(p, gone);
        }
        if (i == key)
            item.broke = true;
        if (leave_out)
            bytes_ -= size_t(item.packet->size);
        else
            kept.push_back(std::move(item));
    }
    items_.swap(kept);
    newest_ -= gone;
    shift_ += gone;
    // Audio that arrives later but is timed before the cut's start belonged to what went, and push
    // discards it.
    audio_floor_ = from;
    return gone;
}

double LiveBacklog::push(Item item)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_)
        return 0.0;
    double dropped = 0.0;
    if (item.kind == Kind::Packet) {
        AVPacket* p = item.packet.get();
        move_back(p, shift_);
        const bool audio = p->stream_index == audio_ && !is_clock(p);
        if (audio && seconds(p) < audio_floor_)
            return 0.0;
        if (refusing_) {
            if (!is_clock_key(p) || bytes_ > limits_.bytes / 2)
                return 0.0;
            // Goes on from where the packets were left out.
            const double gone = seconds(p) - refused_from_;
            refusing_ = false;
            shift_ += gone;
            move_back(p, gone);
            audio_floor_ = refused_from_;
            item.broke = true;
            dropped = gone;
        } else if (bytes_ + size_t(p->size) > limits_.bytes && is_clock(p)) {
            while (bytes_ + size_t(p->size) > limits_.bytes) {
                const double gone = drop_gop();
                if (gone == 0.0)
                    break;
                dropped += gone;
                // p is not queued yet, so it is moved by each cut like the packets after the cut.
                move_back(p, gone);
            }
            if (bytes_ + size_t(p->size) > limits_.bytes) {
                refusing_ = true;
                refused_from_ = seconds(p);
                return dropped;
            }
        }
        if (is_clock(p))
            newest_ = std::max(newest_, seconds(p));
        bytes_ += size_t(p->size);
        items_.push_back(std::move(item));
        if (is_clock(items_.back().packet.get()) && span() > limits_.seconds)
            while (span() > limits_.seconds / 2) {
                const double gone = drop_gop();
                if (gone == 0.0)
                    break;
                dropped += gone;
            }
    } else {
        items_.push_back(std::move(item));
    }
    ready_.notify_one();
    return dropped;
}

void LiveBacklog::close()
{
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    ready_.notify_all();
}

bool LiveBacklog::pop(Item* item)
{
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [&] { return !items_.empty() || closed_; });
    if (items_.empty())
        return false;
    *item = std::move(items_.front());
    items_.pop_front();
    if (item->kind == Kind::Packet)
        bytes_ -= size_t(item->packet->size);
    return true;
}

double LiveBacklog::waiting() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return span();
}

} // namespace transcode
