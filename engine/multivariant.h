// The multivariant playlist: one entry per variant, each pointing at its media
// playlist. A pure writer, like the media playlist writers: the same data always gives
// the same bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct VariantEntry {
    std::string uri;               // of the variant's media playlist
    uint64_t bandwidth = 0;        // peak segment bit rate, bit/s
    uint64_t average_bandwidth = 0; // all bits over the whole duration, bit/s; 0: not written
    std::string codecs;            // RFC 6381 list, e.g. "avc1.64001F,mp4a.40.2"; "" : not written
    int width = 0, height = 0;     // 0: no RESOLUTION (audio only)
    double frame_rate = 0.0;       // 0: no FRAME-RATE
};

// Version 3 when every attribute is one of version 3's; entries as given (best first).
std::string multivariant_playlist_text(const std::vector<VariantEntry>& variants, bool independent_segments);

// Peak and average bit rates of a variant from its listed segments (bytes, seconds).
// A segment shorter than half the target (the last one, as a rule) counts for the peak
// only when no other does: its headers alone would make it look like a burst.
struct SegmentSize {
    uint64_t bytes = 0;
    double seconds = 0.0;
};
void measure_bandwidth(const std::vector<SegmentSize>& segments, double target_seconds, VariantEntry* entry);

// "avc1.PPCCLL" from the sequence parameter set in an Annex B H.264 packet; "" without one.
std::string avc1_codec(const uint8_t* data, int size);
