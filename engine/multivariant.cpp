/*
 * Derives multivariant-playlist attributes: peak and average bit rates from segment sizes, and an
 * H.264 codec string from a packet.
 */
#include "multivariant.h"

#include <cmath>

#include "text.h"

void measure_bandwidth(const std::vector<SegmentSize>& segments, double target_seconds, VariantStream* entry)
{
    double peak = 0.0, short_peak = 0.0, bits = 0.0, seconds = 0.0;
    for (const SegmentSize& s : segments) {
        if (s.seconds > 0) {
            // Segments of at least half the target feed the peak; shorter ones feed short_peak,
            // which is used only when no longer segment counted.
            double& into = s.seconds >= target_seconds / 2 ? peak : short_peak;
            into = std::fmax(into, s.bytes * 8.0 / s.seconds);
        }
        bits += s.bytes * 8.0;
        seconds += s.seconds;
    }
    if (peak == 0.0)
        peak = short_peak;
    entry->bandwidth = static_cast<uint64_t>(std::ceil(peak));
    entry->average_bandwidth = seconds > 0 ? static_cast<uint64_t>(std::ceil(bits / seconds)) : 0;
}

std::string avc1_codec(const uint8_t* data, int size)
{
    // Looks for a 00 00 01 start code with NAL type 7, then takes the three bytes after its
    // header.
    for (int i = 0; i + 6 < size; ++i) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && (data[i + 3] & 0x1f) == 7)
            return format_text("avc1.%02X%02X%02X", data[i + 4], data[i + 5], data[i + 6]);
    }
    return "";
}
