// What a multivariant playlist states of a variant, measured on its segments.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "playlist.h"

// Peak and average bit rates of a variant from its listed segments (bytes, seconds).
// A segment shorter than half the target (the last one, as a rule) counts for the peak
// only when no other does: its headers alone would make it look like a burst.
struct SegmentSize {
    uint64_t bytes = 0;
    double seconds = 0.0;
};
void measure_bandwidth(const std::vector<SegmentSize>& segments, double target_seconds, VariantStream* entry);

// "avc1.PPCCLL" from the sequence parameter set in an Annex B H.264 packet; "" without one.
std::string avc1_codec(const uint8_t* data, int size);
