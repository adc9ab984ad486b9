/*
 * Writes the text of media, I-frame and multivariant playlists. Each media writer builds a header
 * and hands it to playlist_text, which appends each entry's key line, tags, EXTINF and URI, then
 * the end tag. Classic mode writes whole-second durations with no version line or entry tags.
 * Standards mode states the lowest version its features need and writes three-decimal durations.
 * Attribute values taken from names pass through quotable, so a stray quote cannot end a quoted
 * string early.
 */
#include "playlist.h"

#include <time.h>

#include <cmath>
#include <climits>

#include "hex.h"
#include "text.h"

namespace {

// The header's last lines are given; then an entry per segment and the end tag.
// Lines end in CR LF on every platform.
template <typename Extinf, typename Tags>
std::string playlist_text(std::string text, const MediaPlaylist& playlist, Extinf extinf, Tags tags)
{
    for (const Segment& e : playlist.entries) {
        // A key line is written before every encrypted entry, not only where the key changes.
        if (e.key.encrypted())
            text += key_line(e.key) + "\r\n";
        // The comma after the duration leaves the title empty.
        text += tags(e) + "#EXTINF:" + extinf(e) + ",\r\n" + e.uri + "\r\n";
    }
    if (playlist.end_list)
        text += "#EXT-X-ENDLIST\r\n";
    return text;
}

// "2026-12-17T07:42:47.120Z"
std::string date_time_text(int64_t ms)
{
    // A negative time prints as 1970-01-01T00:00:00.000Z; 1500 ms prints as
    // 1970-01-01T00:00:01.500Z.
    const time_t seconds = static_cast<time_t>(ms >= 0 ? ms / 1000 : 0);
    tm utc{};
    gmtime_r(&seconds, &utc);
    return format_text("%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                       utc.tm_hour, utc.tm_min, utc.tm_sec, int(ms >= 0 ? ms % 1000 : 0));
}

// Tags written before an entry's EXTINF, in standards mode.
std::string entry_tags(const Segment& e)
{
    std::string text;
    if (e.discontinuity)
        text += "#EXT-X-DISCONTINUITY\r\n";
    // A negative time means the entry has no date.
    if (e.date_time_ms >= 0)
        text += "#EXT-X-PROGRAM-DATE-TIME:" + date_time_text(e.date_time_ms) + "\r\n";
    if (e.byte_length >= 0)
        text += format_text("#EXT-X-BYTERANGE:%lld@%lld\r\n", (long long)e.byte_length, (long long)e.byte_offset);
    return text;
}

// RFC 8216 section 7: EXT-X-MAP needs 5 in an I-frame playlist and 6 in any other;
// I-frames only and byte ranges 4.
int standard_version(const MediaPlaylist& playlist)
{
    // A map decides first; I-frames only or any byte-ranged entry each need 4; without any of
    // these, 3.
    if (!playlist.map_uri.empty())
        return playlist.iframes_only ? 5 : 6;
    if (playlist.iframes_only)
        return 4;
    for (const Segment& e : playlist.entries)
        if (e.byte_length >= 0)
            return 4;
    return 3;
}

} // namespace

std::string classic_playlist_text(const MediaPlaylist& playlist)
{
    std::string text = format_text("#EXTM3U\r\n#EXT-X-TARGETDURATION:%lu\r\n", (unsigned long)playlist.target_duration);
    // Classic text has only the target duration and, for a windowed playlist, the media sequence
    // in its header.
    if (playlist.windowed)
        text += format_text("#EXT-X-MEDIA-SEQUENCE:%u\r\n", playlist.media_sequence);
    return playlist_text(
        std::move(text), playlist, [](const Segment& e) { return format_text("%u", e.whole_seconds); },
        [](const Segment&) { return std::string(); });
}

std::string standard_playlist_text(const MediaPlaylist& playlist)
{
    std::string text = format_text("#EXTM3U\r\n#EXT-X-VERSION:%d\r\n#EXT-X-TARGETDURATION:%u\r\n",
                                   standard_version(playlist), playlist.target_duration);
    if (playlist.windowed)
        text += format_text("#EXT-X-MEDIA-SEQUENCE:%u\r\n", playlist.media_sequence);
    // A discontinuity sequence of 0 is left out, and only a windowed playlist writes one.
    if (playlist.windowed && playlist.discontinuity_sequence > 0)
        text += format_text("#EXT-X-DISCONTINUITY-SEQUENCE:%u\r\n", playlist.discontinuity_sequence);
    if (playlist.playlist_type)
        text += format_text("#EXT-X-PLAYLIST-TYPE:%s\r\n", playlist.playlist_type);
    if (playlist.independent_segments)
        text += "#EXT-X-INDEPENDENT-SEGMENTS\r\n";
    if (playlist.iframes_only)
        text += "#EXT-X-I-FRAMES-ONLY\r\n";
    if (!playlist.map_uri.empty()) {
        text += "#EXT-X-MAP:URI=\"" + playlist.map_uri + "\"";
        // The map's byte range always starts at file offset 0; a negative length leaves the range
        // out.
        if (playlist.map_length >= 0)
            text += format_text(",BYTERANGE=\"%lld@0\"", (long long)playlist.map_length);
        text += "\r\n";
    }
    return playlist_text(
        std::move(text), playlist, [](const Segment& e) { return format_text("%.3f", e.seconds); },
        entry_tags);
}

std::string quotable(const std::string& text)
{
    std::string out;
    // Double quotes become single quotes, and bytes below 0x20 and 0x7f are dropped. Bytes of 0x80
    // and above pass, so UTF-8 names stay whole.
    for (const unsigned char c : text) {
        if (c == '"')
            out += '\'';
        else if (c >= 0x20 && c != 0x7f)
            out += char(c);
    }
    return out;
}

std::string media_tag(const Rendition& r)
{
    // TYPE is written unquoted, exactly as given.
    std::string line = "#EXT-X-MEDIA:TYPE=" + r.type + ",GROUP-ID=\"" + quotable(r.group_id) + "\"";
    if (!r.language.empty())
        line += ",LANGUAGE=\"" + quotable(r.language) + "\"";
    line += ",NAME=\"" + quotable(r.name) + "\"";
    line += std::string(",DEFAULT=") + (r.is_default ? "YES" : "NO");
    // A default rendition must be one that may be chosen automatically.
    line += std::string(",AUTOSELECT=") + (r.autoselect || r.is_default ? "YES" : "NO");
    if (r.channels > 0)
        line += ",CHANNELS=\"" + std::to_string(r.channels) + "\"";
    line += ",URI=\"" + quotable(r.uri) + "\"";
    return line;
}

std::string media_playlist_text(const Track& track)
{
    return track.style == PlaylistStyle::Classic ? classic_playlist_text(track.media.playlist())
                                                 : standard_playlist_text(track.media.playlist());
}

std::string iframe_playlist_text(const Track& track)
{
    return standard_playlist_text(track.iframes.playlist());
}

std::string multivariant_playlist_text(const Presentation& presentation)
{
    // Version 3 is fixed for the multivariant text, whatever its media playlists state.
    std::string text = "#EXTM3U\r\n#EXT-X-VERSION:3\r\n";
    if (presentation.independent_segments)
        text += "#EXT-X-INDEPENDENT-SEGMENTS\r\n";
    for (const RenditionTrack& r : presentation.renditions)
        text += media_tag(r.media) + "\r\n";
    for (const Variant& variant : presentation.variants) {
        const VariantStream& v = variant.stream;
        text += format_text("#EXT-X-STREAM-INF:BANDWIDTH=%llu,AVERAGE-BANDWIDTH=%llu", (unsigned long long)v.bandwidth,
                            (unsigned long long)v.average_bandwidth);
        if (!v.codecs.empty())
            text += ",CODECS=\"" + v.codecs + "\"";
        if (v.has_video) {
            if (v.width > 0 && v.height > 0)
                text += format_text(",RESOLUTION=%dx%d", v.width, v.height);
            if (v.frame_rate > 0)
                text += format_text(",FRAME-RATE=%.3f", v.frame_rate);
            if (v.video_range)
                text += format_text(",VIDEO-RANGE=%s", v.video_range);
            // Every variant with video states that it has no closed captions.
            text += ",CLOSED-CAPTIONS=NONE";
        }
        if (!v.audio_group.empty())
            text += ",AUDIO=\"" + quotable(v.audio_group) + "\"";
        if (!v.subtitle_group.empty())
            text += ",SUBTITLES=\"" + quotable(v.subtitle_group) + "\"";
        text += "\r\n" + v.uri + "\r\n";
    }
    // I-frame stream lines follow all variant lines. They are written only where the track has
    // I-frames and any_listed() holds.
    for (const Variant& variant : presentation.variants) {
        if (!variant.track.has_iframes || !variant.track.iframes.any_listed())
            continue;
        const IFrameStream& v = variant.iframe_stream;
        text += format_text("#EXT-X-I-FRAME-STREAM-INF:BANDWIDTH=%llu,AVERAGE-BANDWIDTH=%llu",
                            (unsigned long long)v.bandwidth, (unsigned long long)v.average_bandwidth);
        if (!v.codecs.empty())
            text += ",CODECS=\"" + v.codecs + "\"";
        if (v.width > 0 && v.height > 0)
            text += format_text(",RESOLUTION=%dx%d", v.width, v.height);
        if (v.video_range)
            text += format_text(",VIDEO-RANGE=%s", v.video_range);
        text += ",URI=\"" + v.uri + "\"\r\n";
    }
    return text;
}

std::string key_line(const SegmentKey& key)
{
    // The IV is always written, as 0x and the hex of all its bytes.
    return "#EXT-X-KEY:METHOD=" + key.method + ",URI=\"" + key.uri + "\",IV=0x" +
           hex_text(key.iv.data(), key.iv.size());
}
