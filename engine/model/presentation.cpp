/*
 * Finds the smallest last-listed segment number over every variant and rendition track.
 */
#include "presentation.h"

#include <algorithm>

uint32_t listed_by_every_track(const Presentation& presentation)
{
    uint32_t common = UINT32_MAX;
    const auto take = [&](const Track& track) {
        const MediaPlaylist& listed = track.media.playlist();
        // An empty track yields 0, which holds the result at 0 until it lists one.
        common = std::min(common, listed.entries.empty() ? 0 : listed.entries.back().number);
    };
    for (const Variant& v : presentation.variants)
        take(v.track);
    for (const RenditionTrack& r : presentation.renditions)
        take(r.track);
    return common == UINT32_MAX ? 0 : common;
}
