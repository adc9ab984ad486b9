/*
 * Grows a track's media and I-frame playlists one finished segment at a time. PlaylistWindow
 * numbers segments with first_ and last_, evicts the oldest when a window is full, and measures
 * bit rates; update_tags copies its counters into the playlist after each change. IFrameWindow
 * turns key frames into byte-range entries, and keep_from takes the media window's first number so
 * that both lists drop segments together.
 */
#include "window.h"

#include <cmath>
#include <cstdint>
#include <utility>

double removal_grace(const MediaPlaylist& playlist, const Segment& left)
{
    const auto length = [](const Segment& e) { return std::fmax(e.seconds, double(e.whole_seconds)); };
    // Starts from the left segment minus the newest entry, then adds every entry: with a 6 s left
    // segment and entries of 6, 6 and 4 s this gives 18, and the grace is 24.
    double playlist_seconds = length(left) - (playlist.entries.empty() ? 0.0 : length(playlist.entries.back()));
    for (const Segment& e : playlist.entries)
        playlist_seconds += length(e);
    return length(left) + playlist_seconds;
}

PlaylistWindow::PlaylistWindow(uint32_t max_segments, uint32_t target_duration, bool measured_tags)
    : max_segments_(max_segments), measured_tags_(measured_tags)
{
    playlist_.target_duration = target_duration;
    playlist_.windowed = max_segments != 0;
    update_tags();
}

Segment PlaylistWindow::add(Segment entry, bool starts_on_key)
{
    Segment left;
    // Evicts before adding once the listed count last_ - first_ + 1 reaches max_segments: with a
    // maximum of 3 and segments 1 to 3 listed, adding 4 drops 1 and first_ becomes 2.
    if (max_segments_ != 0 && last_ - first_ >= int64_t(max_segments_) - 1) {
        ++first_;
        if (!playlist_.entries.empty()) {
            left = std::move(playlist_.entries.front());
            playlist_.entries.pop_front();
            discontinuities_left_ += left.discontinuity ? 1 : 0;
        }
    }
    ++last_;
    // A zero exact duration falls back to the whole-second length, so the meter still has a
    // duration for the peak.
    bit_rate_.add(entry.bytes, entry.seconds > 0 ? entry.seconds : entry.whole_seconds);
    if (measured_tags_) {
        // Rounds to the nearest second (6.4 s gives 6, 6.5 s gives 7); with a held target, only
        // the first segment may raise it, since last_ is already 1 here.
        const double rounded = std::floor(entry.seconds + 0.5);
        if (rounded > playlist_.target_duration && !(hold_target_ && last_ > 1))
            playlist_.target_duration = rounded >= 4294967295.0 ? UINT32_MAX : static_cast<uint32_t>(rounded);
        all_independent_ = all_independent_ && starts_on_key;
    }
    playlist_.entries.push_back(std::move(entry));
    update_tags();
    return left;
}

void PlaylistWindow::hold_target(uint32_t target)
{
    hold_target_ = true;
    if (target > playlist_.target_duration)
        playlist_.target_duration = target;
}

BitRateMeter PlaylistWindow::listed_bit_rate() const
{
    BitRateMeter meter(short_seconds_);
    for (const Segment& e : playlist_.entries)
        meter.add(e.bytes, e.seconds > 0 ? e.seconds : e.whole_seconds);
    return meter;
}

void PlaylistWindow::end()
{
    playlist_.end_list = true;
    update_tags();
}

void PlaylistWindow::set_map(std::string uri, int64_t length)
{
    playlist_.map_uri = std::move(uri);
    playlist_.map_length = length;
}

void PlaylistWindow::update_tags()
{
    playlist_.media_sequence = static_cast<uint32_t>(first_);
    playlist_.discontinuity_sequence = discontinuities_left_;
    if (!measured_tags_)
        return;
    playlist_.independent_segments = last_ > 0 && all_independent_;
    // A windowed playlist states no type; otherwise it is EVENT while it grows and VOD once ended.
    playlist_.playlist_type = max_segments_ != 0 ? nullptr : playlist_.end_list ? "VOD" : "EVENT";
}

IFrameWindow::IFrameWindow(bool windowed)
{
    playlist_.iframes_only = true;
    playlist_.windowed = windowed;
    playlist_.target_duration = 1;
}

void IFrameWindow::add(const Segment& segment, const std::vector<KeyFrameRange>& frames)
{
    const double length = segment.seconds > 0 ? segment.seconds : segment.whole_seconds;
    for (size_t i = 0; i < frames.size(); ++i) {
        const double start = frames[i].time;
        // Each frame lasts until the next, cut at the segment's end: with length 6 and frames at
        // 0, 2 and 7 s, the entries last 2 and 4 s and the third is skipped.
        const double end = i + 1 < frames.size() ? std::fmin(frames[i + 1].time, length) : length;
        if (start >= length || end <= start)
            continue;
        Segment e;
        e.number = segment.number;
        e.uri = segment.uri;
        e.seconds = end - start;
        e.whole_seconds = static_cast<uint32_t>(std::ceil(e.seconds));
        e.byte_offset = frames[i].offset;
        e.byte_length = frames[i].length;
        e.bytes = uint64_t(frames[i].length);
        // Tags of the segment go with its first key frame, which opens it.
        if (playlist_.entries.empty() || playlist_.entries.back().number != segment.number) {
            // The very first entry listed never carries a discontinuity.
            e.discontinuity = segment.discontinuity && listed_ > 0;
            // Shifts the segment's date by the frame's start, in whole milliseconds.
            e.date_time_ms = segment.date_time_ms >= 0 ? segment.date_time_ms + int64_t(std::llround(start * 1000))
                                                       : -1;
        }
        bit_rate_.add(e.bytes, e.seconds);
        const double rounded = std::floor(e.seconds + 0.5);
        if (rounded > playlist_.target_duration)
            playlist_.target_duration = static_cast<uint32_t>(std::fmin(rounded, 4294967295.0));
        playlist_.entries.push_back(std::move(e));
        ++listed_;
    }
}

void IFrameWindow::keep_from(uint32_t number)
{
    // Counts each dropped entry in media_sequence, and each dropped discontinuity in
    // discontinuity_sequence.
    while (!playlist_.entries.empty() && playlist_.entries.front().number < number) {
        playlist_.discontinuity_sequence += playlist_.entries.front().discontinuity ? 1 : 0;
        playlist_.entries.pop_front();
        ++playlist_.media_sequence;
    }
}

void IFrameWindow::follow(const MediaPlaylist& media)
{
    playlist_.playlist_type = media.playlist_type;
    playlist_.end_list = media.end_list;
}

void IFrameWindow::set_map(std::string uri, int64_t length)
{
    playlist_.map_uri = std::move(uri);
    playlist_.map_length = length;
}
