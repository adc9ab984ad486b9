// The tracks of one job and when their segments are listed. Each track (a copied
// variant, a variant the ladder encodes, a rendition) is fed packets, cuts and writes
// its own segments, and holds each whole one; the driver lists in every track the
// segments that all of them have whole, so that every playlist of the job ends at the
// same segment, and then has the job write what names the tracks (the multivariant
// playlist, a DASH manifest). Packets come either pulled from a source or pushed by
// the ladder's encoders; which track a packet goes to is the job's to say.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "packet_source.h"

// One track as the driver runs it.
class TrackFeed {
public:
    virtual ~TrackFeed() = default;
    // A packet of the track (its video or its audio); false when the track failed.
    virtual bool feed(const SourcePacket& p) = 0;
    // The input has ended: the segment in hand is whole and waits to be listed.
    virtual bool finish() = 0;
    // Number of the last segment that is whole (listed or waiting to be).
    virtual uint32_t finished() const = 0;
    // Lists the whole segments up to number `last`; with `end`, no more will follow.
    virtual bool list_until(uint32_t last, bool end) = 0;
    // Removes the segments that have waited out their grace.
    virtual void remove_due() = 0;
    // The job failed: nothing more is listed, and what was not listed goes.
    virtual void abandon() = 0;
    // Why the track failed ("" while it has not).
    virtual const std::string& failure() const = 0;
};

class TrackDriver {
public:
    // `write_top` writes, after every listing, what names the tracks; false when that
    // failed, with its reason in `*failure`.
    using WriteTop = std::function<bool(std::string* failure)>;
    TrackDriver(std::vector<TrackFeed*> tracks, WriteTop write_top)
        : tracks_(std::move(tracks)), write_top_(std::move(write_top))
    {
    }

    const std::vector<TrackFeed*>& tracks() const { return tracks_; }
    // Number of the last segment listed in every track (0: none yet).
    uint32_t listed() const { return listed_; }
    // Why the job failed, from the track or the write that did.
    const std::string& failure() const { return failure_; }

    // A packet for `track`; false when the track failed.
    bool feed(TrackFeed& track, const SourcePacket& p);
    // Packets pulled from a source by `next` (false: none now), and listed as the tracks
    // have them whole. Each goes to `lead`, which is shown every packet and cuts where
    // the others follow, then to the track `route` names when another carries it (null:
    // none). When the source has none, `resume` says whether more will come (a live
    // input's next publisher). The track that stopped the run (it failed, or wants no
    // more), null when the source ended.
    using Next = std::function<bool(SourcePacket& p)>;
    using Route = std::function<TrackFeed*(const SourcePacket& p)>;
    TrackFeed* pull(TrackFeed& lead, const Next& next, const Route& route, const std::function<bool()>& resume);
    // Lists in every track the segments that all of them have whole; with `end`, the
    // lists end.
    bool list_common(bool end);
    // The input has ended: every track's segment in hand is whole, and listed.
    bool finish();
    // The job failed: every track drops what it has not listed.
    void abandon();

private:
    bool track_failed();

    std::vector<TrackFeed*> tracks_;
    WriteTop write_top_;
    uint32_t listed_ = 0;
    std::string failure_;
};
