// Second stage of a job: where segments end, and how long each one is. A policy
// reads only the clock fields of the packets it is shown; it opens no file.
//
// For each packet the job asks wants_cut(); when it says yes and the segment in
// hand holds something, the job reads timing() for the segment that ends, cuts,
// and calls start_segment() with the packet that opens the next; then add() with
// every packet that goes into the segment in hand. Several renditions cut at the
// same timestamps by asking one policy, fed from the reference stream.
#pragma once

#include <cstdint>
#include <memory>

#include "packet_source.h"

// Listed duration of a segment whose clock has advanced by `difference` seconds.
uint32_t running_duration(double difference);

// How long a segment is, as each kind of playlist lists it.
struct SegmentTiming {
    uint32_t whole_seconds = 1; // the classic running duration
    double seconds = 0.0;       // measured exactly (key-frame rule only)
    bool starts_on_key = true;  // its first video packet was a key frame
};

// A cut the video has made, whose audio side waits: audio is read before the video it
// goes with, so audio read after the video's key frame may still belong before it. The
// segment that ends takes the audio timed before the cut; the first at or past it (or
// untimed) makes the cut.
struct PendingCut {
    bool pending = false;
    double at = 0.0;      // input time of the cut, seconds
    SegmentTiming timing; // of the segment that ends

    void set(double seconds, const SegmentTiming& ending)
    {
        pending = true;
        at = seconds;
        timing = ending;
    }
    // A packet timed `seconds` (NaN: untimed) goes after the cut.
    bool reached(double seconds) const { return !(seconds < at - 1e-6); }
};

class CutPolicy {
public:
    virtual ~CutPolicy() = default;
    // True when the segment in hand ends before `p`. `segment` is its number, for messages.
    virtual bool wants_cut(const SourcePacket& p, uint32_t segment) = 0;
    // The segment in hand, as far as it has gone (at a cut: up to the packet that ends it).
    virtual SegmentTiming timing() const = 0;
    // The segment in hand, when the input has ended.
    virtual SegmentTiming final_timing() const = 0;
    // `p` opens a new segment.
    virtual void start_segment(const SourcePacket& p) = 0;
    // `p` goes into the segment in hand.
    virtual void add(const SourcePacket& p) = 0;
    // The target duration the playlist keeps while it lives; 0 when the playlist's
    // target follows its segments.
    virtual uint32_t fixed_target() const { return 0; }
};

// The classic rule: the clock starts at 0.0 and a segment ends once it has moved on by
// the target since the segment began, at any packet; durations are whole seconds.
std::unique_ptr<CutPolicy> make_clock_cut_policy(uint32_t segment_duration);

// Standards mode: the clock starts at the input's first timestamp, a segment ends
// only at a key frame (at any clock packet without video) once the target is reached,
// and durations are exact.
std::unique_ptr<CutPolicy> make_key_frame_cut_policy(uint32_t segment_duration, bool has_video,
                                                     AVRational clock_time_base);

// A live input in standards mode: cut as make_key_frame_cut_policy, with a target that
// the first GOP decides. A publisher whose key frames come further apart than the
// segment duration gets segments of whole GOPs (and a warning), the target rounded up
// to match; a segment that reaches that target plus one first GOP without a key frame
// is cut at its next video frame, so that a publisher that stops sending key frames
// never makes a segment longer than that.
std::unique_ptr<CutPolicy> make_live_cut_policy(uint32_t segment_duration, bool has_video, AVRational clock_time_base);
