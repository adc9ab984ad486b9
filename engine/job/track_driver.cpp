/*
 * Drives a job's tracks in step: each packet goes to a lead track and optionally to one routed
 * track. After each packet, every track lists the segments that all tracks hold whole, and then
 * the top-level listing is written. A failing track or write stops the run, and its reason is kept
 * in failure_.
 */
#include "track_driver.h"

#include <algorithm>

bool TrackDriver::track_failed()
{
    // The last track that says why: a packet for several tracks stops at the first
    // that fails.
    for (const TrackFeed* t : tracks_)
        if (!t->failure().empty())
            failure_ = t->failure();
    // Always false, so that feed() passes a track's failure on once its reason is recorded.
    return false;
}

bool TrackDriver::feed(TrackFeed& track, const SourcePacket& p)
{
    return track.feed(p) || track_failed();
}

TrackFeed* TrackDriver::pull(TrackFeed& lead, const Next& next, const Route& route,
                             const std::function<bool()>& resume)
{
    SourcePacket p;
    for (;;) {
        if (!next(p)) {
            if (!resume())
                return nullptr;
            continue;
        }
        if (!feed(lead, p))
            return &lead;
        if (TrackFeed* other = route(p); other && other != &lead && !feed(*other, p))
            return other;
        if (!list_common(false))
            return &lead;
    }
}

bool TrackDriver::list_common(bool end)
{
    uint32_t common = UINT32_MAX;
    for (TrackFeed* t : tracks_) {
        t->remove_due();
        // For example, tracks finished at 5, 4 and 6 give 4, so each track lists up to segment 4.
        common = std::min(common, t->finished());
    }
    if (common == listed_ && !end)
        return true;
    listed_ = common;
    for (TrackFeed* t : tracks_)
        if (!t->list_until(common, end))
            return failure_ = t->failure(), false;
    return write_top_(&failure_);
}

bool TrackDriver::finish()
{
    for (TrackFeed* t : tracks_)
        if (!t->finish())
            return failure_ = t->failure(), false;
    return list_common(true);
}

void TrackDriver::abandon()
{
    for (TrackFeed* t : tracks_)
        t->abandon();
}
