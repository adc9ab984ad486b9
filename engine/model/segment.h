// A segment as a value, and the media playlist that lists segments: what a playlist
// writer reads. A segment can be split into parts (low latency) without changing how
// it is cut or stored.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

// A part of a segment: a run of its media that a player may fetch before the segment
// is whole. None yet: every segment is listed whole.
struct SegmentPart {
    double duration = 0.0; // seconds
    std::string uri;
    int64_t byte_offset = 0;
    int64_t byte_length = -1; // -1: the whole resource at `uri`
    bool independent = false; // starts on a key frame
};

// The key a segment is encrypted with (whole-segment AES-128); no key: method "".
struct SegmentKey {
    std::string method;      // "AES-128", or "" for a segment in the clear
    std::string uri;         // of the key, as the playlist names it
    std::array<uint8_t, 16> iv{};
    bool encrypted() const { return !method.empty(); }
};

// A finished segment as a playlist lists it.
struct Segment {
    uint32_t number = 0; // counted from 1: the media sequence number
    std::string uri;
    uint32_t whole_seconds = 1; // classic EXTINF
    double seconds = 0.0;       // exact EXTINF
    uint64_t bytes = 0;         // size of the segment (of its range with a single file)
    SegmentKey key;             // its #EXT-X-KEY line when encrypted
    // Standards mode only, each written when set:
    int64_t byte_length = -1;   // EXT-X-BYTERANGE of the entry's file (single file)
    int64_t byte_offset = 0;
    bool discontinuity = false; // EXT-X-DISCONTINUITY: the input broke before it
    int64_t date_time_ms = -1;  // EXT-X-PROGRAM-DATE-TIME, milliseconds since 1970 UTC
    std::vector<SegmentPart> parts; // empty: listed whole
};

// The segments a media (or I-frame) playlist lists now, and its tags.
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
    std::deque<Segment> entries;
};
