#include "multivariant.h"

#include "bit_rate.h"
#include "text.h"

void measure_bandwidth(const std::vector<SegmentSize>& segments, double target_seconds, VariantStream* entry)
{
    BitRateMeter meter(target_seconds / 2);
    for (const SegmentSize& s : segments)
        meter.add(s.bytes, s.seconds);
    entry->bandwidth = meter.peak();
    entry->average_bandwidth = meter.average();
}

std::string avc1_codec(const uint8_t* data, int size)
{
    for (int i = 0; i + 6 < size; ++i) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && (data[i + 3] & 0x1f) == 7)
            return format_text("avc1.%02X%02X%02X", data[i + 4], data[i + 5], data[i + 6]);
    }
    return "";
}
