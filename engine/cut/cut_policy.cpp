#include "cut_policy.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <string>

// Whole seconds, halves rounded up; 0 is listed as 1. A clock that stepped back, or
// one far beyond 32 bits, is held to 1 or the 32-bit maximum instead of wrapping.
uint32_t running_duration(double difference)
{
    const double rounded = std::trunc(difference + 0.5);
    if (!(rounded >= 1.0))
        return 1;
    if (rounded >= 4294967295.0)
        return UINT32_MAX;
    return static_cast<uint32_t>(rounded);
}

namespace {

// What both rules keep: the clock at the packet in hand and where the segment began.
class ClockedPolicy : public CutPolicy {
public:
    explicit ClockedPolicy(uint32_t segment_duration) : segment_duration_(segment_duration) {}

    SegmentTiming timing() const override
    {
        return SegmentTiming{running_, segment_time_ - begin_, starts_on_key_};
    }
    SegmentTiming final_timing() const override
    {
        return SegmentTiming{running_, std::fmax(segment_end_ - begin_, 0.0), starts_on_key_};
    }
    void start_segment(const SourcePacket& p) override
    {
        begin_ = segment_time_;
        start_ts_ = p.clock_ts;
        running_ = running_duration(0.0);
        segment_end_ = p.clock_end;
        video_seen_ = false;
        starts_on_key_ = true;
        long_warned_ = false;
    }
    void add(const SourcePacket& p) override
    {
        if (p.drives_clock)
            segment_end_ = std::fmax(segment_end_, p.clock_end);
        if (p.kind == MediaKind::Video && !video_seen_) {
            video_seen_ = true;
            starts_on_key_ = p.key;
        }
    }

protected:
    // Reads the clock from `p`; the time since the segment began.
    double advance(const SourcePacket& p)
    {
        segment_time_ = p.drives_clock ? p.clock : begin_;
        return segment_time_ - begin_;
    }

    const uint32_t segment_duration_;
    double segment_time_ = 0.0; // clock at the packet in hand
    double begin_ = 0.0;        // clock at which the segment in hand began
    int64_t start_ts_ = 0;      // clock timestamp at which the segment in hand began
    double segment_end_ = 0.0;  // end of its latest clock packet
    uint32_t running_ = running_duration(0.0);
    bool video_seen_ = false;
    bool starts_on_key_ = true;
    bool long_warned_ = false;
};

class ClockCutPolicy final : public ClockedPolicy {
public:
    using ClockedPolicy::ClockedPolicy;

    bool wants_cut(const SourcePacket& p, uint32_t) override
    {
        const double difference = advance(p);
        // Only the clock measures a segment: an audio packet after the last video
        // packet must not shorten the listed duration.
        if (p.drives_clock)
            running_ = running_duration(difference);
        return difference >= double(int32_t(segment_duration_));
    }
};

class KeyFrameCutPolicy final : public ClockedPolicy {
public:
    KeyFrameCutPolicy(uint32_t segment_duration, bool has_video, AVRational clock_time_base, bool live = false)
        : ClockedPolicy(segment_duration), has_video_(has_video), clock_time_base_(clock_time_base), live_(live)
    {
    }

    bool wants_cut(const SourcePacket& p, uint32_t segment) override
    {
        // The clock counts from the input's first timestamp.
        if (!started_ && p.origin.started) {
            started_ = true;
            begin_ = p.origin.seconds;
            start_ts_ = p.origin.ts;
            segment_end_ = p.origin.end;
        }
        const double difference = advance(p);
        // A break in the input opens a segment of its own, at the next key frame.
        broken_ = broken_ || p.discontinuity;
        // Only a key frame can open a segment that plays on its own. Whole clock
        // ticks are compared: seconds in floating point can miss a cut by a hair.
        bool cut = p.drives_clock && (!has_video_ || p.key) &&
                   (broken_ || av_compare_ts(p.clock_ts - start_ts_, clock_time_base_, segment_duration_,
                                             AVRational{1, 1}) >= 0);
        if (live_ && has_video_ && p.drives_clock) {
            if (p.key)
                learn_gop(p);
            if (!cut && gop_ > 0.0 && difference >= target_ + gop_) {
                std::fprintf(stderr,
                             "Warning: segment %u reached %.1f s without a key frame (the %u s target and one GOP): "
                             "cut at a frame that is not one\n",
                             segment, difference, target_);
                cut = true;
            }
        }
        // Live, the first GOP's own warning says it better.
        const bool expected_long = live_ && has_video_ && gop_ == 0.0 && first_key_ts_ != AV_NOPTS_VALUE;
        const double expected = live_ && target_ > 0 ? target_ : segment_duration_;
        if (p.drives_clock && !cut && !long_warned_ && !expected_long && difference > 1.5 * expected) {
            long_warned_ = true;
            std::fprintf(stderr,
                         "Warning: segment %u runs past %.1f s, 1.5 times the %u s target: no key frame to cut at\n",
                         segment, difference, unsigned(expected));
        }
        return cut;
    }
    void start_segment(const SourcePacket& p) override
    {
        ClockedPolicy::start_segment(p);
        broken_ = false;
    }
    uint32_t fixed_target() const override { return target_; }

private:
    // The first two key frames give the GOP, and with it the length of a segment and the target.
    void learn_gop(const SourcePacket& p)
    {
        if (gop_ > 0.0)
            return;
        if (first_key_ts_ == AV_NOPTS_VALUE || p.discontinuity) {
            first_key_ts_ = p.clock_ts;
            return;
        }
        const double gop = double(p.clock_ts - first_key_ts_) * av_q2d(clock_time_base_);
        if (!(gop > 0.0))
            return;
        gop_ = gop;
        const double gops = std::fmax(1.0, std::ceil(segment_duration_ / gop_ - 1e-6));
        const double length = gops * gop_;
        target_ = std::max(segment_duration_, uint32_t(std::fmin(std::floor(length + 0.5), 86400.0)));
        if (target_ > segment_duration_)
            std::fprintf(stderr,
                         "Warning: the publisher sends a key frame every %.2f s, which does not fit the %u s segment "
                         "duration: segments of %s, target duration %u s\n",
                         gop_, segment_duration_, gops == 1.0 ? "one GOP" : format_gops(gops).c_str(), target_);
    }
    static std::string format_gops(double gops)
    {
        char text[32];
        std::snprintf(text, sizeof text, "%.0f GOPs", gops);
        return text;
    }

    bool broken_ = false;
    const bool has_video_;
    const AVRational clock_time_base_;
    bool started_ = false;
    const bool live_;
    int64_t first_key_ts_ = AV_NOPTS_VALUE;
    double gop_ = 0.0;     // seconds from the first key frame to the next (live)
    uint32_t target_ = 0;  // decided from it (live)
};

} // namespace

std::unique_ptr<CutPolicy> make_clock_cut_policy(uint32_t segment_duration)
{
    return std::make_unique<ClockCutPolicy>(segment_duration);
}

std::unique_ptr<CutPolicy> make_key_frame_cut_policy(uint32_t segment_duration, bool has_video,
                                                     AVRational clock_time_base)
{
    return std::make_unique<KeyFrameCutPolicy>(segment_duration, has_video, clock_time_base);
}

std::unique_ptr<CutPolicy> make_live_cut_policy(uint32_t segment_duration, bool has_video, AVRational clock_time_base)
{
    return std::make_unique<KeyFrameCutPolicy>(segment_duration, has_video, clock_time_base, true);
}
