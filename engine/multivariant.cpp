#include "multivariant.h"

#include <cmath>

#include "text.h"

std::string multivariant_playlist_text(const std::vector<VariantEntry>& variants, bool independent_segments)
{
    std::string text = "#EXTM3U\r\n#EXT-X-VERSION:3\r\n";
    if (independent_segments)
        text += "#EXT-X-INDEPENDENT-SEGMENTS\r\n";
    for (const VariantEntry& v : variants) {
        text += format_text("#EXT-X-STREAM-INF:BANDWIDTH=%llu", static_cast<unsigned long long>(v.bandwidth));
        if (v.average_bandwidth)
            text += format_text(",AVERAGE-BANDWIDTH=%llu", static_cast<unsigned long long>(v.average_bandwidth));
        if (!v.codecs.empty())
            text += ",CODECS=\"" + v.codecs + "\"";
        if (v.width > 0 && v.height > 0)
            text += format_text(",RESOLUTION=%dx%d", v.width, v.height);
        if (v.frame_rate > 0)
            text += format_text(",FRAME-RATE=%.3f", v.frame_rate);
        text += "\r\n" + v.uri + "\r\n";
    }
    return text;
}

void measure_bandwidth(const std::vector<SegmentSize>& segments, double target_seconds, VariantEntry* entry)
{
    double peak = 0.0, short_peak = 0.0, bits = 0.0, seconds = 0.0;
    for (const SegmentSize& s : segments) {
        if (s.seconds > 0) {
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
    for (int i = 0; i + 6 < size; ++i) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && (data[i + 3] & 0x1f) == 7)
            return format_text("avc1.%02X%02X%02X", data[i + 4], data[i + 5], data[i + 6]);
    }
    return "";
}
