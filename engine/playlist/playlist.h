// Fourth stage of a job: the media playlist as data (which segments are listed, how
// long each is, the tags) and the writers that turn it into text. Writers are pure
// functions: the same data always gives the same bytes, and they touch no file.
//
// A segment-level tag (a byte range, a discontinuity, a date-time, a key) goes into
// PlaylistEntry and the writers that know it; a multivariant or I-frame playlist is
// one more writer over data of its own.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "bit_rate.h"

struct PlaylistEntry {
    uint32_t number = 0; // segment number, counted from 1
    std::string uri;
    uint32_t whole_seconds = 1; // classic EXTINF
    double seconds = 0.0;       // exact EXTINF
    uint64_t bytes = 0;         // size of the segment file
    std::string key_tag;        // the #EXT-X-KEY line before it, or ""
    // Standards mode only, each written when set:
    int64_t byte_length = -1;      // EXT-X-BYTERANGE of the entry's file (single file)
    int64_t byte_offset = 0;
    bool discontinuity = false;    // EXT-X-DISCONTINUITY: the input broke before it
    int64_t date_time_ms = -1;     // EXT-X-PROGRAM-DATE-TIME, milliseconds since 1970 UTC
};

struct MediaPlaylist {
    uint32_t target_duration = 0;
    bool windowed = false; // old segments leave the list: a media sequence is written
    uint32_t media_sequence = 1;
    const char* playlist_type = nullptr; // "VOD", "EVENT" or none
    bool independent_segments = false;
    bool end_list = false;
    uint32_t discontinuity_sequence = 0; // discontinuities that left a window
    // EXT-X-MAP (fragmented MP4): the init segment, with a byte range when it shares a file.
    std::string map_uri;
    int64_t map_length = -1;
    // EXT-X-I-FRAMES-ONLY: each entry is one key frame, a byte range of a segment.
    bool iframes_only = false;
    std::deque<PlaylistEntry> entries;
};

// The classic text: target, media sequence when windowed, whole-second entries.
std::string classic_playlist_text(const MediaPlaylist& playlist);
// Standards mode: the lowest version the tags written need (3; 4 with byte ranges or
// I-frames only; 5 with EXT-X-MAP in an I-frame playlist, 6 in any other), the tags
// above, entries in milliseconds.
std::string standard_playlist_text(const MediaPlaylist& playlist);

// A rendition other than a variant's own streams: an #EXT-X-MEDIA line.
struct Rendition {
    std::string type; // "AUDIO" or "SUBTITLES"
    std::string group_id;
    std::string language; // BCP 47 / ISO 639 tag, "" when not known
    std::string name;
    bool is_default = false;
    bool autoselect = true;
    int channels = 0; // AUDIO: channel count, 0 to leave out
    std::string uri;  // of the rendition's media playlist
};

// "#EXT-X-MEDIA:TYPE=...,GROUP-ID=...,..." (no line end)
std::string media_tag(const Rendition& r);
// `text` fit for a quoted attribute value: a double quote becomes a single one,
// control characters go.
std::string quotable(const std::string& text);

// One variant of a multivariant playlist. Bit rates in bits per second.
struct VariantStream {
    std::string uri; // its media playlist
    uint64_t bandwidth = 0;
    uint64_t average_bandwidth = 0;
    std::string codecs;
    bool has_video = false;
    int width = 0, height = 0;
    double frame_rate = 0.0;             // 0: not stated
    const char* video_range = nullptr;   // "SDR", "PQ", "HLG"
    // GROUP-IDs of the renditions the variant goes with, "" for none.
    std::string audio_group, subtitle_group;
};

// An I-frame playlist of a variant (EXT-X-I-FRAME-STREAM-INF). Bit rates from its ranges.
struct IFrameStream {
    std::string uri;
    uint64_t bandwidth = 0;
    uint64_t average_bandwidth = 0;
    std::string codecs; // the video's only
    int width = 0, height = 0;
    const char* video_range = nullptr;
};

struct MultivariantPlaylist {
    bool independent_segments = false;
    std::vector<VariantStream> variants;
    std::vector<IFrameStream> iframe_streams;
    std::vector<Rendition> renditions; // listed before the variants
};

std::string multivariant_playlist_text(const MultivariantPlaylist& playlist);
// How long a segment that just left `playlist` may still be asked for: its duration
// plus that of the longest playlist that listed it (the one before: it, and the rest
// but the newest entry).
double removal_grace(const MediaPlaylist& playlist, const PlaylistEntry& left);

// The list as a job grows it: segments come in finished, and with a window the oldest
// leaves once `max_segments` are listed.
class PlaylistWindow {
public:
    // `measured_tags`: the target rises to the longest segment listed so far, and
    // the playlist type and independence are stated (standards mode).
    PlaylistWindow(uint32_t max_segments, uint32_t target_duration, bool measured_tags);

    // Lists a finished segment; the entry that left the window, if one did (number 0: none).
    PlaylistEntry add(PlaylistEntry entry, bool starts_on_key);
    // No segment will follow.
    void end();
    // Names the init segment in EXT-X-MAP (`length` >= 0: its byte range from 0).
    void set_map(std::string uri, int64_t length);

    const MediaPlaylist& playlist() const { return playlist_; }
    bool any_listed() const { return last_ > 0; }
    // Measured over every segment added: the highest of bits over EXTINF, and all bits
    // over the whole duration; rounded up, 0 before any segment.
    uint64_t peak_bandwidth() const { return bit_rate_.peak(); }
    uint64_t average_bandwidth() const { return bit_rate_.average(); }

private:
    void update_tags();

    const uint32_t max_segments_;
    const bool measured_tags_;
    MediaPlaylist playlist_;
    int64_t first_ = 1; // number of the first listed segment
    int64_t last_ = 0;  // number of the last listed segment
    bool all_independent_ = true;
    BitRateMeter bit_rate_;
    uint32_t discontinuities_left_ = 0;
};
