/*
 * Turns a MediaPlaylist or MultivariantPlaylist into HLS text and keeps the live window of
 * segments behind a media playlist. PlaylistWindow::add appends each finished segment and, once
 * the window is full, evicts and returns the oldest one. It also tracks peak and average bandwidth
 * and, with measured tags, raises the target duration and decides the independent-segments and
 * playlist-type tags. update_tags copies that state into the playlist after every change. Both
 * media writers share playlist_text for the segment lines and differ in header tags and in EXTINF
 * precision.
 */
#include "playlist.h"

#include <cmath>
#include <climits>

#include "text.h"

namespace {

// The header's last lines are given; then an entry per segment and the end tag.
// Lines end in CR LF on every platform.
template <typename Extinf>
std::string playlist_text(std::string text, const MediaPlaylist& playlist, Extinf extinf)
{
    for (const PlaylistEntry& e : playlist.entries) {
        // A key tag goes just before the EXTINF of the segment it belongs to, so it takes effect
        // from that segment on.
        if (!e.key_tag.empty())
            text += e.key_tag + "\r\n";
        text += "#EXTINF:" + extinf(e) + ",\r\n" + e.uri + "\r\n";
    }
    // Without the end tag a player treats the list as still growing and keeps reloading it.
    if (playlist.end_list)
        text += "#EXT-X-ENDLIST\r\n";
    return text;
}

} // namespace

std::string classic_playlist_text(const MediaPlaylist& playlist)
{
    std::string text = format_text("#EXTM3U\r\n#EXT-X-TARGETDURATION:%lu\r\n", (unsigned long)playlist.target_duration);
    // The media sequence is written only for windowed lists; an unwindowed list never drops a
    // segment.
    if (playlist.windowed)
        text += format_text("#EXT-X-MEDIA-SEQUENCE:%u\r\n", playlist.media_sequence);
    // Whole seconds only, so 6 gives "#EXTINF:6,".
    return playlist_text(std::move(text), playlist,
                         [](const PlaylistEntry& e) { return format_text("%u", e.whole_seconds); });
}

std::string standard_playlist_text(const MediaPlaylist& playlist)
{
    // Version 3 is what allows decimal EXTINF durations such as "#EXTINF:5.967,".
    std::string text = format_text("#EXTM3U\r\n#EXT-X-VERSION:3\r\n#EXT-X-TARGETDURATION:%u\r\n", playlist.target_duration);
    if (playlist.windowed)
        text += format_text("#EXT-X-MEDIA-SEQUENCE:%u\r\n", playlist.media_sequence);
    if (playlist.playlist_type)
        text += format_text("#EXT-X-PLAYLIST-TYPE:%s\r\n", playlist.playlist_type);
    if (playlist.independent_segments)
        text += "#EXT-X-INDEPENDENT-SEGMENTS\r\n";
    return playlist_text(std::move(text), playlist,
                         [](const PlaylistEntry& e) { return format_text("%.3f", e.seconds); });
}

std::string multivariant_playlist_text(const MultivariantPlaylist& playlist)
{
    std::string text = "#EXTM3U\r\n#EXT-X-VERSION:3\r\n";
    if (playlist.independent_segments)
        text += "#EXT-X-INDEPENDENT-SEGMENTS\r\n";
    for (const VariantStream& v : playlist.variants) {
        text += format_text("#EXT-X-STREAM-INF:BANDWIDTH=%llu,AVERAGE-BANDWIDTH=%llu", (unsigned long long)v.bandwidth,
                            (unsigned long long)v.average_bandwidth);
        if (!v.codecs.empty())
            text += ",CODECS=\"" + v.codecs + "\"";
        // Resolution, frame rate, range and the captions attribute describe video, so audio-only
        // variants carry none of them.
        if (v.has_video) {
            if (v.width > 0 && v.height > 0)
                text += format_text(",RESOLUTION=%dx%d", v.width, v.height);
            if (v.frame_rate > 0)
                text += format_text(",FRAME-RATE=%.3f", v.frame_rate);
            if (v.video_range)
                text += format_text(",VIDEO-RANGE=%s", v.video_range);
            text += ",CLOSED-CAPTIONS=NONE";
        }
        text += "\r\n" + v.uri + "\r\n";
    }
    return text;
}

