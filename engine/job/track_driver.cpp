#include "track_driver.h"

#include <algorithm>

bool TrackDriver::track_failed()
{
    // The last track that says why: a packet for several tracks stops at the first
    // that fails.
    for (const TrackFeed* t : tracks_)
        if (!t->failure().empty())
            failure_ = t->failure();
    return false;
}

bool TrackDriver::feed(TrackFeed& track, const SourcePacket& p)
{
    return track.feed(p) || track_failed();
}

bool TrackDriver::pull(const Next& next, const Route& route, const std::function<bool()>& resume)
{
    SourcePacket p;
    for (;;) {
        if (!next(p)) {
            if (!resume())
                return true;
            continue;
        }
        if (!feed(route(p), p) || !list_common(false))
            return false;
    }
}

bool TrackDriver::list_common(bool end)
{
    uint32_t common = UINT32_MAX;
    for (TrackFeed* t : tracks_) {
        t->remove_due();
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
