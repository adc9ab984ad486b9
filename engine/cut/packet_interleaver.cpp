/*
 * Orders a live input's video and audio packets by time. push turns each packet's timestamp into a
 * microsecond key and queues it in its slot. pop releases the front packet with the smaller key
 * while both queues hold packets. When only one queue holds packets, its front is released only
 * when it is due. bytes_ is kept in step by push and take.
 */
#include "packet_interleaver.h"

#include <algorithm>
#include <utility>

PacketInterleaver::PacketInterleaver(bool has_video, bool has_audio, const AVRational time_base[2], Limits limits)
    : present_{has_video, has_audio}, time_base_{time_base[0], time_base[1]}, limits_(limits)
{
}

bool PacketInterleaver::push(int slot, AVPacket* pkt, bool flag)
{
    const int64_t ts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
    int64_t key = ts == AV_NOPTS_VALUE ? 0 : av_rescale_q(ts, time_base_[slot], AVRational{1, 1000000});
    std::deque<Held>& q = queues_[slot];
    if (ts == AV_NOPTS_VALUE)
        key = q.empty() ? (slot == 0 ? video_latest_ : 0) : q.back().key;
    if (slot == 0) {
        // Video keys never go back: for keys 0, 80000 and then a B-frame at 40000, the B-frame is
        // keyed 80000.
        video_latest_ = video_seen_ ? std::max(video_latest_, key) : key;
        video_seen_ = true;
        key = video_latest_;
    } else if (!q.empty()) {
        key = std::max(key, q.back().key); // audio is handed on as it came
    }
    Held h;
    h.packet.reset(av_packet_alloc());
    // The packet's reference is released on failure, so `pkt` is left blank either way.
    if (!h.packet) {
        av_packet_unref(pkt);
        return false;
    }
    av_packet_move_ref(h.packet.get(), pkt);
    h.key = key;
    h.flag = flag;
    bytes_ += size_t(h.packet->size);
    q.push_back(std::move(h));
    return true;
}

void PacketInterleaver::take(int slot, AVPacket* pkt, bool* flag)
{
    Held& h = queues_[slot].front();
    bytes_ -= size_t(h.packet->size);
    *flag = h.flag;
    av_packet_move_ref(pkt, h.packet.get());
    queues_[slot].pop_front();
}

bool PacketInterleaver::pop(AVPacket* pkt, bool* flag, bool flush)
{
    const bool has[2] = {!queues_[0].empty(), !queues_[1].empty()};
    if (has[0] && has[1]) {
        // On equal keys the comparison is false, so video (slot 0) goes first.
        take(queues_[1].front().key < queues_[0].front().key ? 1 : 0, pkt, flag);
        return true;
    }
    for (int slot = 0; slot < 2; ++slot) {
        if (!has[slot])
            continue;
        const std::deque<Held>& q = queues_[slot];
        // The other stream is absent, or silent for longer than a hold; or the hold is full.
        if (flush || !present_[1 - slot] || q.back().key - q.front().key >= limits_.hold_us ||
            q.size() >= limits_.packets || bytes_ >= limits_.bytes) {
            take(slot, pkt, flag);
            return true;
        }
    }
    return false;
}
