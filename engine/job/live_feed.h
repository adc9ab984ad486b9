// A live job's packets: the publisher's packets from the live input, their timestamps
// mended, and the wait for the next publisher when one leaves.
#pragma once

#include <functional>

#include "live_input.h"
#include "timestamp_mender.h"

class LiveFeed {
public:
    // `channel` holds the channel's streams (LiveInput::open).
    LiveFeed(LiveInput& input, const AVFormatContext* channel, int video_index, int audio_index);

    // The next packet kept, mended; AVERROR_EOF once the publisher left.
    int read(AVPacket* pkt);
    // True when the packet just read opens a segment with a discontinuity.
    bool take_break();
    // Waits for the next publisher (see LiveInput::reconnect); its packets go on from
    // the latest end so far.
    bool wait_for_publisher(const std::function<void()>& idle);

private:
    LiveInput& input_;
    TimestampMender mender_;
    int video_index_;
    bool break_ = false;
};
