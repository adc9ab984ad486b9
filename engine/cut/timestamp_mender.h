// Timestamps of a live input made sound before anything is cut. Encoders restart,
// drop out, wrap their 33-bit clocks and send audio a little out of step; muxers and
// players take none of that. Per carried stream (slot 0 video, 1 audio):
//   - DTS strictly increasing, PTS never below DTS;
//   - wraps of the input's clock (2^33 ticks in MPEG-TS) unwrapped;
//   - a step back or a leap ahead of more than a second goes on from where the stream
//     was, and the next video key frame (any audio packet without video) is marked as
//     a break, to open a segment with a discontinuity;
//   - a new connection (new_connection) waits for a video key frame, drops what comes
//     before it, and moves every stream by the same amount, so that audio and video
//     stay together as the publisher sent them.
// A pure stage: it knows packets only by their timestamps.
#pragma once

#include <cstdint>

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/rational.h>
}

class TimestampMender {
public:
    struct Stamp {
        int64_t pts = AV_NOPTS_VALUE;
        int64_t dts = AV_NOPTS_VALUE;
        int64_t duration = 0;
        bool key = false;
    };
    struct Verdict {
        bool keep = false;
        bool discontinuity = false; // a segment with a discontinuity starts here
    };

    // `time_base` of each slot; a slot without a stream is never fed. `wrap`: the
    // period of the input's clock in that time base (0: it does not wrap).
    TimestampMender(bool has_video, bool has_audio, const AVRational time_base[2], const int64_t wrap[2]);

    // The publisher changed: the next video key frame (the next packet without
    // video) starts a new run of every stream, right after the latest end so far.
    void new_connection();
    // Mends `stamp` of a packet of `slot` in place.
    Verdict mend(int slot, Stamp& stamp);

    // Packets dropped so far (before a key frame, overlapping, without timestamps).
    uint64_t dropped() const { return dropped_; }
    // Breaks mended so far, and wraps unwrapped.
    uint64_t breaks() const { return breaks_; }
    uint64_t wraps() const { return wraps_; }

private:
    struct Stream {
        bool present = false;
        AVRational time_base{1, 1};
        int64_t wrap = 0;
        int64_t second = 1;     // one second in the time base
        bool seen = false;      // a packet was kept
        int64_t unwrap = 0;     // added to input timestamps for wraps
        bool in_seen = false;   // last_in holds a timestamp
        int64_t last_in = 0;    // last input DTS, unwrapped
        int64_t shift = 0;      // input → output
        int64_t last_dts = 0;   // output
        int64_t end = 0;        // output DTS + duration of the last kept packet
        int64_t frame = 0;      // last known packet length
        bool joining = false;   // takes the run's shift with its next packet
        bool settling = false;  // the run just began: packets before its start are dropped
    };

    int64_t latest_end_us() const;
    int64_t unwrapped(Stream& s, int64_t ts);

    Stream streams_[2];
    bool has_video_;
    bool first_ = true;          // nothing kept yet
    bool awaiting_start_ = true; // a run begins at the next key frame
    bool break_pending_ = false; // mark the next video key frame
    // The run in hand: its shift in microseconds, where it started, and the slot whose
    // break opened it (-1: a connection), for a second stream breaking soon after.
    int64_t run_shift_us_ = 0;
    int64_t run_start_us_ = 0;
    int run_opened_by_ = -1;
    bool run_adopted_[2] = {false, false};
    uint64_t dropped_ = 0;
    uint64_t breaks_ = 0;
    uint64_t wraps_ = 0;
};
