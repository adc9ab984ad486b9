#include "live_timeline.h"

#include <cmath>
#include <cstdlib>

namespace transcode {

namespace {
// Segments are dated and listed within a few minutes of their packets going on: older
// readings are of no more use.
constexpr size_t kReadingsKept = 4096;
constexpr int64_t kDriftMs = 1000;
} // namespace

void LiveTimeline::passed(double seconds, int64_t wall_ms, bool broke)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!readings_.empty() && !broke) {
        const Reading& last = readings_.back();
        const int64_t date = last.wall_ms + std::llround((seconds - last.seconds) * 1000);
        if (std::llabs(date - wall_ms) <= kDriftMs)
            return;
    }
    readings_.push_back({seconds, wall_ms, broke});
    if (readings_.size() > kReadingsKept) {
        breaks_gone_ += readings_.front().broke;
        readings_.pop_front();
    }
}

int64_t LiveTimeline::date_of(double seconds) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (readings_.empty())
        return -1;
    // The latest reading at or before the segment's start (the first one for a segment
    // that begins before any).
    const Reading* r = &readings_.front();
    for (const Reading& each : readings_)
        if (each.seconds <= seconds + 1e-6)
            r = &each;
    return r->wall_ms + std::llround((seconds - r->seconds) * 1000);
}

uint64_t LiveTimeline::breaks_until(double seconds) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    uint64_t n = breaks_gone_;
    for (const Reading& each : readings_)
        n += each.broke && each.seconds <= seconds + 1e-6;
    return n;
}

} // namespace transcode
