// Bit rates of a run of segments, as multivariant playlists state them (BANDWIDTH and
// AVERAGE-BANDWIDTH): the one meter for media and I-frame playlists and every variant.
#pragma once

#include <cmath>
#include <cstdint>

class BitRateMeter {
public:
    // A segment shorter than `short_seconds` counts for the peak only when no other
    // does: the last one, as a rule, whose headers alone would make it look like a burst.
    explicit BitRateMeter(double short_seconds = 0) : short_seconds_(short_seconds) {}

    // A segment (or a byte range) of `bytes` lasting `seconds`.
    void add(uint64_t bytes, double seconds)
    {
        if (seconds > 0) {
            double& into = seconds >= short_seconds_ ? peak_ : short_peak_;
            into = std::fmax(into, double(bytes) * 8 / seconds);
        }
        bytes_ += bytes;
        seconds_ += seconds;
    }
    // The highest of bits over duration, rounded up; 0 before any segment.
    uint64_t peak() const { return static_cast<uint64_t>(std::ceil(peak_ > 0 ? peak_ : short_peak_)); }
    // All bits over the whole duration, rounded up; 0 before any segment.
    uint64_t average() const
    {
        return seconds_ > 0 ? static_cast<uint64_t>(std::ceil(double(bytes_) * 8 / seconds_)) : 0;
    }

private:
    double short_seconds_;
    double peak_ = 0.0;
    double short_peak_ = 0.0;
    uint64_t bytes_ = 0;
    double seconds_ = 0.0;
};
