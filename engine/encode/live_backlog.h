// Packets of a live input on their way from the thread that reads it to the decoders.
// A live input does not wait: reading never blocks here. When the decoders fall behind
// by more than `seconds` of the input (or `bytes`), whole GOPs are left out from the
// oldest on, down to half of that, and every later timestamp moves back by what was
// left out, so that the encoders see the input go on without a gap; the key frame that
// then comes first is marked as a break. Where no whole GOP can go (one GOP longer than
// the limit) and the bytes run over, new packets are left out until the next key frame.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

#include "av_handles.h"

namespace transcode {

class LiveBacklog {
public:
    struct Limits {
        double seconds = 10.0;
        size_t bytes = size_t(128) << 20;
    };
    enum class Kind {
        Packet,
        Left,   // the publisher left: what the decoders hold goes on
        Joined, // another publisher came
    };
    struct Item {
        Kind kind = Kind::Packet;
        PacketPtr packet;
        bool broke = false;     // follows a break
        int64_t arrived_ms = 0; // wall clock when it was read
        // Joined: the new publisher's video and audio parameters (null: as before).
        CodecParametersPtr parameters[2];
    };

    // Streams by index (-1: none) and time base. The video's key frames are where GOPs
    // begin; without video, any audio packet is.
    LiveBacklog(int video_index, AVRational video_time_base, int audio_index, AVRational audio_time_base,
                Limits limits);

    // Seconds of the input left out to make room for it (0: none).
    double push(Item item);
    // No more pushes; what waits can still be popped.
    void close();
    // Waits for the oldest item; false once closed and empty.
    bool pop(Item* item);
    // Seconds of the input waiting.
    double waiting() const;

private:
    bool is_clock(const AVPacket* p) const;
    bool is_clock_key(const AVPacket* p) const;
    AVRational time_base(const AVPacket* p) const;
    double seconds(const AVPacket* p) const;
    void move_back(AVPacket* p, double by) const;
    double span() const; // with the lock held
    double drop_gop();   // with the lock held; 0 when none can go

    const int video_;
    const int audio_;
    const AVRational video_tb_;
    const AVRational audio_tb_;
    const Limits limits_;
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Item> items_;
    size_t bytes_ = 0;
    bool closed_ = false;
    double newest_ = 0.0;      // clock time of the latest packet pushed
    double shift_ = 0.0;       // seconds every new packet moves back
    double audio_floor_ = -1e300; // audio timed before this belonged to what was left out
    bool refusing_ = false;    // leaving out new packets until a key frame
    double refused_from_ = 0.0;
};

} // namespace transcode
