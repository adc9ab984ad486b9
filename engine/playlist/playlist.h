// The playlist writers: the presentation's values turned into text. Writers are pure
// functions: the same values always give the same bytes, and they touch no file.
//
// A segment-level tag (a byte range, a discontinuity, a date-time, a key) goes into
// Segment and the writers that know it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "presentation.h"

// The classic text: target, media sequence when windowed, whole-second entries.
std::string classic_playlist_text(const MediaPlaylist& playlist);
// Standards mode: the lowest version the tags written need (3; 4 with byte ranges or
// I-frames only; 5 with EXT-X-MAP in an I-frame playlist, 6 in any other), the tags
// above, entries in milliseconds.
std::string standard_playlist_text(const MediaPlaylist& playlist);

// "#EXT-X-KEY:METHOD=AES-128,URI=\"<uri>\",IV=0x<32 hex digits>" (no line end)
std::string key_line(const SegmentKey& key);

// "#EXT-X-MEDIA:TYPE=...,GROUP-ID=...,..." (no line end)
std::string media_tag(const Rendition& r);
// `text` fit for a quoted attribute value: a double quote becomes a single one,
// control characters go.
std::string quotable(const std::string& text);

// A track's media playlist, in its style (classic or standard).
std::string media_playlist_text(const Track& track);
// A track's I-frame playlist (standard style).
std::string iframe_playlist_text(const Track& track);
// The multivariant playlist: the renditions' #EXT-X-MEDIA lines, each variant's
// EXT-X-STREAM-INF, then the I-frame playlist of each variant that lists key frames.
std::string multivariant_playlist_text(const Presentation& presentation);
