// A live job's packets: the publisher's packets from the live input, their timestamps
// mended, and the wait for the next publisher when one leaves.
#pragma once

#include <functional>
#include <memory>

#include "ladder_source.h"
#include "live_input.h"
#include "packet_interleaver.h"
#include "timestamp_mender.h"

class LiveFeed {
public:
    // `channel` holds the channel's streams (LiveInput::open).
    LiveFeed(LiveInput& input, const AVFormatContext* channel, int video_index, int audio_index);

    // The next packet kept, mended, audio and video in time order; AVERROR_EOF once the
    // publisher left and every packet it sent was read.
    int read(AVPacket* pkt);
    // True when the packet just read opens a segment with a discontinuity.
    bool take_break();
    // Waits for the next publisher (see LiveInput::reconnect); its packets go on from
    // the latest end so far.
    bool wait_for_publisher(const std::function<void()>& idle);

private:
    LiveInput& input_;
    TimestampMender mender_;
    PacketInterleaver order_;
    PacketPtr read_;
    int video_index_;
    int ended_ = 0; // the publisher's end: what its last read gave
    bool break_ = false;
};

// A ladder fed from a live input: its publishers' packets through a LiveFeed, their
// streams decoded whatever codec they carry. `stop_requested` ends a wait or a read.
std::unique_ptr<transcode::LadderSource> live_ladder_source(LiveSettings settings,
                                                            std::function<bool()> stop_requested);
