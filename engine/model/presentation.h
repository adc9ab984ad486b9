// What a job presents to players, as values: the variants (copied from the input, or
// encoded by the ladder) and the renditions beside them (audio, subtitles), each a
// track with its cut rule, its segment format, its media-playlist window and, for
// video, its I-frame window. The playlist writers read only this; the stages that cut
// and write segments fill it.
//
// A segment is a value that a later step may split into parts (low latency); a
// manifest of another format can be written from the same tracks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "segment.h"
#include "window.h"

// Where a track's segments end.
enum class CutRule {
    Clock,    // at the target duration whatever the frame (the classic output)
    KeyFrame, // on the first key frame at or past the target
    Follow,   // where the variant it goes with is cut (renditions)
};

// What a track's segments are written as.
enum class SegmentFormat {
    MpegTs,
    Fmp4,   // fragmented MP4 with an init segment
    WebVtt, // text subtitles
};

// How a media playlist is written.
enum class PlaylistStyle {
    Classic,  // whole seconds, no version: the output as it always was
    Standard, // version, exact durations, the tags the segments need
};

// An #EXT-X-MEDIA line's attributes, beside the rendition's track.
struct MediaAttributes {
    std::string type; // "AUDIO" or "SUBTITLES"
    std::string group_id;
    std::string language; // BCP 47 / ISO 639 tag, "" when not known
    std::string name;
    bool is_default = false;
    bool autoselect = true;
    int channels = 0; // AUDIO: channel count, 0 to leave out
    std::string uri;  // of the rendition's media playlist
};
// The older name, used where only the attributes count.
using Rendition = MediaAttributes;

// What the multivariant playlist states of a variant (EXT-X-STREAM-INF). Bit rates in
// bits per second.
struct VariantStream {
    std::string uri; // its media playlist
    uint64_t bandwidth = 0;
    uint64_t average_bandwidth = 0;
    std::string codecs;
    bool has_video = false;
    int width = 0, height = 0;
    double frame_rate = 0.0;           // 0: not stated
    const char* video_range = nullptr; // "SDR", "PQ", "HLG"
    // GROUP-IDs of the renditions the variant goes with, "" for none.
    std::string audio_group, subtitle_group;
};

// What it states of a variant's I-frame playlist (EXT-X-I-FRAME-STREAM-INF).
struct IFrameStream {
    std::string uri;
    uint64_t bandwidth = 0;
    uint64_t average_bandwidth = 0;
    std::string codecs; // the video's only
    int width = 0, height = 0;
    const char* video_range = nullptr;
};

// One track: a run of segments with its own media playlist.
struct Track {
    std::string playlist_name; // file name of its media playlist, in the track's folder
    std::string folder;        // "" (the job's folder) or a subfolder ("720p")
    CutRule cut = CutRule::KeyFrame;
    SegmentFormat format = SegmentFormat::MpegTs;
    PlaylistStyle style = PlaylistStyle::Standard;
    bool single_file = false; // one media file, each segment a byte range of it
    PlaylistWindow media;      // the media-playlist window
    // Video only: the key frames of the listed segments (EXT-X-I-FRAMES-ONLY).
    bool has_iframes = false;
    std::string iframe_playlist_name;
    IFrameWindow iframes;
};

// A variant: video with its audio, or audio alone.
struct Variant {
    bool encoded = false; // by the ladder; else copied from the input
    Track track;
    VariantStream stream;   // as the multivariant playlist states it
    IFrameStream iframe_stream; // stated when the track lists I-frames
};

// An audio or subtitle rendition beside the variants.
struct RenditionTrack {
    Track track;
    MediaAttributes media;
};

struct Presentation {
    std::vector<Variant> variants;
    std::vector<RenditionTrack> renditions; // listed before the variants
    bool independent_segments = false;      // every variant's segments start on a key frame
    std::string multivariant_name;          // "" when the job writes none
};

// The last segment number every track of `presentation` (variants and renditions) has
// listed, and so has whole on disk; 0 before each has listed one.
uint32_t listed_by_every_track(const Presentation& presentation);
