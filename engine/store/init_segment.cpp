/*
 * Settles an fMP4 init segment once it is written: a separate file is renamed into place, and then
 * the window's map is set, with a byte length when in place.
 */
#include "init_segment.h"

int InitSegmentFile::settle(const LocalStore& store, bool written, int64_t length, PlaylistWindow& window,
                            const std::string& uri)
{
    if (stored_ || !written)
        return 0;
    if (!in_place_)
        if (const int error = store.segment_done(name_))
            return error;
    stored_ = true;
    window.set_map(uri, in_place_ ? length : -1);
    return 0;
}

void InitSegmentFile::discard_unlisted(const LocalStore& store) const
{
    if (!stored_ && !in_place_)
        store.discard(name_);
}
