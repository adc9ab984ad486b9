// Low-Latency HLS tags over a media playlist: the partial segments of the newest
// segments and of the one being written, the hint for the next part, the server's
// promises (blocking reload, delta updates) and the reports of the other renditions.
// A pure writer, like the others: the same data gives the same bytes.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "playlist.h"

struct PartialSegment {
    double seconds = 0.0;
    std::string uri;
    bool independent = false; // starts with a key frame
};

// EXT-X-RENDITION-REPORT: where another rendition of the job stands.
struct RenditionReport {
    std::string uri;
    uint32_t last_msn = 0; // the last segment it lists, whole or by its parts
    int last_part = -1;    // that segment's last part listed; -1: none
};

struct LowLatencyTags {
    double part_target = 0.0;
    // Parts still listed, by segment number; the segment being written has number
    // `in_hand` (0: none) and is listed by its parts alone.
    std::map<uint32_t, std::vector<PartialSegment>> parts;
    uint32_t in_hand = 0;
    std::string preload_hint_uri; // the next part, "" for none
    std::vector<RenditionReport> rendition_reports;
};

// Server control's figures from the targets: PART-HOLD-BACK 3 part targets, HOLD-BACK 3
// and CAN-SKIP-UNTIL 6 target durations.
double part_hold_back(double part_target);

// The standards-mode text (standard_playlist_text) with version 9 and the tags above.
std::string low_latency_playlist_text(const MediaPlaylist& playlist, const LowLatencyTags& tags);