double removal_grace(const MediaPlaylist& playlist, const PlaylistEntry& left)
{
    // Each entry counts its larger length, so an entry with only whole seconds still counts.
    const auto length = [](const PlaylistEntry& e) { return std::fmax(e.seconds, double(e.whole_seconds)); };
    // The result is the evicted length twice plus every listed entry except the last. For example,
    // left 6 s with entries 6, 6 and 4 gives 6 - 4 + 16 = 18, and 24 is returned. An empty list
    // gives twice the evicted length.
    double playlist_seconds = length(left) - (playlist.entries.empty() ? 0.0 : length(playlist.entries.back()));
    for (const PlaylistEntry& e : playlist.entries)
        playlist_seconds += length(e);
    return length(left) + playlist_seconds;
}

PlaylistWindow::PlaylistWindow(uint32_t max_segments, uint32_t target_duration, bool measured_tags)
    : max_segments_(max_segments), measured_tags_(measured_tags)
{
    playlist_.target_duration = target_duration;
    // A max_segments of 0 keeps every segment, with no media sequence tag.
    playlist_.windowed = max_segments != 0;
    update_tags();
}

PlaylistEntry PlaylistWindow::add(PlaylistEntry entry, bool starts_on_key)
{
    PlaylistEntry left;
    // first_ advances even when no entry is held, so the media sequence stays in step with the
    // segments added.
    if (max_segments_ != 0 && last_ - first_ >= int64_t(max_segments_) - 1) {
        ++first_;
        if (!playlist_.entries.empty()) {
            left = std::move(playlist_.entries.front());
            playlist_.entries.pop_front();
        }
    }
    ++last_;
    // Exact seconds are used when known, else whole seconds. An entry with neither leaves the peak
    // untouched but still adds its bytes.
    const double seconds = entry.seconds > 0 ? entry.seconds : entry.whole_seconds;
    if (seconds > 0) {
        const double bits = double(entry.bytes) * 8;
        // Each segment's rate is rounded up: 750000 bytes over 6 s gives 1000000 bit/s.
        const auto peak = static_cast<uint64_t>(std::ceil(bits / seconds));
        if (peak > peak_bandwidth_)
            peak_bandwidth_ = peak;
    }
    total_bytes_ += entry.bytes;
    total_seconds_ += seconds;
    if (measured_tags_) {
        // Rounding is to the nearest second, so 6.4 s needs 6 and 6.5 s needs 7. The target only
        // grows, and it is clamped to the uint32 range.
        const double rounded = std::floor(entry.seconds + 0.5);
        if (rounded > playlist_.target_duration)
            playlist_.target_duration = rounded >= 4294967295.0 ? UINT32_MAX : static_cast<uint32_t>(rounded);
        // A single segment that does not start on a key frame clears the flag for good.
        all_independent_ = all_independent_ && starts_on_key;
    }
    playlist_.entries.push_back(std::move(entry));
    update_tags();
    // A default entry is returned when nothing left the window.
    return left;
}

uint64_t PlaylistWindow::average_bandwidth() const
{
    // The totals include segments already evicted, so this averages the whole run, not the window;
    // it is 0 before any timed segment.
    return total_seconds_ > 0 ? static_cast<uint64_t>(std::ceil(double(total_bytes_) * 8 / total_seconds_)) : 0;
}

void PlaylistWindow::end()
{
    playlist_.end_list = true;
    update_tags();
}

void PlaylistWindow::update_tags()
{
    playlist_.media_sequence = static_cast<uint32_t>(first_);
    if (!measured_tags_)
        return;
    // The last_ > 0 test keeps an empty list from claiming independent segments.
    playlist_.independent_segments = last_ > 0 && all_independent_;
    // A windowed list gets no type. An unwindowed one is EVENT while growing and VOD once end()
    // ran.
    playlist_.playlist_type = max_segments_ != 0 ? nullptr : playlist_.end_list ? "VOD" : "EVENT";
}
