// A live input's packets put in the order in which the cut should see them. Publishers
// mux audio in bursts, some of it well ahead of the video it goes with and some behind:
// read as it comes, the audio that belongs after a key frame lands in the segment
// before it, and a segment's audio starts a fraction of a second off its video. Here
// video and audio are held in two queues and handed on by time: video by the latest
// presentation time so far (a key frame opens at its own, and the frames after it in
// decoding order never go back before it), audio by its own; at a tie video goes first,
// so that a cut at a key frame takes the audio from that instant on.
//
// A stream that falls silent holds the other one back at most `hold_us`, and the whole
// hold is bounded in packets and bytes, so that no publisher can make it grow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

#include "av_handles.h"

class PacketInterleaver {
public:
    struct Limits {
        int64_t hold_us = 1'000'000;
        size_t packets = 512;
        size_t bytes = size_t(32) << 20;
    };

    // Slot 0 video, 1 audio, each with its packets' time base; a slot without a stream is never fed.
    PacketInterleaver(bool has_video, bool has_audio, const AVRational time_base[2], Limits limits);

    // Takes over the reference of `pkt` (left blank), with the flag that goes with it.
    // False when out of memory (the packet is dropped).
    bool push(int slot, AVPacket* pkt, bool flag);
    // Moves the next packet due into `pkt`, with its flag; with `flush` every packet held
    // is due. False when none is.
    bool pop(AVPacket* pkt, bool* flag, bool flush);
    size_t held() const { return queues_[0].size() + queues_[1].size(); }

private:
    struct Held {
        PacketPtr packet;
        int64_t key = 0; // microseconds
        bool flag = false;
    };
    void take(int slot, AVPacket* pkt, bool* flag);

    bool present_[2];
    AVRational time_base_[2];
    Limits limits_;
    std::deque<Held> queues_[2];
    size_t bytes_ = 0;
    bool video_seen_ = false;
    int64_t video_latest_ = 0; // latest video presentation time so far
};
