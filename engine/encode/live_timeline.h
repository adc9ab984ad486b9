// A live ladder's readings of the wall clock and its input's breaks, taken as packets
// went on to the decoders, on the input's clock (seconds, as the renditions' timestamps
// read). The job dates each segment from them and opens a segment with a discontinuity
// after a break, the same in every variant. Safe from any thread.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>

namespace transcode {

class LiveTimeline {
public:
    // A packet of the clock stream at `seconds` went on; it had come in at `wall_ms`.
    // The first one, one after a break, and one whose date would be more than a second
    // off the wall clock take a new reading.
    void passed(double seconds, int64_t wall_ms, bool broke);
    // The wall-clock date of a segment that starts at `seconds` (-1: nothing passed yet).
    int64_t date_of(double seconds) const;
    // Breaks at or before `seconds`, since the beginning.
    uint64_t breaks_until(double seconds) const;

private:
    struct Reading {
        double seconds = 0.0;
        int64_t wall_ms = 0;
        bool broke = false;
    };
    mutable std::mutex mutex_;
    std::deque<Reading> readings_; // in time order; the oldest go once no segment needs them
    uint64_t breaks_gone_ = 0;     // breaks among the readings that went
};

} // namespace transcode
