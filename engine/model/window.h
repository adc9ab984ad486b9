// The windows of a track as a job grows them: segments come in finished, and with a
// window the oldest leave once the maximum is listed; the key frames of each listed
// segment come and go with it. Bit rates are measured as segments come in.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bit_rate.h"
#include "segment.h"

// How long a segment that just left `playlist` may still be asked for: its duration
// plus that of the longest playlist that listed it (the one before: it, and the rest
// but the newest entry).
double removal_grace(const MediaPlaylist& playlist, const Segment& left);

// A video key frame in a segment: its bytes and when it comes.
struct KeyFrameRange {
    int64_t offset = 0; // in the file
    int64_t length = 0;
    double time = 0.0; // seconds after the segment's first key frame
};

// The list as a job grows it: segments come in finished, and with a window the oldest
// leaves once `max_segments` are listed.
class PlaylistWindow {
public:
    // `measured_tags`: the target rises to the longest segment listed so far, and
    // the playlist type and independence are stated (standards mode).
    PlaylistWindow(uint32_t max_segments, uint32_t target_duration, bool measured_tags);
    PlaylistWindow() : PlaylistWindow(0, 0, false) {}

    // Lists a finished segment; the entry that left the window, if one did (number 0: none).
    Segment add(Segment entry, bool starts_on_key);
    // The target is decided when the first segment is listed, at least `target`, and
    // stays while the playlist lives (a live input's playlist).
    void hold_target(uint32_t target);
    // No segment will follow.
    void end();
    // Names the init segment in EXT-X-MAP (`length` >= 0: its byte range from 0).
    void set_map(std::string uri, int64_t length);

    const MediaPlaylist& playlist() const { return playlist_; }
    bool any_listed() const { return last_ > 0; }
    // Measured over every segment added: the highest of bits over EXTINF, and all bits
    // over the whole duration; rounded up, 0 before any segment.
    uint64_t peak_bandwidth() const { return listed_only_ ? listed_bit_rate().peak() : bit_rate_.peak(); }
    uint64_t average_bandwidth() const { return listed_only_ ? listed_bit_rate().average() : bit_rate_.average(); }
    // From now on the bit rates are those of the segments listed at the time, and a
    // segment shorter than `short_seconds` counts for the peak only when no other does
    // (the last one, as a rule, whose headers alone would make it look like a burst).
    void measure_listed(double short_seconds)
    {
        listed_only_ = true;
        short_seconds_ = short_seconds;
    }

private:
    void update_tags();
    BitRateMeter listed_bit_rate() const;

    uint32_t max_segments_;
    bool measured_tags_;
    MediaPlaylist playlist_;
    int64_t first_ = 1; // number of the first listed segment
    int64_t last_ = 0;  // number of the last listed segment
    bool all_independent_ = true;
    bool hold_target_ = false;
    BitRateMeter bit_rate_;
    bool listed_only_ = false;
    double short_seconds_ = 0;
    uint32_t discontinuities_left_ = 0;
};

// The I-frame playlist of one variant as a job grows it: a segment's key frames come
// in with the segment and leave the list with it.
class IFrameWindow {
public:
    explicit IFrameWindow(bool windowed = false);

    // Lists the key frames of `segment`, just listed in the media playlist. Each lasts
    // until the next, the last until the segment ends; a key frame found past the
    // segment's length is left out.
    void add(const Segment& segment, const std::vector<KeyFrameRange>& frames);
    // Segments numbered below `number` have left the media playlist.
    void keep_from(uint32_t number);
    // Follows the media playlist's type and end.
    void follow(const MediaPlaylist& media);
    void set_map(std::string uri, int64_t length);

    const MediaPlaylist& playlist() const { return playlist_; }
    bool any_listed() const { return listed_ > 0; }
    // Bits over EXTINF, highest of every entry added; all bits over the whole duration.
    uint64_t peak_bandwidth() const { return bit_rate_.peak(); }
    uint64_t average_bandwidth() const { return bit_rate_.average(); }

private:
    MediaPlaylist playlist_;
    uint64_t listed_ = 0;
    BitRateMeter bit_rate_;
};
