/*
 * Rewrites a media playlist's standards-mode text line by line into Low-Latency HLS. The version
 * line becomes 9, server control and part information follow the target duration, and each
 * segment's parts go just before its EXTINF. The parts are looked up by segment number, matching
 * EXTINF lines to entries in order. The end tag is held back until after the in-hand parts, the
 * preload hint and the rendition reports.
 */
#include "low_latency.h"

#include <cmath>

#include "text.h"

namespace {

// Three decimals, rounded up: a hold-back written shorter than it is would break its rule.
std::string seconds_up(double seconds)
{
    // The 1e-6 keeps a value already on a whole millisecond from creeping up by one: 2.0004 gives
    // 2.001, while 18.000 stays 18.000.
    return format_text("%.3f", std::ceil(seconds * 1000 - 1e-6) / 1000);
}

std::string part_line(const PartialSegment& part)
{
    std::string line = "#EXT-X-PART:DURATION=" + format_text("%.3f", part.seconds) + ",URI=\"" + part.uri + "\"";
    if (part.independent)
        line += ",INDEPENDENT=YES";
    return line + "\r\n";
}

} // namespace

double part_hold_back(double part_target)
{
    return 3 * part_target;
}

std::string low_latency_playlist_text(const MediaPlaylist& playlist, const LowLatencyTags& tags)
{
    const std::string text = standard_playlist_text(playlist);
    std::string out;
    out.reserve(text.size() + 64 * (tags.parts.size() + 4));
    const double target = playlist.target_duration;
    size_t entry = 0;
    size_t start = 0;
    // Each line is taken together with its CR LF; a last line without one runs to the end of the
    // text.
    while (start < text.size()) {
        size_t end = text.find("\r\n", start);
        end = end == std::string::npos ? text.size() : end + 2;
        const std::string_view line(text.data() + start, end - start);
        start = end;
        if (line.rfind("#EXT-X-VERSION:", 0) == 0) {
            // EXT-X-SKIP in a delta update needs 9; the full playlist says the same.
            out += "#EXT-X-VERSION:9\r\n";
            continue;
        }
        // The end tag is dropped here and written last, so that everything added after the loop
        // comes before it.
        if (line.rfind("#EXT-X-ENDLIST", 0) == 0)
            break;
        // The n-th EXTINF belongs to the n-th entry, because the standards writer emits one per
        // entry in order. Parts land after the entry's other tags and before its EXTINF.
        if (line.rfind("#EXTINF:", 0) == 0 && entry < playlist.entries.size()) {
            const auto parts = tags.parts.find(playlist.entries[entry++].number);
            if (parts != tags.parts.end())
                for (const PartialSegment& part : parts->second)
                    out += part_line(part);
        }
        out += line;
        if (line.rfind("#EXT-X-TARGETDURATION:", 0) == 0) {
            // For a 6 s target, CAN-SKIP-UNTIL=36.000 and HOLD-BACK=18.000; a part target of 0.334
            // gives PART-HOLD-BACK=1.002.
            out += "#EXT-X-SERVER-CONTROL:CAN-BLOCK-RELOAD=YES,CAN-SKIP-UNTIL=" + seconds_up(6 * target) +
                   ",CAN-SKIP-DATERANGES=YES,HOLD-BACK=" + seconds_up(3 * target) +
                   ",PART-HOLD-BACK=" + seconds_up(part_hold_back(tags.part_target)) + "\r\n";
            out += "#EXT-X-PART-INF:PART-TARGET=" + format_text("%.3f", tags.part_target) + "\r\n";
        }
    }
    if (!playlist.end_list) {
        // A finished playlist lists no in-hand parts and no hint. Number 0 means nothing is in
        // hand, so it is never looked up.
        if (const auto parts = tags.parts.find(tags.in_hand); tags.in_hand != 0 && parts != tags.parts.end())
            for (const PartialSegment& part : parts->second)
                out += part_line(part);
        if (!tags.preload_hint_uri.empty())
            out += "#EXT-X-PRELOAD-HINT:TYPE=PART,URI=\"" + tags.preload_hint_uri + "\"\r\n";
    }
    for (const RenditionReport& report : tags.rendition_reports) {
        out += "#EXT-X-RENDITION-REPORT:URI=\"" + report.uri + "\"," + format_text("LAST-MSN=%u", report.last_msn);
        // A last part of -1 leaves LAST-PART out, and the report names the segment alone.
        if (report.last_part >= 0)
            out += format_text(",LAST-PART=%d", report.last_part);
        out += "\r\n";
    }
    if (playlist.end_list)
        out += "#EXT-X-ENDLIST\r\n";
    return out;
}
